// Where the tests find the running binary and put their scratch files, in
// the platform's own path forms: "/proc/self/exe" and "/tmp" on Linux,
// "C:\...\bin\x.exe" and the user's temp folder on Windows. Expectations
// built from these hold on both.
#ifndef VL_TESTS_SUPPORT_PATHS_H_
#define VL_TESTS_SUPPORT_PATHS_H_

#include <filesystem>
#include <string>

namespace support {

// The full path of the running executable as the platform gives it; empty
// when it cannot be read.
std::string ExePath();
// ExePath's folder with its trailing separator ('/' or '\').
inline std::string ExeFolder() {
    const std::string path = ExePath();
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? "" : path.substr(0, last + 1);
}
// A folder for scratch files, without a trailing separator: "/tmp", or the
// temp folder of the Windows user.
std::filesystem::path TempFolder();

// The separator the platform writes: '/' on Linux, '\' on Windows.
#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// A path as the narrow text the libraries take (fs::path::c_str() is wide on
// Windows).
inline std::string Text(const std::filesystem::path& path) { return path.string(); }

}  // namespace support

#endif  // VL_TESTS_SUPPORT_PATHS_H_
