// Lines per second into the current hour's log file, beside the two usual
// ways of writing a log line on Linux:
//   log_file    CLogFile::Write of a 60-byte text (clock, lock, format, one
//               write call)
//   fprintf     fprintf of the same line format to a FILE* opened "a"
//               (buffered by stdio: a write call per 4 KiB, not per line)
//   write       write(2) of a preformatted line to an O_APPEND descriptor
//               (the floor: one system call per line)
// The three run interleaved (rotating order) in one process, repeated; the
// report gives medians and min..max spreads, and the log file's median time
// per line against write(2)'s.
//
// Usage: log_file_bench [lines per repetition] [repetitions]
//   defaults 100000 and 9. Files go to a fresh folder under /tmp, removed at
//   the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log_file.h"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

struct Series {
    const char* name;
    std::vector<double> linesPerSecond;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double LinesPerSecond(int lines, F&& writeOne) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < lines; ++i) writeOne();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return lines / seconds;
}

// Keeps the files small between repetitions; the log file's descriptor
// appends, so it carries on at the new end.
void TruncateAll(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) ::truncate(entry.path().c_str(), 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
    if (lines <= 0 || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [lines] [repetitions]\n", argv[0]);
        return 2;
    }
    const fs::path root = fs::path("/tmp") / ("vl_log_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "plain");

    // 60 bytes of text, as a typical log line.
    const std::string text = "call 4711 answered on trunk 12, codec G.711A, jitter 3 ms ok";
    static_assert(sizeof "call 4711 answered on trunk 12, codec G.711A, jitter 3 ms ok" == 61);
    const std::string preformatted = "[09:05:07 045] " + text + "\r\n";

    CLogFile log;
    log.SetFolder((root / "logs").c_str());
    log.SetMode(1);

    FILE* stream = std::fopen((root / "plain" / "fprintf.log").c_str(), "a");
    const int fd = ::open((root / "plain" / "write.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (stream == nullptr || fd < 0) {
        std::perror("open");
        return 1;
    }

    Series series[3] = {{"log_file", {}}, {"fprintf", {}}, {"write", {}}};
    auto run = [&](int which) {
        switch (which) {
            case 0:
                return LinesPerSecond(lines, [&] { log.Write(text.c_str()); });
            case 1:
                return LinesPerSecond(lines, [&] {
                    std::fprintf(stream, "[%02d:%02d:%02d %03d] %s\r\n", 9, 5, 7, 45, text.c_str());
                });
            default:
                return LinesPerSecond(lines, [&] {
                    if (::write(fd, preformatted.data(), preformatted.size()) < 0) std::perror("write");
                });
        }
    };

    for (int which = 0; which < 3; ++which) run(which);  // warm up: caches, file creation
    for (int rep = 0; rep < repetitions; ++rep) {
        for (int k = 0; k < 3; ++k) {
            const int which = (rep + k) % 3;
            series[which].linesPerSecond.push_back(run(which));
            std::fflush(stream);
            TruncateAll(root);
        }
    }

    std::printf("%d lines of %zu bytes per repetition, %d repetitions, interleaved\n", lines, text.size(),
                repetitions);
    std::printf("%-10s %14s %14s %14s %12s\n", "method", "median/s", "min/s", "max/s", "ns/line");
    for (const Series& s : series) {
        const auto [lo, hi] = std::minmax_element(s.linesPerSecond.begin(), s.linesPerSecond.end());
        const double median = Median(s.linesPerSecond);
        std::printf("%-10s %14.0f %14.0f %14.0f %12.1f\n", s.name, median, *lo, *hi, 1e9 / median);
    }
    const double ratio = Median(series[2].linesPerSecond) / Median(series[0].linesPerSecond);
    std::printf("log_file time per line / write(2) time per line: %.2fx\n", ratio);

    log.Close();
    std::fclose(stream);
    ::close(fd);
    fs::remove_all(root);
    return 0;
}
