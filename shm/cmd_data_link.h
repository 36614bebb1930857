// CCmdDataLink: two duplex links between two processes, a command link
// under the given name + "_CMD" and a data link under the given name +
// "_DATA" (each of them two channels, see shm/duplex_link.h).
//
// Thread safety: as CDuplexLink.
#ifndef VL_SHM_CMD_DATA_LINK_H_
#define VL_SHM_CMD_DATA_LINK_H_

#include <cstdint>

#include "shm/duplex_link.h"

class CCmdDataLink {
public:
    CCmdDataLink() = default;
    virtual ~CCmdDataLink();  // Close

    CCmdDataLink(const CCmdDataLink&) = delete;
    CCmdDataLink& operator=(const CCmdDataLink&) = delete;

    // Opens the command link on name + "_CMD" (its result is not looked
    // at), then the data link on name + "_DATA"; returns the data link's
    // result (1 or 0). A null name gives 0 and opens nothing.
    std::int32_t OpenServer(const char* name, std::int32_t capacity);
    std::int32_t OpenClient(const char* name, std::int32_t capacity);
    // Closes the command link, then the data link.
    void Close();

    std::int32_t ReadData(void* buffer, std::int32_t length) { return m_data.Read(buffer, length); }
    std::int32_t WriteData(const void* data, std::int32_t length) { return m_data.Write(data, length); }
    std::int32_t ReadCmd(void* buffer, std::int32_t length) { return m_cmd.Read(buffer, length); }
    std::int32_t WriteCmd(const void* data, std::int32_t length) { return m_cmd.Write(data, length); }

    void SetDataCallback(DuplexCallback callback, std::intptr_t user) { m_data.SetCallback(callback, user); }
    void SetCmdCallback(DuplexCallback callback, std::intptr_t user) { m_cmd.SetCallback(callback, user); }

    CDuplexLink& GetDataLink() { return m_data; }
    CDuplexLink& GetCmdLink() { return m_cmd; }

private:
    CDuplexLink m_data;
    CDuplexLink m_cmd;
};

#endif  // VL_SHM_CMD_DATA_LINK_H_
