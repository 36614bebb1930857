// CTextView: how the tools show the texts of records.
//
// A record's text is whatever bytes its publisher wrote: usually UTF-8, the
// library's own notices GBK, sometimes neither. A view turns such bytes into
// something a terminal or a JSON reader can take:
//   1. a text that is valid UTF-8 is taken as it is;
//   2. otherwise a text that is valid GBK is converted to UTF-8;
//   3. otherwise the text is shown with its bytes escaped: printable ASCII as
//      it is, every other byte as \xHH (lower-case hex).
// The terminal form also escapes control characters (C0 except tab, DEL, C1)
// as the \xHH of their UTF-8 bytes, so that a text cannot move the cursor,
// change the terminal's state or break the one-record-per-line output, and
// converts to the output character set; a character that set cannot show is
// escaped the same way. The JSON form is a JSON string literal holding the
// UTF-8 text with JSON's own escapes (steps 1 and 2), or, for step 3, an
// array of the text's byte values ("ab\xff" gives [97,98,255]), so that a
// reader can tell such a text from one that really holds a backslash.
//
// Thread safety: a view keeps conversion state; use one view per
// thread (the tools call it only from the subscriber's reader thread).
#ifndef VL_TOOLS_COMMON_TEXT_VIEW_H_
#define VL_TOOLS_COMMON_TEXT_VIEW_H_

#include <string>
#include <string_view>

#include "tools/common/platform.h"

namespace tools {

class CTextView {
public:
    // `codeset` names the output character set as nl_langinfo(CODESET) does
    // ("UTF-8", "GBK", "ANSI_X3.4-1968", ...). UTF-8 and plain ASCII (the C
    // locale, whose terminal is nearly always UTF-8 in practice) both give
    // UTF-8 output; any other set is converted to (with iconv on Linux), and
    // one that the system does not know also gives UTF-8 output.
    explicit CTextView(const char* codeset);

    CTextView(const CTextView&) = delete;
    CTextView& operator=(const CTextView&) = delete;

    // True when `bytes` is valid UTF-8 (shortest forms, no surrogates, at
    // most U+10FFFF).
    static bool IsUtf8(std::string_view bytes);

    // Appends the escaped form of `bytes` (step 3 above) to `out`.
    static void AppendEscaped(std::string_view bytes, std::string* out);

    // Stores the text as UTF-8 into `out` (steps 1 and 2) and returns true;
    // false, with `out` unspecified, when it is neither UTF-8 nor GBK.
    bool ToUtf8(std::string_view bytes, std::string* out);

    // Appends the terminal form of `bytes` to `out`.
    void AppendForTerminal(std::string_view bytes, std::string* out);

    // Appends `bytes` to `out` as a JSON string literal, quotes included,
    // or, when it is neither UTF-8 nor GBK, as a JSON array of its byte
    // values (0 to 255). The result is always valid UTF-8.
    void AppendJson(std::string_view bytes, std::string* out);

    // True when terminal output is converted from UTF-8 to another set.
    bool ConvertsOutput() const { return m_toOutput.IsOpen(); }

private:
    // Appends valid UTF-8 `text` in the output character set.
    void AppendConverted(std::string_view text, std::string* out);

    CCodeConverter m_fromGbk;
    CCodeConverter m_toOutput;
};

}  // namespace tools

#endif  // VL_TOOLS_COMMON_TEXT_VIEW_H_
