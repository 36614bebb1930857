// CLineQueue: cuts a chunk of channel text into lines at each "\r\n" and
// holds them until they are taken from the front.
//
// A chunk yields one line per terminated record, an empty line for each
// pair of separators with nothing between them, and a last line for an
// unterminated tail. Nothing is carried from one SetText to the next, so a
// record cut between two chunks becomes two lines. The text is split as
// bytes: no character-set decoding takes place.
//
// Storage: one private copy of the chunk, cut in place (the first byte of
// each separator becomes a zero), and a row of pointers to the lines in it,
// read from a head index. Splitting costs one copy of the chunk and no
// allocation per line, and taking the first line is constant time, whatever
// the number of lines a ring delivers at once. The copy keeps its storage
// for the next chunks.
//
// Thread safety: none inside; a queue belongs to one object that serialises
// its users.
#ifndef VL_PIPE_LINE_QUEUE_H_
#define VL_PIPE_LINE_QUEUE_H_

#include <cstdint>

#include "base/ptr_array.h"
#include "base/string_buf.h"

class CLineQueue {
public:
    // Empty; the separator is "\r\n".
    CLineQueue();
    virtual ~CLineQueue();

    CLineQueue(const CLineQueue&) = delete;
    CLineQueue& operator=(const CLineQueue&) = delete;

    // Drops every queued line, then queues the lines of `text` (up to its
    // terminating zero). Returns the number of lines now queued; a null or
    // empty text leaves the queue empty, and so does a chunk whose copy
    // cannot be allocated.
    std::int32_t SetText(const char* text);

    // As SetText, but the lines are cut in place out of the caller's
    // `length` bytes at `buffer`, which must be followed by a zero and must
    // stay unchanged until the next SetText or SetBuffer; nothing is copied.
    // A zero byte inside the buffer ends the text there, as for SetText.
    // For a reader that splits its own read buffer.
    std::int32_t SetBuffer(char* buffer, std::int32_t length);

    // Lines still queued.
    std::int32_t GetCount() const { return m_lines.GetCount() - m_head; }
    // The line's text, or null when index < 0 or index >= GetCount(). Valid
    // until the next SetText.
    const char* GetAt(std::int32_t index) const;
    // Takes the line out of the queue; later lines move down by one (for the
    // first line this is constant time). -1 (nothing changes) when index < 0
    // or index >= GetCount(); otherwise the number of lines that were at or
    // behind index (count - index).
    std::int32_t RemoveAt(std::int32_t index);

private:
    void Drop();
    std::int32_t Split(char* text, std::int32_t length);

    CStringBuf m_separator;
    CStringBuf m_text;    // the chunk, cut in place
    CPtrArray m_lines;    // lines in m_text; those before m_head are taken
    std::int32_t m_head;
};

#endif  // VL_PIPE_LINE_QUEUE_H_
