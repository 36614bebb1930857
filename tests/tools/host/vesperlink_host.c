/* A C host of an installed libvesperlink.so: publishes a log line and an
 * event under a channel-set name of its own and receives both through a
 * subscriber callback. Exits 0 when both arrived. */
#define _POSIX_C_SOURCE 200809L

#include <pipe/pipe_api.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Set by the callback and polled by main, atomic so that this works whichever thread delivers the
   records. */
static atomic_int g_log;
static atomic_int g_event;

/* The type tells what record points to: text for PIPE_LOG, a PIPE_EVENT_RECORD for PIPE_EVENT.
   Only the text and number published below set a flag. */
static int on_record(intptr_t user, int type, int reserved, void* record) {
    (void)user;
    (void)reserved;
    if (type == PIPE_LOG && strstr((const char*)record, "hello from C") != NULL) atomic_store(&g_log, 1);
    if (type == PIPE_EVENT && ((PIPE_EVENT_RECORD*)record)->et == 42) atomic_store(&g_event, 1);
    return 0;
}

int main(void) {
    char name[64];
    /* Process id and time keep runs side by side from sharing one channel set. */
    snprintf(name, sizeof name, "vl_host_%ld_%ld", (long)getpid(), (long)time(NULL));

    const int pub = PIPES_Create(name, PIPE_LOG | PIPE_EVENT, 0);
    const int sub = PIPEC_Open(name, PIPE_LOG | PIPE_EVENT);
    /* The callback is in place before anything is published, so neither record can arrive
       unnoticed. */
    if (pub <= 0 || sub <= 0 || PIPEC_SetCallback(sub, on_record, 0) != 1) {
        fprintf(stderr, "vesperlink_host: publisher %d, subscriber %d\n", pub, sub);
        return 1;
    }
    PIPE_EVENT_RECORD event;
    memset(&event, 0, sizeof event);
    event.et = 42;
    strcpy(event.dt, "from C");
    PIPES_AppendLog(pub, LOG_TO_PIPE, "hello from C");
    PIPES_AppendEvent(pub, &event);
    /* Up to 500 sleeps of 10 ms, about 5 seconds, ending early once both flags are set. */
    for (int i = 0; i < 500 && !(atomic_load(&g_log) && atomic_load(&g_event)); ++i) {
        const struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
    PIPEC_Close(sub);
    PIPES_Destroy(pub);
    if (!atomic_load(&g_log) || !atomic_load(&g_event)) {
        fprintf(stderr, "vesperlink_host: log %d, event %d\n", atomic_load(&g_log), atomic_load(&g_event));
        return 1;
    }
    printf("vesperlink_host: ok\n");
    return 0;
}
