// Log lines per second from 1 and from 8 threads, the publisher beside the
// logging library a host would otherwise pick (spdlog) and the plain floor:
//   pipe        PIPES_AppendLog(LOG_TO_PIPE) of a 60-byte text into a
//               publisher's log channel, with a monitor process (forked)
//               draining the ring as a subscriber would; the report also
//               gives the share of lines that did not fit the ring
//   spdlog-null spdlog logger with its multi-threaded null sink: the
//               logger's time point and message, no output (spdlog's "_mt"
//               null sink takes no lock at all)
//   spdlog-nullm the same with a null sink that does lock (std::mutex), as
//               every real multi-threaded spdlog sink does
//   file        PIPES_AppendLog(LOG_TO_FILE): the instance's log file
//   spdlog-file spdlog logger with a multi-threaded basic file sink and the
//               same line layout ("[%H:%M:%S %e] text\r\n"; buffered by
//               stdio, so not a system call per line)
//   write       write(2) of the preformatted line to an O_APPEND descriptor,
//               one call per line: the floor of a line that reaches the
//               file when the call returns
// Each kind and thread count runs for a fixed time; all run interleaved
// (rotating order), repeated; the report gives the summed rate of all
// threads, median and min..max, and the ratios the publisher is judged by.
//
// Usage: spdlog_bench [milliseconds per trial] [repetitions] [publisher cpu]
//                     [monitor cpu]
//   defaults 200 and 7, unpinned. Files go to a fresh folder under /tmp, removed at
//   the end. Run it from a normal (not sanitizer) build.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pin_cpu.h"
#include "os/sync.h"
#include "pipe/pipe_api.h"
#include "shm/read_pacer.h"
#include "shm/shm_channel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 60 bytes of text, as a typical log line.
const char kText[] = "call 4711 answered on trunk 12, codec G.711A, jitter 3 ms ok";
static_assert(sizeof kText == 61);

struct Shared {
    std::atomic<int> stop;
    std::atomic<std::int64_t> lines;
};

std::int64_t CountLines(const char* data, std::size_t n) {
    std::int64_t lines = 0;
    const char* end = data + n;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
        ++lines;
    return lines;
}

// The monitor: waits on the log channel's read event and reads the ring
// until it is empty, paced, as a subscriber's reader thread does.
[[noreturn]] void Monitor(Shared* shared, const std::string& channelName) {
    CShmChannel channel;
    if (channel.Open(channelName.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) _exit(2);
    constexpr std::int32_t kBuffer = 0x100000;
    std::vector<char> buffer(kBuffer);
    std::int64_t lines = 0;
    CReadPacer pacer;
    while (shared->stop.load(std::memory_order_relaxed) == 0) {
        os::WaitForSingleObject(channel.GetReadEvent().GetHandle(), 50);
        std::int32_t n;
        while ((n = channel.Read(buffer.data(), kBuffer)) > 0) lines += CountLines(buffer.data(), n);
        shared->lines.store(lines, std::memory_order_relaxed);
        pacer.AfterTurn();
    }
    _exit(0);
}

// Waits until the monitor's count stops moving or reaches `target`.
std::int64_t Settled(const std::atomic<std::int64_t>& counter, std::int64_t target) {
    std::int64_t last = -1;
    int still = 0;
    for (;;) {
        const std::int64_t now = counter.load(std::memory_order_relaxed);
        if (now >= target || (now == last && ++still >= 20)) return now;
        if (now != last) still = 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct Trial {
    double linesPerSecond;
    std::int64_t lines;
};

// `threads` threads call `line` in batches of 256 until `ms` are over.
Trial RunThreads(int threads, int ms, const std::function<void()>& line) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<std::int64_t> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            std::int64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 256; ++i) line();
                n += 256;
            }
            total.fetch_add(n);
        });
    }
    while (ready.load() != threads) {
    }
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.store(true);
    for (std::thread& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return Trial{static_cast<double>(total.load()) / seconds, total.load()};
}

