// vl_meet: two processes meet through named kernel objects of the platform
// layer. The child creates a named file mapping and two named auto-reset
// events, writes a message into the mapping and signals; the parent opens
// the same names, waits, prints what it received and acknowledges. Both
// exit 0 when the meeting worked.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"

namespace {

// Upper bound, in milliseconds, on each event wait, so a peer that dies or stalls leads to exit
// status 1 after ten seconds instead of a hang.
constexpr os::DWORD kWaitMs = 10000;
constexpr os::DWORD kMapBytes = 4096;

struct Names {
    std::string mapping, ready, ack;
};

// Takes the parent's pid so that both processes agree on the names and concurrent runs do not
// collide: pid 1234 gives vl_meet_1234_mapping, vl_meet_1234_ready and vl_meet_1234_ack.
Names NamesFor(pid_t parent) {
    std::string base = "vl_meet_" + std::to_string(parent);
    return Names{base + "_mapping", base + "_ready", base + "_ack"};
}

// Returns the child's exit status: 0 only if the acknowledgement came within kWaitMs. `notify` is
// the write end of the pipe on which Parent waits before it opens any name.
int Child(const Names& names, int notify) {
    os::HANDLE mapping = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, kMapBytes,
                                                names.mapping.c_str());
    os::HANDLE ready = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, names.ready.c_str());
    os::HANDLE ack = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, names.ack.c_str());
    char* view = mapping ? static_cast<char*>(os::MapViewOfFile(mapping, os::FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (!view || !ready || !ack) {
        std::fprintf(stderr, "child: cannot create the objects (error %u)\n", os::GetLastError());
        return 1;
    }
    // The message goes in before `ready` is set, so a parent woken by that event finds it
    // complete. The size limit keeps the text and its terminator inside the mapping.
    std::snprintf(view, kMapBytes, "hello from process %d", static_cast<int>(getpid()));
    char created = 1;
    if (write(notify, &created, 1) != 1) return 1;  // the names exist now
    os::SetEvent(ready);
    // The objects stay open until the parent answers, because it still has to open them by name
    // after the pipe byte arrives.
    int rc = os::WaitForSingleObject(ack, kWaitMs) == os::WAIT_OBJECT_0 ? 0 : 1;
    os::UnmapViewOfFile(view);
    for (os::HANDLE h : {mapping, ready, ack}) os::CloseHandle(h);
    return rc;
}

int Parent(const Names& names, int notified, pid_t child) {
    char created = 0;
    // Blocks until the child has created the names; end of file means it exited without sending
    // the byte.
    if (read(notified, &created, 1) != 1) {
        std::fprintf(stderr, "parent: the child ended before creating the objects\n");
        return 1;
    }
    // One mask serves both events: waiting on `ready` needs SYNCHRONIZE, setting `ack` needs
    // EVENT_MODIFY_STATE.
    constexpr os::DWORD kEventRights = os::SYNCHRONIZE | os::EVENT_MODIFY_STATE;
    os::HANDLE mapping = os::OpenFileMappingA(os::FILE_MAP_READ, os::FALSE_, names.mapping.c_str());
    os::HANDLE ready = os::OpenEventA(kEventRights, os::FALSE_, names.ready.c_str());
    os::HANDLE ack = os::OpenEventA(kEventRights, os::FALSE_, names.ack.c_str());
    const char* view = mapping ? static_cast<const char*>(os::MapViewOfFile(mapping, os::FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (!view || !ready || !ack) {
        std::fprintf(stderr, "parent: cannot open the objects (error %u)\n", os::GetLastError());
        return 1;
    }
    int rc = 1;
    os::HANDLE waitList[1] = {ready};
    if (os::WaitForMultipleObjects(1, waitList, os::FALSE_, kWaitMs) == os::WAIT_OBJECT_0) {
        // The precision stops the print at the end of the view even if no terminator is found.
        std::printf("parent %d received from child %d: %.*s\n", static_cast<int>(getpid()), static_cast<int>(child),
                    static_cast<int>(os::ViewSize(view)), view);
        std::fflush(stdout);
        os::SetEvent(ack);
        rc = 0;
    } else {
        std::fprintf(stderr, "parent: no signal from the child\n");
    }
    os::UnmapViewOfFile(view);
    for (os::HANDLE h : {mapping, ready, ack}) os::CloseHandle(h);
    return rc;
}

}  // namespace

int main() {
    // Built before the fork, so the child inherits names made from the parent's pid.
    Names names = NamesFor(getpid());
    int channel[2];
    if (pipe(channel) != 0) return 1;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(channel[0]);
        _exit(Child(names, channel[1]));
    }
    // Without this close the parent would itself hold a write end, and its read could not see end
    // of file if the child died early.
    close(channel[1]);
    int rc = Parent(names, channel[0], child);
    int status = 0;
    // Runs even when Parent failed, so the child is reaped; a signal that interrupts the wait just
    // restarts it.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    bool childOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!childOk) std::fprintf(stderr, "child did not end cleanly\n");
    return rc == 0 && childOk ? 0 : 1;
}
