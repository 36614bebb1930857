// The store behind every named kernel object (event, mutex, file mapping).
//
// One shared-memory file per object in the layer's folder (os::test::
// ShmFolder(), /dev/shm by default): "vl.g.<name>" for "Global\" names,
// "vl.u<uid>.<name>" for "Local\" names and names without prefix, where
// <name> is the caller's bytes with every byte outside [A-Za-z0-9._-]
// written as %XX, so that no name can reach another folder or file.
//
// Lifetime: every handle holds its own open file description with a shared
// OFD lock on byte 0 (the kernel drops it when the process dies). A second
// byte is a short-held "gate" that serialises the decisions "am I the last
// holder?" (close) and "does anybody hold it?" (open). The last holder to
// close marks the object dead and unlinks the name; a file that nobody
// holds is a leftover of a killed process: opens treat it as absent, creates
// take it over, and the first create of a process sweeps such files away.
// A creator builds the object under a temporary name and publishes it with
// an atomic rename once it is initialised, so a creator killed half-way
// leaves only an unheld temporary file.
//
// Thread safety: a NamedObject is used by the handle that owns it; the
// calls below may run on any thread at once.
#ifndef VL_OS_LINUX_NAMED_OBJECT_H_
#define VL_OS_LINUX_NAMED_OBJECT_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "os/linux/bus_guard.h"
#include "os/linux/handle_table.h"
#include "os/linux/object_layout.h"
#include "os/types.h"

namespace os::detail {

// Completes the kind-specific part of a new object's header (the common
// fields are already written). Returns 0, or an errno value that makes the
// create fail.
typedef int (*InitHeader)(ObjectHeader* header, void* context);

class NamedObject {
public:
    ~NamedObject();  // releases this holder; the last one removes the name
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // Opens the live object `name` of `kind`. Null with the last error set:
    // ERROR_FILE_NOT_FOUND when nobody holds such a name, ERROR_INVALID_HANDLE
    // when it is another kind, ERROR_ACCESS_DENIED when the caller may not
    // open it or the file is not one the layer made (not a regular file,
    // foreign header, mode open to others), ERROR_FILENAME_EXCED_RANGE for a
    // name too long to store.
    static std::unique_ptr<NamedObject> Open(Kind kind, const char* name);
    // Open for a handle that asks for `access`. A caller that does not own
    // the object may ask only for `openerRights`; the rest (the ALL_ACCESS
    // forms) are the owner's. Null with the last error set: as Open, plus
    // ERROR_INVALID_PARAMETER for a null or empty name and
    // ERROR_ACCESS_DENIED for rights beyond the caller's.
    static std::unique_ptr<NamedObject> OpenFor(Kind kind, const char* name, DWORD access,
                                                DWORD openerRights);

    // Opens `name` when it is live (*existed = true) or creates it
    // (*existed = false): kHeaderPageBytes + dataBytes bytes, all reserved,
    // zero-filled, with the file mode ObjectModeFor (os/linux/object_mode.h) gives for
    // `attributes`. `init` fills the kind-specific header part of a new
    // object before anybody can see it. Null with the last error set (as
    // Open, plus ERROR_DISK_FULL / ERROR_NOT_ENOUGH_MEMORY when the pages
    // cannot be reserved).
    static std::unique_ptr<NamedObject> Create(Kind kind, const char* name, const SECURITY_ATTRIBUTES* attributes,
                                               std::uint64_t dataBytes, InitHeader init, void* context,
                                               bool* existed);

    ObjectHeader* header() const { return m_header; }
    int fd() const { return m_fd; }
    // The bytes after the header page that the file really has, whatever
    // the header claims.
    std::uint64_t dataBytes() const { return m_dataBytes; }
    // The caller's effective uid owns the file (or is root): it may ask for
    // the full access rights.
    bool callerIsOwner() const { return m_callerIsOwner; }
    // Somebody cut the file short under the header page, which now reads
    // zeros (os/linux/bus_guard.h): the object is gone.
    bool headerBroken() const { return AnyMappingBroken() && MappingBroken(m_guard); }

    // Keeps the header page mapped after this holder is destroyed. A robust
    // mutex still owned by one of our threads is linked into that thread's
    // robust list through this page; unmapping it would leave the kernel a
    // dangling entry to write to when the thread ends.
    void KeepHeaderMapped() { m_keepMapped = true; }

    // Removes the name when this is its last holder (also used at process
    // exit, for holders that are never destroyed).
    void ReleaseNameIfLast();

private:
    NamedObject() = default;

    // Makes the attached file this holder's and registers the holder for
    // the name's removal at process exit.
    void Adopt(int fd, ObjectHeader* header, int guard, std::uint64_t dataBytes, bool callerIsOwner);

    int m_fd = -1;
    ObjectHeader* m_header = nullptr;
    std::uint64_t m_dataBytes = 0;
    bool m_callerIsOwner = false;
    bool m_keepMapped = false;
    int m_guard = -1;  // the header page's bus_guard token
    pid_t m_pid = 0;  // the process that opened it
    std::string m_folder;
    std::string m_file;
};

// The file name `name` is stored under, or false with *error set
// (ERROR_FILENAME_EXCED_RANGE). *global tells the namespace. Exposed for
// tests of the escaping.
bool ObjectFileName(const char* name, std::string* file, bool* global, DWORD* error);
// The object name stored as `file` (ObjectFileName's inverse): "Global\"
// + rest for the global namespace, the rest alone for the caller's own user
// namespace. False for a file of another user's namespace, or one that no
// name gives.
bool ObjectNameOfFile(const std::string& file, std::string* name);
// Sizes the file behind `fd` to `bytes` and reserves every page, so that a
// full file system fails here rather than with SIGBUS at a later access. A
// size beyond what the file system has free fails at once with ENOSPC
// (reserving page by page until the space runs out would first push the
// whole machine into memory pressure). Returns 0 or an errno value.
int ReserveFile(int fd, std::uint64_t bytes);

}  // namespace os::detail

#endif  // VL_OS_LINUX_NAMED_OBJECT_H_
