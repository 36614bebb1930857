/*
 * Makes, joins and releases the named memory shared by the two ends of a channel. Creating and
 * attaching both map the whole object and fill the caller's ChannelMapping only on success; on
 * each failure the view and handle are given back first. Attaching takes its capacity from the
 * shared header, after checking it against the view. The remaining functions serve the
 * open-or-create loop, telling it whether a refusal is worth another try and when the time is up.
 */
#include "shm/channel_mapping.h"

#include <atomic>
#include <cstddef>

#include "base/object_acl.h"
#include "os/clock.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/thread.h"
#include "shm/shm_layout.h"

namespace {

constexpr os::DWORD kMapAccess = os::FILE_MAP_READ | os::FILE_MAP_WRITE;
constexpr std::size_t kCapacityOffset = offsetof(shm::ShmChannelHeader, capacity);

std::uint32_t LoadCapacity(void* view) {
    auto* word = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(view) + kCapacityOffset);
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

// The sum is made in 64 bits because the capacity may come from a shared header: 0xFFFFFFFF would
// wrap to a small size in 32 bits and pass the size check. Capacity 12 gives 49 bytes, capacity 0
// the minimum of 37.
std::uint64_t MappingBytes(std::uint32_t capacity) {
    return static_cast<std::uint64_t>(capacity) + shm::kShmHeaderSize + shm::kShmSpareBytes;
}

// Maps all of `handle`. Should the layer throw (it allocates), the handle
// is closed before the exception goes on, so that nothing keeps the mapping.
void* MapWhole(os::HANDLE handle) {
    try {
        return os::MapViewOfFile(handle, kMapAccess, 0, 0, 0);
    } catch (...) {
        os::CloseHandle(handle);
        throw;
    }
}

}  // namespace

namespace shm {

std::int32_t CreateChannelMapping(const char* name, std::int32_t capacity, ChannelMapping* out) {
    if (name == nullptr || capacity < kShmMinCapacity || capacity > kShmMaxCapacity) return -1;
    const os::DWORD size = static_cast<os::DWORD>(MappingBytes(static_cast<std::uint32_t>(capacity)));
    os::HANDLE handle = base::CreateWithObjectAcl([&](os::LPSECURITY_ATTRIBUTES attributes) {
        return os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, attributes, os::PAGE_READWRITE, 0, size,
                                      name);
    });
    if (handle == nullptr) return -2;
    // Creating under a taken name still succeeds and yields a handle to the existing mapping; only
    // the last error tells the difference, so it has to be read before another system call
    // replaces it.
    if (os::GetLastError() == os::ERROR_ALREADY_EXISTS) {
        os::CloseHandle(handle);
        return -1;
    }
    void* view = MapWhole(handle);
    if (view == nullptr || os::ViewSize(view) < size) {
        if (view != nullptr) os::UnmapViewOfFile(view);
        os::CloseHandle(handle);
        return 0;
    }
    out->handle = handle;
    out->view = static_cast<std::uint8_t*>(view);
    out->capacity = static_cast<std::uint32_t>(capacity);
    return 1;
}

std::int32_t AttachChannelMapping(const char* name, ChannelMapping* out) {
    if (name == nullptr) return -2;
    os::HANDLE handle = os::OpenFileMappingA(kMapAccess, os::FALSE_, name);
    if (handle == nullptr) return -2;
    void* view = MapWhole(handle);
    if (view == nullptr) {
        os::CloseHandle(handle);
        return 0;
    }
    // A mapping too small for a header is not a channel; nothing of it is read.
    if (os::ViewSize(view) < MappingBytes(0)) {
        os::UnmapViewOfFile(view);
        os::CloseHandle(handle);
        return -3;
    }
    // Read once into a local, so the value that is checked is also the one handed out, even if the
    // other end changes the word meanwhile. The acquire load makes header fields stored before the
    // capacity visible here.
    const std::uint32_t capacity = LoadCapacity(view);
    if (capacity == 0 || capacity > static_cast<std::uint32_t>(kShmMaxCapacity) ||
        MappingBytes(capacity) > os::ViewSize(view)) {
        os::UnmapViewOfFile(view);
        os::CloseHandle(handle);
        return -3;
    }
    out->handle = handle;
    out->view = static_cast<std::uint8_t*>(view);
    out->capacity = capacity;
    return 1;
}

std::uint32_t RetryStartTick() { return os::GetTickCount(); }

bool PauseBeforeRetry(std::uint32_t startTick) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (os::GetTickCount() - startTick >= kInitWaitMs) return false;
    os::Sleep(1);
    return true;
}

// Tells the two meanings of -1 apart; without it, open-or-create would keep retrying arguments
// that can never succeed.
bool CreateMayFindTheName(const char* name, std::int32_t capacity) {
    return name != nullptr && capacity >= kShmMinCapacity && capacity <= kShmMaxCapacity;
}

bool MayBecomeUsable(const char* name) {
    if (name == nullptr) return false;
    os::HANDLE handle = os::OpenFileMappingA(kMapAccess, os::FALSE_, name);
    // With the name gone, the next attach reports -2 and the loop goes on to create the mapping
    // itself.
    if (handle == nullptr) return true;
    void* view = MapWhole(handle);
    bool usable = false;
    if (view != nullptr && os::ViewSize(view) >= MappingBytes(0)) {
        const std::uint32_t capacity = LoadCapacity(view);
        // Unlike an attach, this lets capacity 0 through, since that is the state of a header
        // still being filled.
        usable = capacity <= static_cast<std::uint32_t>(kShmMaxCapacity) &&
                 MappingBytes(capacity) <= os::ViewSize(view);
    }
    if (view != nullptr) os::UnmapViewOfFile(view);
    os::CloseHandle(handle);
    return usable;
}

void CloseChannelMapping(ChannelMapping* mapping) {
    if (mapping->view != nullptr) os::UnmapViewOfFile(mapping->view);
    if (mapping->handle != nullptr) os::CloseHandle(mapping->handle);
    *mapping = ChannelMapping{};
}

}  // namespace shm
