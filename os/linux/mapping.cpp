// File mappings backed by shared memory, and their views.
//
// A named mapping is a named object (os/linux/named_object.h) whose data
// follows the header page; an unnamed one is a file without a name in the
// same folder, with the data at offset 0. Either way all pages are reserved at creation. Views are
// recorded in a process-wide table from view address to mapping, which
// keeps the mapping object (and so the name) alive until the last view of
// it is unmapped, also after CloseHandle of the mapping handle.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "os/handle.h"
#include "os/linux/bus_guard.h"
#include "os/linux/error.h"
#include "os/linux/handle_table.h"
#include "os/linux/named_object.h"
#include "os/linux/seam.h"
#include "os/mapping.h"
#include "os/test_seam.h"

namespace os {

namespace detail {
namespace {

class MappingObject : public Object {
public:
    MappingObject() : Object(Kind::Mapping) {}
    ~MappingObject() override {
        if (anonymousFd >= 0) close(anonymousFd);
    }
    int fd() const { return named ? named->fd() : anonymousFd; }

    std::unique_ptr<NamedObject> named;
    int anonymousFd = -1;  // an unnamed mapping's file
    std::uint64_t size = 0;        // bytes of data the file really has
    std::uint64_t dataOffset = 0;  // where the data starts in the file
    DWORD access = FILE_MAP_ALL_ACCESS;
};

struct View {
    void* base;              // what mmap returned
    std::size_t mapBytes;    // what was mapped at base
    std::size_t viewBytes;   // what the caller may use from the view address
    std::shared_ptr<MappingObject> mapping;
    int guard;               // its bus_guard token
};

std::mutex g_viewMutex;
std::map<std::uintptr_t, View>* g_views = nullptr;  // never freed: views may be unmapped during exit

DWORD ReserveError(int error) {
    return (error == ENOSPC || error == EDQUOT || error == EFBIG) ? ERROR_DISK_FULL
           : error == ENOMEM                                      ? ERROR_NOT_ENOUGH_MEMORY
                                                                  : ErrnoToWin32(error);
}

// An unnamed mapping is a file without a name in the shared-memory
// folder, so that it counts against that file system's size like a named
// one (a memfd has no limit but the machine's memory).
bool MakeUnnamed(MappingObject* mapping, std::uint64_t size) {
    int fd = open(os::test::ShmFolder(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    int rc = ReserveFile(fd, size);
    if (rc != 0) {
        close(fd);
        SetLastError(ReserveError(rc));
        return false;
    }
    mapping->anonymousFd = fd;
    mapping->size = size;
    return true;
}

}  // namespace
}  // namespace detail

using namespace detail;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
    if (ShouldFail("CreateFileMappingA")) return nullptr;
    if (file != INVALID_HANDLE_VALUE) {
        // Only page-file backed mappings are offered.
        SetLastError(file == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::uint64_t size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
    if (protect != PAGE_READWRITE || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size > static_cast<std::uint64_t>(SIZE_MAX) - kHeaderPageBytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto mapping = std::make_shared<MappingObject>();
    bool existed = false;
    if (name == nullptr || name[0] == '\0') {
        if (!MakeUnnamed(mapping.get(), size)) return nullptr;
    } else {
        mapping->named = NamedObject::Create(Kind::Mapping, name, attributes, size, nullptr, nullptr, &existed);
        if (!mapping->named) return nullptr;
        mapping->size = mapping->named->dataBytes();
        mapping->dataOffset = kHeaderPageBytes;
    }
    HANDLE handle = RegisterHandle(std::move(mapping));
    if (!handle) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
    if (ShouldFail("OpenFileMappingA")) return nullptr;
    auto mapping = std::make_shared<MappingObject>();
    mapping->named =
        NamedObject::OpenFor(Kind::Mapping, name, access, FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY);
    if (!mapping->named) return nullptr;
    mapping->size = mapping->named->dataBytes();
    mapping->dataOffset = kHeaderPageBytes;
    mapping->access = access;
    return RegisterHandle(std::move(mapping));
}

LPVOID MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    if (ShouldFail("MapViewOfFile")) return nullptr;
    std::shared_ptr<MappingObject> mapping = LookupAs<MappingObject>(handle, Kind::Mapping);
    if (!mapping) return nullptr;
    bool write = (access & FILE_MAP_WRITE) != 0;
    bool read = write || (access & FILE_MAP_READ) != 0;
    if (!read) {
        // Copy-on-write views are not offered.
        SetLastError((access & FILE_MAP_COPY) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((write && (mapping->access & FILE_MAP_WRITE) == 0) ||
        (mapping->access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset >= mapping->size || bytes > mapping->size - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::uint64_t length = bytes ? bytes : mapping->size - offset;
    std::uint64_t filePos = mapping->dataOffset + offset;
    std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint64_t aligned = filePos - filePos % page;
    std::uint64_t delta = filePos - aligned;
    if (length > SIZE_MAX - delta) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::size_t mapBytes = static_cast<std::size_t>(delta + length);
    // The file may have been cut short since it was opened: nothing past
    // its real end is mapped (the guard catches what is cut later).
    struct stat st;
    if (fstat(mapping->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < filePos + length) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    int guard = -1;
    void* base = MapGuarded(mapBytes, PROT_READ | (write ? PROT_WRITE : 0), mapping->fd(),
                            static_cast<long long>(aligned), &guard);
    if (base == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(errno));
        return nullptr;
    }
    char* view = static_cast<char*>(base) + delta;
    {
        std::lock_guard<std::mutex> lock(g_viewMutex);
        if (!g_views) g_views = new std::map<std::uintptr_t, View>();
        (*g_views)[reinterpret_cast<std::uintptr_t>(view)] =
            View{base, mapBytes, static_cast<std::size_t>(length), std::move(mapping), guard};
    }
    return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
    if (ShouldFail("UnmapViewOfFile")) return FALSE_;
    View found;
    {
        std::lock_guard<std::mutex> lock(g_viewMutex);
        if (!g_views || g_views->count(reinterpret_cast<std::uintptr_t>(view)) == 0) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE_;
        }
        auto it = g_views->find(reinterpret_cast<std::uintptr_t>(view));
        found = std::move(it->second);
        g_views->erase(it);
    }
    UnmapGuarded(found.base, found.mapBytes, found.guard);
    found.mapping.reset();  // the last view of a closed mapping releases it here
    return TRUE_;
}

BOOL ViewBroken(LPCVOID view) {
    if (!AnyMappingBroken()) return FALSE_;
    std::lock_guard<std::mutex> lock(g_viewMutex);
    if (!g_views) return FALSE_;
    auto it = g_views->find(reinterpret_cast<std::uintptr_t>(view));
    return it != g_views->end() && MappingBroken(it->second.guard) ? TRUE_ : FALSE_;
}

SIZE_T ViewSize(LPCVOID view) {
    if (ShouldFail("ViewSize")) return 0;
    std::lock_guard<std::mutex> lock(g_viewMutex);
    if (!g_views) return 0;
    auto it = g_views->find(reinterpret_cast<std::uintptr_t>(view));
    return it == g_views->end() ? 0 : it->second.viewBytes;
}

}  // namespace os
