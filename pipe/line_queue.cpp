#include "pipe/line_queue.h"

#include <cstring>

CLineQueue::CLineQueue() : m_separator("\r\n") {}

CLineQueue::~CLineQueue() = default;

// Pieces are copied straight out of `text`: nothing is cut in place, so the
// caller's text needs no private copy first.
std::int32_t CLineQueue::SetText(const char* text) {
    m_lines.RemoveAll();
    if (text == nullptr || text[0] == '\0') return 0;
    const char* const end = text + std::strlen(text);
    const char* separator = m_separator.GetData();
    const std::size_t separatorLength = static_cast<std::size_t>(m_separator.GetLength());
    const char* piece = text;
    if (separator != nullptr && separatorLength > 0) {
        for (;;) {
            const void* found = memmem(piece, static_cast<std::size_t>(end - piece), separator, separatorLength);
            if (found == nullptr) break;
            const char* at = static_cast<const char*>(found);
            m_lines.AddBytes(piece, static_cast<std::int32_t>(at - piece));
            piece = at + separatorLength;
        }
    }
    if (piece < end) m_lines.AddBytes(piece, static_cast<std::int32_t>(end - piece));
    return m_lines.GetCount();
}
