/* pipe_ext.h -- what libvesperlink.so offers monitors beyond pipe_api.h
   (version 1.0.0)

   Three calls for tools that watch channel sets: the longest name a set may
   have, the sets that exist on the machine, and which channels of an open
   subscriber are looked at by polling. They are no part of the interface
   that hosts of pipe_api.h were built against: on Windows they are exported
   at ordinals of their own, 200 to 202 (pipe/vesperlink.def), apart from
   that interface's. Valid C (C99) and C++ (C++11 and later); includes
   pipe_api.h; link with -lvesperlink.

   Threads: every call may come from any thread. */
#ifndef VL_PIPE_PIPE_EXT_H_
#define VL_PIPE_PIPE_EXT_H_

#include "pipe_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest channel-set name, in bytes, whose every channel and read
   event can be made, where a byte other than A-Z a-z 0-9 . _ - counts three
   (on Linux such a byte is stored as three in the objects' file names; the
   same count on Windows keeps one rule on both). 215 on Linux, 217 on
   Windows. A longer name leaves the longest objects unmade: first the
   event channel's wake-up event (that channel is then polled, see
   PIPEC_GetPolled), a few bytes more the channels themselves (PIPES_Create
   reports them as failed; PIPEC_Open does not find them). Ordinal 200. */
int PIPE_GetNameMax(void);

/* The size of PIPE_SET_INFO's name: every name the objects can carry fits,
   with its zero. */
#define PIPE_SET_NAME_SIZE 256

/* One channel set found by PIPE_ListSets. */
typedef struct PIPE_SET_INFO {
    char name[PIPE_SET_NAME_SIZE];  /* the channel-set name, zero-terminated, its bytes as the publisher gave them */
    int  global;                    /* 1: in the Global namespace; 0: in the caller's own (local) one */
    int  bits;                      /* the set's channels that exist: PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA, PIPE_CMD */
    int  ends;                      /* the most handles that hold any one of those channels, in all processes:
                                       2 when a publisher and a subscriber hold the set, 1 when one of them
                                       does (which one, the objects do not tell), more while another process
                                       looks at them (PIPEC_Open and this call's peers open channels briefly).
                                       On Linux counted from the kernel's lock table without opening
                                       anything, which on a busy machine is, rarely, one off */
} PIPE_SET_INFO;

/* Finds the channel sets of the machine that a process holds: those in the
   Global namespace and the caller's own local ones (another user's local
   sets are private to that user). A set of one name in both namespaces is
   two sets. Fills at most `count` entries of `sets` (which may be null when
   count is 0), sorted by name, local before Global, and returns the number
   of sets found, which may be larger than count: call again with room for
   that many. A snapshot: sets come and go meanwhile. Opens no channel and
   takes no record. Returns -1 when the system cannot list its objects, with
   errno ENOSYS (Windows, whose calls that the library makes cannot
   enumerate named objects; the thread's last error is then
   ERROR_NOT_SUPPORTED), or with errno set by the failing look at them
   (Linux: reading /dev/shm or /proc/locks). count < 0 counts as 0.
   Ordinal 201. */
int PIPE_ListSets(PIPE_SET_INFO* sets, int count);

/* The channels of the subscriber `handle` (PIPE_LOG, PIPE_RATE, PIPE_EVENT,
   PIPE_DATA bits) that have no wake-up event and are looked at every 20 ms
   instead: somebody else made their event names first and does not let
   this process open them (see PIPEC_Open). Their records still arrive, up
   to 20 ms later. Returns the bits, 0 when every channel has its event; -1
   for an invalid handle. Ordinal 202. */
int PIPEC_GetPolled(int handle);

#ifdef __cplusplus
}
#endif

#endif /* VL_PIPE_PIPE_EXT_H_ */
