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

std::int32_t CKeyValueParser::Parse(char* text, std::int32_t length) {
    ResetPairs();
    m_textLength = length;
    if (text == nullptr || length <= 0) return 0;
    parse::ReplaceChar(text, length, m_pairSeparator, '\0');
    char* const end = text + length;
    for (char* segment = text; segment < end;) {
        const std::size_t segmentLength = strnlen(segment, static_cast<std::size_t>(end - segment));
        char* separator = static_cast<char*>(std::memchr(segment, m_valueSeparator, segmentLength));
        if (separator != nullptr) {
            *separator = '\0';
            const std::int32_t before = m_keys.GetCount();
            if (m_keys.Add(parse::TrimLeft(segment)) != before) {
                if (m_values.Add(parse::Trim(separator + 1)) == before) {
                    // Keys and values must stay parallel.
                    m_keys.Reset();
                    m_values.Reset();
                    return 0;
                }
            }
        }
        segment += segmentLength + 1;
    }
    return m_keys.GetCount();
}

const char* CKeyValueParser::GetValue(const char* key) const {
    if (key == nullptr) return nullptr;
    const std::int32_t count = m_keys.GetCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const char* candidate = static_cast<const char*>(m_keys.GetAt(i));
        if (candidate != nullptr && EqualsNoCase(candidate, key)) return static_cast<const char*>(m_values.GetAt(i));
    }
    return nullptr;
}

std::int32_t CKeyValueParser::GetInt(const char* key) const { return parse::ToLong(GetValue(key)); }
