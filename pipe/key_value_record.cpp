/*
 * Copies each text into the record's buffer, then has the base parser cut that copy, leaving the
 * caller's string unmodified.
 */
#include "pipe/key_value_record.h"

#include <cstring>

CKeyValueRecord::CKeyValueRecord() = default;

CKeyValueRecord::~CKeyValueRecord() = default;

std::int32_t CKeyValueRecord::SetText(const char* text) {
    m_text.Empty();
    if (text == nullptr || text[0] == '\0') {
        ResetPairs();
        return 0;
    }
    const std::size_t length = std::strlen(text);
    // Length plus its terminating zero must still fit a signed 32-bit count.
    if (length > 0x7FFFFFFEu || m_text.AppendBytes(text, static_cast<std::int32_t>(length)) <= 0) {
        m_text.Empty();
        ResetPairs();
        return 0;
    }
    // Parse empties the pairs first.
    return Parse(m_text.GetData(), m_text.GetLength());
}

void CKeyValueRecord::Clear() {
    // Old pairs point into the copy, so they go with it.
    ResetPairs();
    m_text.Empty();
}
