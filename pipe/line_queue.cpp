#include "pipe/line_queue.h"

#include <cstring>

namespace {

constexpr std::int32_t kInitialLines = 16;

// The first occurrence of the separator in [from, end), or null. Records are
// short and the separator's first byte is rare in them, so a scan for that
// byte followed by a compare beats a general substring search.
char* Find(char* from, const char* end, const char* separator, std::size_t separatorLength) {
    while (static_cast<std::size_t>(end - from) >= separatorLength) {
        void* first = std::memchr(from, separator[0], static_cast<std::size_t>(end - from) - separatorLength + 1);
        if (first == nullptr) return nullptr;
        char* at = static_cast<char*>(first);
        if (std::memcmp(at + 1, separator + 1, separatorLength - 1) == 0) return at;
        from = at + 1;
    }
    return nullptr;
}

}  // namespace

CLineQueue::CLineQueue() : m_separator("\r\n"), m_head(0) {
    m_lines.Reserve(kInitialLines * CPtrArray::kSlotSize);
}

CLineQueue::~CLineQueue() = default;

void CLineQueue::Drop() {
    // Removing the last slot only shortens the row, so the room stays.
    for (std::int32_t i = m_lines.GetCount() - 1; i >= 0; --i) m_lines.RemoveAt(i);
    m_head = 0;
    m_text.Empty();
}

std::int32_t CLineQueue::SetText(const char* text) {
    Drop();
    if (text == nullptr || text[0] == '\0') return 0;
    const std::size_t length = std::strlen(text);
    if (length > 0x7FFFFFFEu || m_text.AppendBytes(text, static_cast<std::int32_t>(length)) <= 0) {
        m_text.Empty();
        return 0;
    }
    return Split(m_text.GetData(), static_cast<std::int32_t>(length));
}

std::int32_t CLineQueue::SetBuffer(char* buffer, std::int32_t length) {
    Drop();
    if (buffer == nullptr || length <= 0) return 0;
    const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(length));
    if (zero != nullptr) length = static_cast<std::int32_t>(static_cast<const char*>(zero) - buffer);
    return Split(buffer, length);
}

// `text` holds `length` bytes without a zero, followed by a zero.
std::int32_t CLineQueue::Split(char* text, std::int32_t length) {
    char* piece = text;
    const char* const end = piece + length;
    const char* separator = m_separator.GetData();
    const std::size_t separatorLength = static_cast<std::size_t>(m_separator.GetLength());
    if (separator != nullptr && separatorLength > 0) {
        for (char* at; (at = Find(piece, end, separator, separatorLength)) != nullptr; piece = at + separatorLength) {
            *at = '\0';
            m_lines.Add(piece);
        }
    }
    // The tail is ended by the zero behind the text.
    if (piece < end) m_lines.Add(piece);
    return GetCount();
}

const char* CLineQueue::GetAt(std::int32_t index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return static_cast<const char*>(m_lines.GetAt(m_head + index));
}

std::int32_t CLineQueue::RemoveAt(std::int32_t index) {
    const std::int32_t count = GetCount();
    if (index < 0 || index >= count) return -1;
    if (index == 0) {
        ++m_head;
    } else {
        m_lines.RemoveAt(m_head + index);
    }
    return count - index;
}
