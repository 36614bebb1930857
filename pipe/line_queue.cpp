#include "pipe/line_queue.h"

#include <cstring>

namespace {

// The first occurrence of the separator in [from, end), or null. Records are
// short and the separator's first byte is rare in them, so a scan for that
// byte followed by a compare beats a general substring search.
const char* Find(const char* from, const char* end, const char* separator, std::size_t separatorLength) {
    while (static_cast<std::size_t>(end - from) >= separatorLength) {
        const void* first = std::memchr(from, separator[0], static_cast<std::size_t>(end - from) - separatorLength + 1);
        if (first == nullptr) return nullptr;
        const char* at = static_cast<const char*>(first);
        if (std::memcmp(at + 1, separator + 1, separatorLength - 1) == 0) return at;
        from = at + 1;
    }
    return nullptr;
}

}  // namespace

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
            const char* at = Find(piece, end, separator, separatorLength);
            if (at == nullptr) break;
            m_lines.AddBytes(piece, static_cast<std::int32_t>(at - piece));
            piece = at + separatorLength;
        }
    }
    if (piece < end) m_lines.AddBytes(piece, static_cast<std::int32_t>(end - piece));
    return m_lines.GetCount();
}