struct Spread {
    double median, low, high;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return Spread{n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

void TruncateAll(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ::truncate(entry.path().c_str(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int ms = argc > 1 ? std::atoi(argv[1]) : 200;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    // Optional: the CPU of the logging threads and the monitor's, so that
    // the scheduler cannot put both ends on one CPU.
    const int publisherCpu = argc > 3 ? std::atoi(argv[3]) : -1;
    const int monitorCpu = argc > 4 ? std::atoi(argv[4]) : -1;
    if (ms <= 0 || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [milliseconds per trial] [repetitions] [publisher cpu] [monitor cpu]\n",
                     argv[0]);
        return 2;
    }
    const fs::path root = fs::path("/tmp") / ("vl_spdlog_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "plain");

    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return 1;
    new (shared) Shared{};

    const std::string set = "spdbench" + std::to_string(::getpid());
    const int handle = PIPES_Create(set.c_str(), PIPE_LOG, 0);
    if (handle != 1) return 1;
    PIPES_SetLogFilePath(handle, (root / "logs").c_str(), 1);
    std::fflush(nullptr);
    const pid_t monitor = fork();
    if (monitor == 0) {
        bench::PinTo(monitorCpu);
        Monitor(shared, "qel_softswitch_logpipe_" + set);
    }
    bench::PinTo(publisherCpu);

    auto nullLogger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto lockedNullLogger = std::make_shared<spdlog::logger>(
        "nullm", std::make_shared<spdlog::sinks::null_sink<std::mutex>>());
    auto fileLogger = std::make_shared<spdlog::logger>(
        "file", std::make_shared<spdlog::sinks::basic_file_sink_mt>((root / "plain" / "spdlog.log").string(), true));
    fileLogger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("[%H:%M:%S %e] %v", spdlog::pattern_time_type::local, "\r\n"));
    const std::string preformatted = std::string("[09:05:07 045] ") + kText + "\r\n";
    const int fd =
        ::open((root / "plain" / "write.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;

    struct Kind {
        const char* name;
        std::function<void()> line;
        bool delivered;  // counted by the monitor
    };
    const Kind kinds[] = {
        {"pipe", [&] { PIPES_AppendLog(handle, LOG_TO_PIPE, kText); }, true},
        {"spdlog-null", [&] { nullLogger->info(std::string_view(kText)); }, false},
        {"spdlog-nullm", [&] { lockedNullLogger->info(std::string_view(kText)); }, false},
        {"file", [&] { PIPES_AppendLog(handle, LOG_TO_FILE, kText); }, false},
        {"spdlog-file", [&] { fileLogger->info(std::string_view(kText)); }, false},
        {"write", [&] {
             if (::write(fd, preformatted.data(), preformatted.size()) < 0) std::abort();
         }, false},
    };
    constexpr int kKinds = sizeof kinds / sizeof kinds[0];
    const int threadCounts[] = {1, 8};
    std::vector<double> rates[2][kKinds], lost[2][kKinds];

    auto trial = [&](int t, int k, int trialMs) {
        const std::int64_t before = shared->lines.load();
        const Trial r = RunThreads(threadCounts[t], trialMs, kinds[k].line);
        if (kinds[k].delivered) {
            const std::int64_t arrived = Settled(shared->lines, before + r.lines) - before;
            lost[t][k].push_back(100.0 * (1.0 - static_cast<double>(arrived) / static_cast<double>(r.lines)));
        }
        fileLogger->flush();
        TruncateAll(root);
        return r.linesPerSecond;
    };
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < kKinds; ++k) trial(t, k, ms / 4);  // warm-up: files, pages, caches
    for (int rep = 0; rep < repetitions; ++rep) {
        for (int t = 0; t < 2; ++t) {
            for (int i = 0; i < kKinds; ++i) {
                const int k = (rep + i) % kKinds;
                rates[t][k].push_back(trial(t, k, ms) / 1e6);
            }
        }
    }

    std::printf("%d trials of %d ms per kind and thread count, interleaved; %u cpus online\n", repetitions, ms,
                std::thread::hardware_concurrency());
    std::printf("%-13s %-8s %-24s %s\n", "kind", "threads", "lines M/s (all threads)", "lost (pipe)");
    Spread median[2][kKinds];
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < kKinds; ++k) {
            median[t][k] = SpreadOf(rates[t][k]);
            std::printf("%-13s %-8d %6.2f (%5.2f..%5.2f)", kinds[k].name, threadCounts[t], median[t][k].median,
                        median[t][k].low, median[t][k].high);
            if (kinds[k].delivered) {
                const Spread l = SpreadOf(lost[t][k]);
                std::printf("     %5.1f%% (%4.1f..%4.1f)", l.median, l.low, l.high);
            }
            std::printf("\n");
        }
    }
    for (int t = 0; t < 2; ++t) {
        std::printf("%d thread(s): pipe / spdlog-null rate %.2fx; file time per line / write(2) %.2fx\n",
                    threadCounts[t], median[t][0].median / median[t][1].median,
                    median[t][5].median / median[t][3].median);
    }
    std::printf("pipe at %d threads / pipe at %d thread: %.2fx\n", threadCounts[1], threadCounts[0],
                median[1][0].median / median[0][0].median);

    shared->stop.store(1);
    waitpid(monitor, nullptr, 0);
    PIPES_Destroy(handle);
    ::close(fd);
    fileLogger.reset();
    fs::remove_all(root);
    return 0;
}
