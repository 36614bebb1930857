/*
 * Derives two names from one base, so "x" opens "x_CMD" and then "x_DATA", and both ends must pass
 * the same base to meet. A result of 1 vouches for the data link alone.
 */
#include "shm/cmd_data_link.h"

#include <string>

CCmdDataLink::~CCmdDataLink() { Close(); }

std::int32_t CCmdDataLink::OpenServer(const char* name, std::int32_t capacity) {
    if (name == nullptr) return 0;
    m_cmd.OpenServer((std::string(name) + "_CMD").c_str(), capacity);
    return m_data.OpenServer((std::string(name) + "_DATA").c_str(), capacity);
}

std::int32_t CCmdDataLink::OpenClient(const char* name, std::int32_t capacity) {
    if (name == nullptr) return 0;
    m_cmd.OpenClient((std::string(name) + "_CMD").c_str(), capacity);
    return m_data.OpenClient((std::string(name) + "_DATA").c_str(), capacity);
}

void CCmdDataLink::Close() {
    m_cmd.Close();
    m_data.Close();
}
