// The warning box as one line on standard error.
//
// It is shown on failure paths (allocation failure among them), so it avoids
// the heap where it can: the line is assembled in a fixed buffer and handed
// to write(2) directly. Only the converter itself may allocate; when it cannot
// be had, the text goes out as it came.
#include "os/ui.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/linux/seam.h"

namespace os {

namespace {

// Gathers the line and writes it out in as few write(2) calls as its length
// allows (one for any ordinary message).
class LineWriter {
public:
    void Append(const char* data, std::size_t size) {
        while (size > 0) {
            std::size_t room = sizeof m_buffer - m_used;
            if (room == 0) {
                Flush();
                room = sizeof m_buffer;
            }
            std::size_t n = size < room ? size : room;
            std::memcpy(m_buffer + m_used, data, n);
            m_used += n;
            data += n;
            size -= n;
        }
    }

    // Appends `text` converted from GBK to UTF-8 through `cd`.
    void AppendConverted(iconv_t cd, const char* text, std::size_t size) {
        char* in = const_cast<char*>(text);
        std::size_t inLeft = size;
        while (inLeft > 0) {
            if (m_used == sizeof m_buffer) Flush();
            char* out = m_buffer + m_used;
            std::size_t outLeft = sizeof m_buffer - m_used;
            std::size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
            m_used = sizeof m_buffer - outLeft;
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) {
                    Flush();
                    continue;
                }
                // Validated beforehand; should the converter still refuse,
                // the rest goes out as bytes rather than being lost.
                Append(in, inLeft);
                return;
            }
        }
    }

    void Flush() {
        const char* p = m_buffer;
        std::size_t left = m_used;
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // nowhere to report it; the caller goes on regardless
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        m_used = 0;
    }

private:
    char m_buffer[2048];
    std::size_t m_used = 0;
};

bool IsAscii(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// True when the whole of `text` is valid GBK.
bool IsValidGbk(iconv_t cd, const char* text, std::size_t size) {
    char* in = const_cast<char*>(text);
    std::size_t inLeft = size;
    char scratch[512];
    while (inLeft > 0) {
        char* out = scratch;
        std::size_t outLeft = sizeof scratch;
        if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) && errno != E2BIG) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            return false;
        }
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return true;
}

void AppendText(LineWriter& line, iconv_t* cd, const char* text) {
    std::size_t size = std::strlen(text);
    if (IsAscii(text, size)) {
        line.Append(text, size);
        return;
    }
    if (*cd == reinterpret_cast<iconv_t>(-1)) *cd = iconv_open("UTF-8", "GBK");
    if (*cd != reinterpret_cast<iconv_t>(-1) && IsValidGbk(*cd, text, size)) {
        line.AppendConverted(*cd, text, size);
        return;
    }
    line.Append(text, size);
}

}  // namespace

int MessageBoxA(HANDLE /*owner*/, LPCSTR text, LPCSTR caption, UINT /*type*/) {
    // Win32 titles a box without a caption "Error".
    const char* title = caption ? caption : "Error";
    const char* body = text ? text : "";
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    // Keep the order with anything the process already put through stdio.
    std::fflush(stderr);
    LineWriter line;
    AppendText(line, &cd, title);
    line.Append(": ", 2);
    AppendText(line, &cd, body);
    line.Append("\n", 1);
    line.Flush();
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return IDOK;
}

}  // namespace os

namespace os::test {

// There is no window to divert from: the line above is always written.
void DivertMessageBoxes(bool /*divert*/) {}

}  // namespace os::test
