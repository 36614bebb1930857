#include "pipe/key_value_parser.h"

#include <cstring>

#include "pipe/string_funcs.h"

namespace {

constexpr std::int32_t kInitialPairs = 32;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
        if (*a == '\0') return true;
    }
}

}  // namespace

CKeyValueParser::CKeyValueParser() : m_pairSeparator('&'), m_valueSeparator('='), m_textLength(0) {
    m_keys.Reserve(kInitialPairs * CPtrVector::kSlotSize);
    m_values.Reserve(kInitialPairs * CPtrVector::kSlotSize);
}

CKeyValueParser::~CKeyValueParser() = default;

void CKeyValueParser::ResetPairs() {
    m_keys.Reset();
    m_values.Reset();
}

// One pass over the segments: each is found with memchr, cut and trimmed
// inside its known bounds (the text holds no zero of its own, so a segment
// ends only at a separator). The pairs of a usual record are gathered on the
// stack and stored with one growth of each vector; longer records go on
// pair by pair.
std::int32_t CKeyValueParser::Parse(char* text, std::int32_t length) {
    ResetPairs();
    m_textLength = length;
    if (text == nullptr || length <= 0) return 0;
    constexpr std::int32_t kBatch = 32;
    char* keys[kBatch];
    char* values[kBatch];
    std::int32_t batched = 0;
    auto flush = [&]() -> bool {
        if (batched == 0) return true;
        const std::int32_t base = m_keys.GetCount();
        if (m_keys.SetAtGrow(base + batched - 1, nullptr) == 0 || m_values.SetAtGrow(base + batched - 1, nullptr) == 0)
            return false;
        for (std::int32_t i = 0; i < batched; ++i) {
            m_keys.SetAt(base + i, keys[i]);
            m_values.SetAt(base + i, values[i]);
        }
        batched = 0;
        return true;
    };
    char* const end = text + length;
    for (char* segment = text; segment < end;) {
        char* stop = static_cast<char*>(std::memchr(segment, m_pairSeparator, static_cast<std::size_t>(end - segment)));
        if (stop == nullptr) stop = end;
        *stop = '\0';  // the separator, or the terminator already at `end`
        char* separator = static_cast<char*>(std::memchr(segment, m_valueSeparator, static_cast<std::size_t>(stop - segment)));
        if (separator != nullptr) {
            *separator = '\0';
            char* key = segment;
            while (pipes::IsBlank(*key)) ++key;
            char* value = separator + 1;
            char* valueEnd = stop;
            while (valueEnd > value && pipes::IsBlank(valueEnd[-1])) *--valueEnd = '\0';
            while (pipes::IsBlank(*value)) ++value;
            keys[batched] = key;
            values[batched] = value;
            if (++batched == kBatch && !flush()) break;
        }
        segment = stop + 1;
    }
    if (!flush() || m_keys.GetCount() != m_values.GetCount()) {
        // Growth failed: keys and values must stay parallel.
        m_keys.Reset();
        m_values.Reset();
        return 0;
    }
    return m_keys.GetCount();
}

const char* CKeyValueParser::GetValue(const char* key) const {
    if (key == nullptr) return nullptr;
    const char first = LowerAscii(key[0]);
    const std::int32_t count = m_keys.GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const char* candidate = static_cast<const char*>(m_keys.GetAt(i));
        if (candidate != nullptr && LowerAscii(candidate[0]) == first && EqualsNoCase(candidate, key))
            return static_cast<const char*>(m_values.GetAt(i));
    }
    return nullptr;
}

std::int32_t CKeyValueParser::GetInt(const char* key) const { return pipes::ToLong(GetValue(key)); }
