// The attach count in a ring channel's header, read through a read-only view
// of the test's own that does not count itself.
#ifndef VL_TESTS_SHM_ATTACH_COUNT_H_
#define VL_TESTS_SHM_ATTACH_COUNT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/mapping.h"
#include "shm/shm_layout.h"

namespace shmtest {

class AttachCount {
public:
    explicit AttachCount(const std::string& name) {
        m_mapping = os::OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE_, name.c_str());
        if (m_mapping != nullptr) m_view = os::MapViewOfFile(m_mapping, os::FILE_MAP_READ, 0, 0, 0);
    }
    ~AttachCount() {
        if (m_view != nullptr) os::UnmapViewOfFile(m_view);
        if (m_mapping != nullptr) os::CloseHandle(m_mapping);
    }
    AttachCount(const AttachCount&) = delete;
    AttachCount& operator=(const AttachCount&) = delete;
    // False when the mapping could not be opened and viewed.
    bool ok() const { return m_view != nullptr; }
    std::uint32_t value() const {
        auto* header = static_cast<shm::ShmChannelHeader*>(m_view);
        return std::atomic_ref<std::uint32_t>(header->attachCount).load();
    }

private:
    os::HANDLE m_mapping = nullptr;
    void* m_view = nullptr;
};

}  // namespace shmtest

#endif  // VL_TESTS_SHM_ATTACH_COUNT_H_
