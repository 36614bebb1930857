// CKeyValueParser: splits a text into key/value pairs in place and answers
// look-ups. The base of CKeyValueRecord, which owns the text it parses.
//
// A text is a row of segments split at the pair separator ("&" unless
// changed); a segment holding the key/value separator ("=" unless changed)
// is one pair, cut at the first occurrence, so a value may itself hold the
// key/value separator. Segments without it, empty ones included, are
// skipped. Keys lose their leading blanks, values their leading and trailing
// blanks (space, tab, double quote); both keep their letter case, which only
// look-ups ignore. Everything works on bytes: a double-byte character whose
// second byte equals a separator is cut there.
//
// Thread safety: none inside; a parser belongs to one object that
// serialises its users.
#ifndef VL_PIPE_KEY_VALUE_PARSER_H_
#define VL_PIPE_KEY_VALUE_PARSER_H_

#include <cstdint>

#include "base/ptr_vector.h"

class CKeyValueParser {
public:
    // Separators "&" and "="; room for 32 pairs.
    CKeyValueParser();
    virtual ~CKeyValueParser();

    CKeyValueParser(const CKeyValueParser&) = delete;
    CKeyValueParser& operator=(const CKeyValueParser&) = delete;

    void SetPairSeparator(char separator) { m_pairSeparator = separator; }
    void SetValueSeparator(char separator) { m_valueSeparator = separator; }

    // Number of pairs of the last parse.
    std::int32_t GetPairCount() const { return m_keys.GetCount(); }

    // The value of the first pair whose key equals `key` when ASCII letter
    // case is ignored; null when there is none or `key` is null. Valid until
    // the text is parsed again or emptied.
    const char* GetValue(const char* key) const;

    // GetValue converted as atol reads it (pipes::ToLong); 0 when the key is
    // missing.
    std::int32_t GetInt(const char* key) const;

protected:
    // Empties the pairs, then cuts the first `length` bytes of `text` into
    // pairs in place (separator bytes become zeros) and records pointers into
    // it. `text` must hold no zero byte before `length` and a zero at byte
    // `length`, and must stay unchanged while the pairs are used. Returns the
    // number of pairs.
    std::int32_t Parse(char* text, std::int32_t length);

    // Empties the pairs; their storage stays for the next parse.
    void ResetPairs();

private:
    char m_pairSeparator;
    char m_valueSeparator;
    std::int32_t m_textLength;
    CPtrVector m_keys;
    CPtrVector m_values;  // parallel to m_keys
};

#endif  // VL_PIPE_KEY_VALUE_PARSER_H_
