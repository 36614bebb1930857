// Helpers of the pipe tests: a reader's view of a channel set, GBK texts
// from their readable form, hex for bytes that travel through a child's
// standard output, and log files at a frozen, unlikely date.
#ifndef VL_TESTS_PIPE_PIPE_TEST_UTIL_H_
#define VL_TESTS_PIPE_PIPE_TEST_UTIL_H_

#if defined(_WIN32)
#include "os/text.h"
#else
#include <iconv.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "os/file.h"
#include "os/test_seam.h"
#include "os/types.h"
#include "shm/shm_channel.h"
#include "tests/support/child.h"

namespace pipetest {

// The separator of the paths the platform writes and reads.
#if defined(_WIN32)
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// Object names spelled out here rather than taken from the code under test,
// so that a wrong prefix there shows.
struct ChannelName {
    const char* what;
    const char* local;
    const char* global;
    std::int32_t capacity;
};
inline constexpr ChannelName kData = {"data", "qel_softswitch_datapipe", "Global\\qel_softswitch_datapipe_",
                                      0x100000};
inline constexpr ChannelName kLog = {"log", "qel_softswitch_logpipe_", "Global\\qel_softswitch_logpipe_", 0x80000};
inline constexpr ChannelName kEvent = {"event", "qel_softswitch_eventpipe_", "Global\\qel_softswitch_eventpipe_",
                                       0x100000};
inline constexpr ChannelName kRate = {"rate", "qel_softswitch_ratepipe_", "Global\\qel_softswitch_ratepipe_",
                                      0x100000};
inline constexpr ChannelName kCommand = {"command", "qel_softswitch_cmdpipe_", "Global\\qel_softswitch_cmdpipe_",
                                         0x100000};

inline std::string ObjectName(const ChannelName& channel, const std::string& set, bool global) {
    return (global ? channel.global : channel.local) + set;
}

// Everything the ring holds now.
inline std::string Drain(CShmChannel& channel) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::int32_t n = channel.Read(buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The GBK bytes of a UTF-8 text, converted by the C library, independently
// of the escaped bytes in the code under test.
inline std::string Gbk(const std::string& utf8) {
#if defined(_WIN32)
    // Windows' own converter (code page 936).
    std::string out(utf8.size() * 2 + 8, '\0');
    const int n = os::ConvertCodePage(os::CP_UTF8_, os::CP_GBK, utf8.c_str(), out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, 0) << utf8;
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
#else
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no GBK converter";
        return std::string();
    }
    std::string in = utf8;
    std::string out(in.size() * 2 + 8, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t srcLeft = in.size(), dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<std::size_t>(-1)) << utf8;
    out.resize(out.size() - dstLeft);
    return out;
#endif
}

inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

inline std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::string ExeFolder() {
#if defined(_WIN32)
    char exe[4096];
    const os::DWORD n = os::GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) return std::string();
    std::string path(exe, n);
    return path.substr(0, path.find_last_of("\\/"));
#else
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    std::string path(exe, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
#endif
}

// A fresh, empty folder of this test run in the system's temporary folder,
// in the platform's path form ("C:\\...\\Temp\\vlt..." on Windows); empty
// when it cannot be made.
inline std::string MakeTempFolder(const std::string& tag) {
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(error) / support::UniqueName(tag);
    if (error || !std::filesystem::create_directory(folder, error) || error) return std::string();
    return folder.string();
}

// Freezes the wall clock at a random date centuries ahead, so that a log
// file a test makes (also the ones under the default folder beside the test
// binary) has a path no other test run uses, and removes that file and the
// folders it needed afterwards.
class FrozenLogDate {
public:
    FrozenLogDate() {
        std::random_device rd;
        std::mt19937 pick(rd() ^ static_cast<unsigned>(getpid()));
        year = 2200 + static_cast<int>(pick() % 700);
        month = 1 + static_cast<int>(pick() % 12);
        day = 1 + static_cast<int>(pick() % 28);
        hour = static_cast<int>(pick() % 24);
        os::test::FreezeWallClock(os::test::LocalToUnixMs(year, month, day, hour, 5, 3, 7));
    }
    ~FrozenLogDate() { os::test::ReleaseWallClock(); }
    FrozenLogDate(const FrozenLogDate&) = delete;
    FrozenLogDate& operator=(const FrozenLogDate&) = delete;

    // The stamp of a line written at the frozen moment.
    std::string Stamp() const {
        char s[32];
        std::snprintf(s, sizeof s, "[%02d:05:03 007] ", hour);
        return s;
    }
    std::string DateLine() const {
        char s[32];
        std::snprintf(s, sizeof s, "%04d-%02d-%02d\r\n", year, month, day);
        return s;
    }
    std::string MonthFolder(const std::string& folder) const {
        char s[16];
        std::snprintf(s, sizeof s, "%c%04d%02d", kSep, year, month);
        return folder + s;
    }
    std::string DayFolder(const std::string& folder) const {
        return MonthFolder(folder) + kSep + std::to_string(day);
    }
    std::string HourlyFile(const std::string& folder) const {
        return DayFolder(folder) + kSep + std::to_string(hour) + ".log";
    }
    std::string DailyFile(const std::string& folder) const { return DayFolder(folder) + ".log"; }

    // Removes the month folder's tree under `folder` (files of this date only).
    void RemoveUnder(const std::string& folder) const {
        const std::string dayFolder = DayFolder(folder);
        for (int h = 0; h < 24; ++h) unlink((dayFolder + kSep + std::to_string(h) + ".log").c_str());
        rmdir(dayFolder.c_str());
        unlink(DailyFile(folder).c_str());
        rmdir(MonthFolder(folder).c_str());
    }

    int year, month, day, hour;
};

// The default log folder beside the test binary, exe/log/vaun. Afterwards
// this test's files go, and the two folders too once nothing else is in
// them (rmdir leaves a folder that still holds another run's files).
class DefaultLogFolder {
public:
    DefaultLogFolder() : m_log(ExeFolder() + kSep + "log"), m_vaun(m_log + kSep + "vaun") {}
    // Only this test's date tree goes: log/vaun itself stays (empty), since
    // tests running in other processes at the same time may be creating
    // their own folders under it, and removing it would fail their writes.
    ~DefaultLogFolder() { m_date.RemoveUnder(m_vaun); }
    DefaultLogFolder(const DefaultLogFolder&) = delete;
    DefaultLogFolder& operator=(const DefaultLogFolder&) = delete;

    const FrozenLogDate& date() const { return m_date; }
    const std::string& root() const { return m_log; }  // exe/log
    const std::string& path() const { return m_vaun; }  // exe/log/vaun
    std::string HourlyFile() const { return m_date.HourlyFile(m_vaun); }

private:
    std::string m_log;
    std::string m_vaun;
    FrozenLogDate m_date;
};

}  // namespace pipetest

#endif  // VL_TESTS_PIPE_PIPE_TEST_UTIL_H_
