// The POSIX side of tests/support/paths.h (win32/paths.cpp is the twin).
#include "tests/support/paths.h"

#include <unistd.h>

namespace support {

std::string ExePath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) return "";
    return std::string(path, static_cast<std::size_t>(n));
}

std::filesystem::path TempFolder() { return "/tmp"; }

}  // namespace support
