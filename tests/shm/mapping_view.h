// A view of a channel's mapping of the test's own, to look at and damage the
// header the way another process could. Each channel's tests read their own
// header type through view().
#ifndef VL_TESTS_SHM_MAPPING_VIEW_H_
#define VL_TESTS_SHM_MAPPING_VIEW_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/mapping.h"

namespace shmtest {

class MappingView {
public:
    MappingView() = default;
    ~MappingView() {
        if (m_view != nullptr) os::UnmapViewOfFile(m_view);
        if (m_handle != nullptr) os::CloseHandle(m_handle);
    }
    MappingView(const MappingView&) = delete;
    MappingView& operator=(const MappingView&) = delete;

    bool Open(const std::string& name) {
        m_handle = os::OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE_, name.c_str());
        return Map();
    }
    // A raw mapping of `size` bytes whose header nobody initialised.
    bool Create(const std::string& name, std::uint32_t size) {
        m_handle = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, size,
                                          name.c_str());
        return Map();
    }
    void* view() const { return m_view; }
    std::size_t size() const { return os::ViewSize(m_view); }
    // Words the channel's own side reads and writes atomically.
    std::uint32_t Load(std::uint32_t& word) const {
        return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
    }
    void Store(std::uint32_t& word, std::uint32_t value) {
        std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
    }

private:
    bool Map() {
        if (m_handle == nullptr) return false;
        m_view = os::MapViewOfFile(m_handle, os::FILE_MAP_READ | os::FILE_MAP_WRITE, 0, 0, 0);
        return m_view != nullptr;
    }
    os::HANDLE m_handle = nullptr;
    void* m_view = nullptr;
};

}  // namespace shmtest

#endif  // VL_TESTS_SHM_MAPPING_VIEW_H_
