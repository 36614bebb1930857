// The exported library-wide calls, the publisher family and the subscriber
// family. Handles are looked up in the instance table (pipe/instance_table.h); an invalid handle
// gets its documented result and nothing else happens.
#include "pipe/pipe_api.h"

#include <cerrno>
#include <cstdarg>
#include <memory>
#include <new>

#include "base/string_buf.h"
#include "os/handle.h"
#include "pipe/guarded.h"
#include "pipe/instance_table.h"
#include "pipe/pipe_client.h"
#include "pipe/pipe_server.h"

namespace {

constexpr int kInvalid = -1;

// A publisher call: inside one lane of the handle's slot, so that calls of
// one kind on one instance never overlap and the instance outlives the call.
using ServerCall = pipes::CEntered<CPipeServer>;
// A subscriber call, likewise: PIPEC_Close waits for it as PIPES_Destroy
// waits for a publisher call.
using ClientCall = pipes::CEntered<CPipeClient>;

using pipes::Guarded;

std::int32_t IsNamedAs(const CPipeServer* server, const void* name) {
    return server->IsNamed(static_cast<const char*>(name));
}

// A slot reserved by creation or taken by destruction: freed again on every
// way out that did not fill it, an exception from deep inside included, so
// that a failed call never leaves its slot stuck. Declared before the
// instance's owner, so the instance is gone before the slot is free.
template <class T>
class SlotHold {
public:
    SlotHold(pipes::CInstanceSlots<T>& slots, std::int32_t handle) : m_slots(slots), m_handle(handle) {}
    ~SlotHold() {
        if (m_handle > 0) m_slots.Release(m_handle);
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    // Makes the slot live with `instance`; the hold lets go of it.
    void Fill(T* instance) {
        m_slots.Fill(m_handle, instance);
        m_handle = 0;
    }

private:
    pipes::CInstanceSlots<T>& m_slots;
    std::int32_t m_handle;
};

// The errno of a layer error code, for hosts that look where C programs
// look; codes of no other meaning to a host are an input/output error.
int ErrnoOf(os::DWORD error) {
    switch (error) {
        case os::ERROR_SUCCESS: return 0;
        case os::ERROR_FILE_NOT_FOUND:
        case os::ERROR_PATH_NOT_FOUND: return ENOENT;
        case os::ERROR_ACCESS_DENIED: return EACCES;
        case os::ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case os::ERROR_SHARING_VIOLATION:
        case os::ERROR_TIMEOUT: return EBUSY;
        case os::ERROR_NOT_ENOUGH_MEMORY:
        case os::ERROR_OUTOFMEMORY: return ENOMEM;
        case os::ERROR_DISK_FULL: return ENOSPC;
        case os::ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        // A name taken by an object of another kind.
        case os::ERROR_INVALID_HANDLE:
        case os::ERROR_ALREADY_EXISTS: return EEXIST;
        case os::ERROR_INVALID_NAME:
        case os::ERROR_BAD_PATHNAME:
        case os::ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

// Leaves `error` where the host looks: errno, and the thread's last error
// (the same call on Linux sets only the layer's own).
void Report(os::DWORD error) {
    os::SetLastError(error);
    errno = ErrnoOf(error);
}

// How the table ends a subscriber still open at unload.
void EndClient(CPipeClient* client) {
    client->Close();
    delete client;
}

}  // namespace

extern "C" {

int PIPE_Init(void) { return 1; }

// Leaves live instances alone: only unloading ends them.
int PIPE_UnInit(void) { return 1; }

int PIPES_Create(const char* name, int bits, int global) {
    return Guarded(0, [&] {
        pipes::CInstanceSlots<CPipeServer>& servers = pipes::Servers();
        const std::int32_t handle = servers.Reserve();
        if (handle < 0) return kInvalid;
        SlotHold<CPipeServer> slot(servers, handle);
        // Should anything below throw, the instance goes with whatever
        // channels it had opened.
        std::unique_ptr<CPipeServer> server(new (std::nothrow) CPipeServer());
        if (server == nullptr) {
            Report(os::ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // Before the slot is filled: nothing finds a half-opened instance.
        server->Create(name, bits, global);
        const os::DWORD failure = server->FirstFailure();
        slot.Fill(server.release());
        Report(failure);
        return handle;
    });
}

int PIPES_Destroy(int handle) {
    return Guarded(1, [&] {
        pipes::CInstanceSlots<CPipeServer>& servers = pipes::Servers();
        CPipeServer* taken = servers.Take(handle);
        if (taken == nullptr) return 1;
        SlotHold<CPipeServer> slot(servers, handle);
        std::unique_ptr<CPipeServer> server(taken);
        // Calls of other threads that entered before the Take finish first.
        servers.WaitForCalls(handle);
        server->Close();
        return 1;
    });
}

// The file and the ring are separate lanes: a slow file write holds up no
// ring append, and the log file serialises its own writers.
int PIPES_AppendLog(int handle, int flags, const char* text) {
    return Guarded(kInvalid, [&] {
        const int toFile = flags & LOG_TO_FILE;
        const int rest = flags & ~LOG_TO_FILE;
        if (toFile != 0) {
            ServerCall server(pipes::Servers(), handle, pipes::kLaneFile);
            if (!server) return kInvalid;
            server->AppendLog(text, toFile);
            if (rest == 0) return 1;
        }
        ServerCall server(pipes::Servers(), handle, pipes::kLaneLog);
        if (!server) return toFile != 0 ? 1 : kInvalid;
        return server->AppendLog(text, rest);
    });
}

int PIPES_AppendRate(int handle, int r, int s) {
    return Guarded(kInvalid, [&] {
        ServerCall server(pipes::Servers(), handle, pipes::kLaneRate);
        return server ? server->AppendRate(r, s) : kInvalid;
    });
}

int PIPES_AppendEvent(int handle, const PIPE_EVENT_RECORD* record) {
    return Guarded(kInvalid, [&] {
        ServerCall server(pipes::Servers(), handle, pipes::kLaneEvent);
        return server ? server->AppendEvent(record) : kInvalid;
    });
}

int PIPES_AppendData(int handle, const PIPE_DATA_RECORD* record) {
    return Guarded(kInvalid, [&] {
        ServerCall server(pipes::Servers(), handle, pipes::kLaneData);
        return server ? server->AppendData(record) : kInvalid;
    });
}

int PIPES_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user) {
    return Guarded(kInvalid, [&] {
        ServerCall server(pipes::Servers(), handle, pipes::kLaneSettings);
        return server ? server->SetCallback(callback, user) : kInvalid;
    });
}

int PIPES_SetLogFilePath(int handle, const char* folder, int mode) {
    return Guarded(kInvalid, [&] {
        ServerCall server(pipes::Servers(), handle, pipes::kLaneFile);
        return server ? server->SetLogFilePath(folder, mode) : kInvalid;
    });
}

int PIPES_GetHandle(const char* name) {
    return Guarded(kInvalid, [&] {
        if (name == nullptr) return kInvalid;
        return pipes::Servers().FindHandle(&IsNamedAs, name);
    });
}

// The text is formatted before the handle is looked at, so the arguments
// are consumed (and a %n stored) whatever the handle.
int PIPES_AppendLogFormat(int handle, int flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Guarded(kInvalid, [&] {
        CStringBuf text;
        text.FormatV(format, args);
        // Without storage the buffer's empty content has no bytes to point at.
        return PIPES_AppendLog(handle, flags, text.GetData() != nullptr ? text.GetData() : "");
    });
    va_end(args);
    return result;
}

// The instance is built and opened before its slot is filled, so nothing
// finds a half-opened subscriber; a failed Open (or one that throws)
// destroys it, which closes whatever channels it had opened, and frees the
// slot.
int PIPEC_Open(const char* name, int bits) {
    // A handle leaves errno as the host had it, whatever the layer's
    // system calls met on the way.
    const int hostErrno = errno;
    return Guarded(0, [&] {
        pipes::SetClientEnder(&EndClient);
        pipes::CInstanceSlots<CPipeClient>& clients = pipes::Clients();
        const std::int32_t handle = clients.Reserve();
        if (handle < 0) return kInvalid;
        SlotHold<CPipeClient> slot(clients, handle);
        std::unique_ptr<CPipeClient> client(new (std::nothrow) CPipeClient());
        if (client == nullptr) {
            Report(os::ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        os::SetLastError(os::ERROR_SUCCESS);
        const std::int32_t opened = client->Open(name, bits);
        if (opened > 0) {
            slot.Fill(client.release());
            errno = hostErrno;
            return handle;
        }
        // Why it failed outlives the clean-up: a channel held locked by
        // another process is a busy set, not a missing one. (The slot is
        // freed on the way out; that sets no error.)
        os::DWORD error = os::GetLastError();
        if (opened == -1) {
            error = os::ERROR_INVALID_PARAMETER;  // no channel asked for
        } else if (error == os::ERROR_SUCCESS) {
            // The channels give their cause; what else fails is memory.
            error = opened < 0 ? os::ERROR_FILE_NOT_FOUND : os::ERROR_NOT_ENOUGH_MEMORY;
        }
        client.reset();
        Report(error);
        return 0;
    });
}

int PIPEC_Close(int handle) {
    return Guarded(0, [&] {
        pipes::CInstanceSlots<CPipeClient>& clients = pipes::Clients();
        CPipeClient* taken = clients.Take(handle);
        if (taken == nullptr) return 0;
        SlotHold<CPipeClient> slot(clients, handle);
        std::unique_ptr<CPipeClient> client(taken);
        // Calls of other threads that entered before the Take finish first.
        clients.WaitForCalls(handle);
        client->Close();
        return 1;
    });
}

int PIPEC_ReadLog(int handle, char* buffer, int size) {
    return Guarded(kInvalid, [&] {
        ClientCall client(pipes::Clients(), handle, pipes::kLaneLog);
        return client ? client->ReadLog(buffer, size) : kInvalid;
    });
}

int PIPEC_ReadRate(int handle, int* r, int* s) {
    return Guarded(0, [&] {
        ClientCall client(pipes::Clients(), handle, pipes::kLaneRate);
        return client ? client->ReadRate(r, s) : 0;
    });
}

int PIPEC_ReadEvent(int handle, PIPE_EVENT_RECORD* record) {
    return Guarded(0, [&] {
        ClientCall client(pipes::Clients(), handle, pipes::kLaneEvent);
        return client ? client->ReadEvent(record) : 0;
    });
}

// Nothing is defined to travel to a publisher yet: the arguments are
// ignored and nothing is written.
int PIPEC_ExceCmd(int, int) { return 0; }

int PIPEC_SetCallback(int handle, PIPE_CALLBACK callback, intptr_t user) {
    return Guarded(kInvalid, [&] {
        ClientCall client(pipes::Clients(), handle, pipes::kLaneSettings);
        return client ? client->SetCallback(callback, user) : kInvalid;
    });
}

}  // extern "C"
