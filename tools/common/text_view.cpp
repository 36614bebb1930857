#include "tools/common/text_view.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace tools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(unsigned char byte, std::string* out) {
    out->append("\\x");
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0f]);
}

// The length of the valid UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not one.
size_t Utf8Length(std::string_view s, size_t at) {
    const unsigned char b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return 1;
    size_t len;
    unsigned int min;
    unsigned int cp;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, min = 0x80, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, min = 0x800, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() - at < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// The code point of the valid sequence of `len` bytes at `at`.
unsigned int CodePoint(std::string_view s, size_t at, size_t len) {
    const unsigned char b0 = static_cast<unsigned char>(s[at]);
    if (len == 1) return b0;
    unsigned int cp = b0 & (0x7f >> len);
    for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    return cp;
}

// C0 controls except tab, DEL, and the C1 controls.
bool IsControl(unsigned int cp) {
    return (cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp <= 0x9f);
}

bool IsUtf8Codeset(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0 ||
           strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0 ||
           strcasecmp(codeset, "US-ASCII") == 0;
}

}  // namespace

CTextView::CTextView(const char* codeset) {
    m_fromGbk.Open("UTF-8", "GBK");
    if (codeset != nullptr && *codeset != '\0' && !IsUtf8Codeset(codeset)) m_toOutput.Open(codeset, "UTF-8");
}

bool CTextView::IsUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = Utf8Length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void CTextView::AppendEscaped(std::string_view bytes, std::string* out) {
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            out->push_back(c);
        } else {
            AppendHexByte(b, out);
        }
    }
}

bool CTextView::ToUtf8(std::string_view bytes, std::string* out) {
    out->clear();
    if (IsUtf8(bytes)) {
        out->assign(bytes);
        return true;
    }
    if (!m_fromGbk.IsOpen()) return false;
    size_t stopped = 0;
    return m_fromGbk.Convert(bytes, out, &stopped);
}

void CTextView::AppendForTerminal(std::string_view bytes, std::string* out) {
    std::string text;
    if (!ToUtf8(bytes, &text)) {
        AppendEscaped(bytes, out);
        return;
    }
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = Utf8Length(text, i);
        if (IsControl(CodePoint(text, i, len))) {
            for (size_t k = 0; k < len; ++k) AppendHexByte(static_cast<unsigned char>(text[i + k]), &clean);
        } else {
            clean.append(text, i, len);
        }
        i += len;
    }
    AppendConverted(clean, out);
}

void CTextView::AppendConverted(std::string_view text, std::string* out) {
    if (!m_toOutput.IsOpen()) {
        out->append(text);
        return;
    }
    while (!text.empty()) {
        size_t stopped = 0;
        if (m_toOutput.Convert(text, out, &stopped)) return;
        // The character at `stopped` has no form in the output set (text is
        // valid UTF-8, so the refusal is about that character alone).
        const size_t len = Utf8Length(text, stopped);
        const size_t skip = len == 0 ? 1 : len;
        for (size_t k = 0; k < skip; ++k) AppendHexByte(static_cast<unsigned char>(text[stopped + k]), out);
        text.remove_prefix(stopped + skip);
    }
}

void CTextView::AppendJson(std::string_view bytes, std::string* out) {
    std::string text;
    if (!ToUtf8(bytes, &text)) {
        // No character set fits: the bytes themselves, which a string could
        // not carry without being taken for a text that holds escapes.
        out->push_back('[');
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out->push_back(',');
            out->append(std::to_string(static_cast<unsigned char>(bytes[i])));
        }
        out->push_back(']');
        return;
    }
    out->push_back('"');
    {
        for (size_t i = 0; i < text.size();) {
            const size_t len = Utf8Length(text, i);
            const unsigned int cp = CodePoint(text, i, len);
            if (cp == '"') {
                out->append("\\\"");
            } else if (cp == '\\') {
                out->append("\\\\");
            } else if (cp == '\n') {
                out->append("\\n");
            } else if (cp == '\r') {
                out->append("\\r");
            } else if (cp == '\t') {
                out->append("\\t");
            } else if (IsControl(cp)) {
                out->append("\\u00");
                out->push_back(kHex[cp >> 4]);
                out->push_back(kHex[cp & 0x0f]);
            } else {
                out->append(text, i, len);
            }
            i += len;
        }
    }
    out->push_back('"');
}

}  // namespace tools
