/*
 * Joins two one-way channels into a two-way link, with the suffixes swapped so that each side
 * reads what the other writes.
 */
#include "shm/duplex_link.h"

#include <string>

#include "os/types.h"
#include "shm/shm_channel.h"

CDuplexLink::~CDuplexLink() { Close(); }

std::int32_t CDuplexLink::OpenServer(const char* name, std::int32_t capacity) {
    return OpenEnds(name, "_READ", "_WRITE", capacity);
}

std::int32_t CDuplexLink::OpenClient(const char* name, std::int32_t capacity) {
    // For name "x", the client writes to "x_READ", the mapping the server reads.
    return OpenEnds(name, "_WRITE", "_READ", capacity);
}

std::int32_t CDuplexLink::OpenEnds(const char* name, const char* readSuffix, const char* writeSuffix,
                                   std::int32_t capacity) {
    if (name == nullptr) return 0;
    const std::string readName = std::string(name) + readSuffix;
    // With kOpenAlways either side may start first; Open's negative results become 0 here.
    if (m_read.Open(readName.c_str(), capacity, os::GENERIC_READ, shm::kOpenAlways) <= 0) return 0;
    const std::string writeName = std::string(name) + writeSuffix;
    return m_write.Open(writeName.c_str(), capacity, os::GENERIC_WRITE, shm::kOpenAlways) > 0 ? 1 : 0;
}

std::int32_t CDuplexLink::Close() {
    m_read.Close();
    m_write.Close();
    return 1;
}

void CDuplexLink::SetCallback(DuplexCallback callback, std::intptr_t user) {
    // Each open end runs its own reader thread, so the callback may run on two threads at once.
    m_read.SetCallback(callback, user);
    m_write.SetCallback(callback, user);
}
