// CLineQueue: cuts a chunk of channel text into lines at each "\r\n" and
// holds them until they are taken from the front.
//
// A chunk yields one line per terminated record, an empty line for each
// pair of separators with nothing between them, and a last line for an
// unterminated tail. Nothing is carried from one SetText to the next, so a
// record cut between two chunks becomes two lines. The text is split as
// bytes: no character-set decoding takes place.
//
// Thread safety: none inside; a queue belongs to one object that serialises
// its users.
#ifndef VL_PIPE_LINE_QUEUE_H_
#define VL_PIPE_LINE_QUEUE_H_

#include <cstdint>

#include "base/string_buf.h"
#include "pipe/string_list.h"

class CLineQueue {
public:
    // Empty; the separator is "\r\n".
    CLineQueue();
    virtual ~CLineQueue();

    CLineQueue(const CLineQueue&) = delete;
    CLineQueue& operator=(const CLineQueue&) = delete;

    // Drops every queued line, then queues the lines of `text` (up to its
    // terminating zero). Returns the number of lines now queued; a null or
    // empty text leaves the queue empty. A line whose copy cannot be
    // allocated is missing from the queue.
    std::int32_t SetText(const char* text);

    // As CStringList; the first line is index 0, and removing it is
    // amortised constant time.
    std::int32_t GetCount() const { return m_lines.GetCount(); }
    const char* GetAt(std::int32_t index) const { return m_lines.GetAt(index); }
    std::int32_t RemoveAt(std::int32_t index) { return m_lines.RemoveAt(index); }

private:
    CStringBuf m_separator;
    CStringList m_lines;
};

#endif  // VL_PIPE_LINE_QUEUE_H_
