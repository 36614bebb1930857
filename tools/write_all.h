// Writing a whole text to a file descriptor, for the command-line tools'
// output and messages: a short write or a signal in between does not cut
// the text.
#ifndef VL_TOOLS_WRITE_ALL_H_
#define VL_TOOLS_WRITE_ALL_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tools {

// Writes all of `text` to `fd`, again after an interrupted write. False
// with errno set when a write failed.
inline bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tools

#endif  // VL_TOOLS_WRITE_ALL_H_
