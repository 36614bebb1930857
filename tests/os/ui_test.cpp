/*
 * Checks that the message box call writes one line, the caption, a colon and the text, to standard
 * error and returns IDOK. Each case goes through a helper that swaps the descriptor for a
 * temporary file around the call and hands back the raw bytes, so the conversion from GBK to UTF-8
 * is compared byte for byte. The swap affects the whole process, so nothing else may write to
 * standard error meanwhile.
 */
#include "os/ui.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows descriptors are not inherited unless asked for
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/child.h"

namespace {

// Runs fn with standard error sent to a temporary file and returns what it
// wrote there.
template <class Fn>
std::string CaptureStderr(Fn fn) {
    std::string path = "/tmp/" + support::UniqueName("stderr");
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0);
    // Pushes out earlier buffered output first, or it would land in the file.
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    fn();
    // Has to come before the descriptor is restored, or buffered text would miss the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    char buffer[4096];
    ::lseek(file, 0, SEEK_SET);
    // Appends by length, so zero bytes survive, and loops because the output can exceed the
    // buffer.
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    ::unlink(path.c_str());
    return text;
}

// Text and caption may be null: a null caption becomes "Error", a null text an empty string.
struct BoxCase {
    const char* what;
    const char* text;
    const char* caption;
    std::string line;
};

// Shows the case's label in test output instead of its raw bytes.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.what; }


class MessageBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxTest, WritesOneLineAndReturnsOk) {
    const BoxCase& c = GetParam();
    int result = 0;
    std::string written = CaptureStderr([&] { result = os::MessageBoxA(nullptr, c.text, c.caption, os::MB_ICONWARNING); });
    EXPECT_EQ(result, os::IDOK);
    EXPECT_EQ(written, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxTest,
    ::testing::Values(
        BoxCase{"ascii", " lock error", "ok", "ok:  lock error\n"},
        // 分配内存失败 in GBK becomes UTF-8 on the terminal.
        BoxCase{"gbk", "\xB7\xD6\xC5\xE4\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC", "error",
                "error: \xE5\x88\x86\xE9\x85\x8D\xE5\x86\x85\xE5\xAD\x98\xE5\xA4\xB1\xE8\xB4\xA5\n"},
        // 分配内存失败-1
        BoxCase{"gbk mixed with ascii", "\xB7\xD6\xC5\xE4\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC-1", "error",
                "error: \xE5\x88\x86\xE9\x85\x8D\xE5\x86\x85\xE5\xAD\x98\xE5\xA4\xB1\xE8\xB4\xA5-1\n"},
        // Not GBK (a lone lead byte, bytes GBK never uses): passed on as they came.
        BoxCase{"invalid gbk", "bad \xFF\xFE end", "ok", "ok: bad \xFF\xFE end\n"},
        BoxCase{"truncated gbk", "cut \xB7", "ok", "ok: cut \xB7\n"},
        BoxCase{"gbk caption", "x", "\xB4\xED\xCE\xF3", "\xE9\x94\x99\xE8\xAF\xAF: x\n"},  // 错误
        BoxCase{"no caption", "text", nullptr, "Error: text\n"},
        BoxCase{"no text", nullptr, "ok", "ok: \n"}),
    [](const ::testing::TestParamInfo<BoxCase>& info) {
        // Test names allow no spaces, so "no caption" becomes "no_caption"; the labels must stay
        // unique.
        std::string name;
        for (const char* p = info.param.what; *p; ++p) name += *p == ' ' ? '_' : *p;
        return name;
    });

TEST(MessageBox, LongGbkTextStaysOneWholeLine) {
    std::string text;
    std::string expected = "error: ";
    // 6000 bytes of GBK grow to 9000 of UTF-8, so a fixed buffer or a split conversion would show
    // as a cut or broken character.
    for (int i = 0; i < 3000; ++i) {
        text += "\xB7\xD6";            // 分
        expected += "\xE5\x88\x86";
    }
    expected += "\n";
    std::string written = CaptureStderr([&] { os::MessageBoxA(nullptr, text.c_str(), "error", 0); });
    EXPECT_EQ(written, expected);
}

}  // namespace
