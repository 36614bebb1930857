// CDuplexLink: a two-way link between two processes, made of two duplex
// channel ends under the given name + "_READ" and the given name + "_WRITE".
// The server reads "_READ" and writes "_WRITE"; the client reads "_WRITE"
// and writes "_READ", so what one side writes the other reads. Either side
// may come first: each end opens an existing mapping or creates it.
//
// Thread safety: as CDuplexChannel (shm/duplex_channel.h); the callback
// runs on the two ends' reader threads.
#ifndef VL_SHM_DUPLEX_LINK_H_
#define VL_SHM_DUPLEX_LINK_H_

#include <cstdint>

#include "shm/duplex_channel.h"

class CDuplexLink {
public:
    CDuplexLink() = default;
    virtual ~CDuplexLink();  // Close

    CDuplexLink(const CDuplexLink&) = delete;
    CDuplexLink& operator=(const CDuplexLink&) = delete;

    // Opens the read end on name + "_READ" (GENERIC_READ), then the write
    // end on name + "_WRITE" (GENERIC_WRITE), both in mode 4 with buffers of
    // `capacity` bytes. 1 when both opened, else 0; when the read end fails
    // the write end is not tried, and when only the write end fails the read
    // end stays open until Close. A null name gives 0.
    std::int32_t OpenServer(const char* name, std::int32_t capacity);
    // As OpenServer with the names swapped: reads "_WRITE", writes "_READ".
    std::int32_t OpenClient(const char* name, std::int32_t capacity);
    // Closes both ends; 1.
    std::int32_t Close();

    // Read of the read end (the buffer holds length + 1 bytes) and Write of
    // the write end, which waits up to 1000 ms for the other side's reply.
    std::int32_t Read(void* buffer, std::int32_t length) { return m_read.Read(buffer, length); }
    std::int32_t Write(const void* data, std::int32_t length) { return m_write.Write(data, length); }

    // The same callback and user value for both ends; the code tells them
    // apart (kDuplexDataWaiting from the read end, kDuplexDataTaken from the
    // write end, kDuplexClosing from either).
    void SetCallback(DuplexCallback callback, std::intptr_t user);

    // The ends themselves, for the rest of their operations (SetReply on the
    // read end, GetStatus on the write end, Peek, the sizes).
    CDuplexChannel& GetReadEnd() { return m_read; }
    CDuplexChannel& GetWriteEnd() { return m_write; }

private:
    std::int32_t OpenEnds(const char* name, const char* readSuffix, const char* writeSuffix,
                          std::int32_t capacity);

    CDuplexChannel m_read;
    CDuplexChannel m_write;
};

#endif  // VL_SHM_DUPLEX_LINK_H_
