// CKeyValueRecord: a key/value parser that owns a copy of the text it
// parses. Every key and value pointer it hands out points into that copy and
// stays valid exactly until the next SetText or Clear on the same record.
// Emptying keeps the storage, so parsing record after record allocates only
// when a record is longer, or has more pairs, than any before.
//
// Thread safety: none inside; a record belongs to one object that
// serialises its users.
#ifndef VL_PIPE_KEY_VALUE_RECORD_H_
#define VL_PIPE_KEY_VALUE_RECORD_H_

#include <cstdint>

#include "base/string_buf.h"
#include "pipe/key_value_parser.h"

class CKeyValueRecord : public CKeyValueParser {
public:
    CKeyValueRecord();
    ~CKeyValueRecord() override;

    // Replaces the copy with `text` (null: empties it) and empties the
    // pairs; when the copy is not empty, parses it and returns the number of
    // pairs, otherwise 0. A copy that cannot be allocated parses as empty.
    std::int32_t SetText(const char* text);

    // Empties the pairs and the copy.
    void Clear();

private:
    CStringBuf m_text;
};

#endif  // VL_PIPE_KEY_VALUE_RECORD_H_
