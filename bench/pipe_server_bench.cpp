// Appends per second of one publisher thread, beside the same records
// written plainly into a Unix-domain socket:
//   shm     PIPES_AppendLog (pipe only, a 60-byte text), PIPES_AppendRate and
//           PIPES_AppendEvent into a publisher's channels, with a reader
//           process (forked) that waits on the three read events and drains
//           the rings as a subscriber would. The writer never waits: what
//           finds a ring full is lost, so the report gives the lines that
//           arrived beside the appends.
//   1-cpu   the shm case with both ends on the writer's thread: a second
//           publisher whose rings this thread drains itself after every 1024
//           appends. Its rate is the whole cost of a record on one core,
//           whatever the placement of the processes.
//   direct  the 1-cpu case through a CPipeServer called directly, without
//           the exported call's handle lookup and lane lock: the
//           difference is what the exported call adds when uncontended.
//   socket  the same bytes, prepared once, one write() per record into a
//           SOCK_STREAM socket pair, with a reader process draining it in
//           1 MiB reads. The writer blocks when the socket is full: nothing
//           is lost, and the rate is the delivered rate.
// The kinds run interleaved (shm, socket, shm, socket ...), repeated; the
// report gives medians and min..max spreads, and the allocations per append
// counted by this program's own malloc, calloc and realloc.
//
// A second table compares ways of building the log line itself, in this
// process alone: the direct composition the publisher uses, the library's
// general formatter and snprintf, each with the same clock reading.
//
// Usage: pipe_server_bench [milliseconds per trial] [repetitions] [kind]
//   defaults 300, 7 and all kinds (log, rate, event). Run it from a normal (not sanitizer) build; pin it
//   with taskset -c 0,1 to see a two-core machine.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/string_buf.h"
#include "os/clock.h"
#include "os/sync.h"
#include "pipe/pipe_api.h"
#include "pipe/pipe_server.h"
#include "pipe/record_format.h"
#include "shm/read_pacer.h"
#include "shm/shm_channel.h"

// ---------------------------------------------------------------------------
// Counting allocator: every block this process takes from the C library.

#if defined(__SANITIZE_ADDRESS__)
#define VL_BENCH_COUNTS_ALLOCATIONS 0
#else
#define VL_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

#if VL_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum Kind { kLog = 0, kRate = 1, kEvent = 2, kKinds = 3 };
const char* const kKindNames[kKinds] = {"log", "rate", "event"};

// Counters the reader processes publish, in memory shared with them.
struct Shared {
    std::atomic<int> stop;
    std::atomic<std::int64_t> shmLines[kKinds];
    std::atomic<std::int64_t> shmReads[kKinds];  // Read calls that returned bytes
    std::atomic<std::int64_t> socketLines;
    std::atomic<std::int64_t> localLines;  // counted by the writer itself (1-cpu)
};

std::int64_t CountLines(const char* data, std::size_t n) {
    std::int64_t lines = 0;
    const char* end = data + n;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
        ++lines;
    return lines;
}

constexpr std::int32_t kReadBuffer = 0x100000;

// The subscriber's way: one wait on all read events, then every ring read
// until it is empty, paced as the subscriber's reader thread is.
[[noreturn]] void ShmReader(Shared* shared, const std::string& set) {
    const char* prefixes[kKinds] = {"qel_softswitch_logpipe_", "qel_softswitch_ratepipe_",
                                    "qel_softswitch_eventpipe_"};
    CShmChannel channels[kKinds];
    os::HANDLE events[kKinds];
    for (int k = 0; k < kKinds; ++k) {
        const std::string name = prefixes[k] + set;
        if (channels[k].Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) _exit(2);
        events[k] = channels[k].GetReadEvent().GetHandle();
    }
    std::vector<char> buffer(kReadBuffer);
    std::int64_t lines[kKinds] = {0, 0, 0}, reads[kKinds] = {0, 0, 0};
    CReadPacer pacer;
    while (shared->stop.load(std::memory_order_relaxed) == 0) {
        os::WaitForMultipleObjects(kKinds, events, os::FALSE_, 50);
        for (int k = 0; k < kKinds; ++k) {
            std::int32_t n;
            while ((n = channels[k].Read(buffer.data(), kReadBuffer)) > 0) {
                lines[k] += CountLines(buffer.data(), n);
                ++reads[k];
            }
            shared->shmReads[k].store(reads[k], std::memory_order_relaxed);
            shared->shmLines[k].store(lines[k], std::memory_order_relaxed);
        }
        pacer.AfterTurn();
    }
    _exit(0);
}

[[noreturn]] void SocketReader(Shared* shared, int fd) {
    std::vector<char> buffer(kReadBuffer);
    std::int64_t lines = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        lines += CountLines(buffer.data(), static_cast<std::size_t>(n));
        shared->socketLines.store(lines, std::memory_order_relaxed);
    }
    _exit(0);
}

struct Trial {
    double appendsPerSecond;
    double deliveredPerSecond;
    double lostShare;
    double allocationsPerAppend;
    double recordsPerRead;  // the shm reader's, 0 for the other transports
};

// Waits until a reader's count stops moving or reaches `target`.
std::int64_t Settled(const std::atomic<std::int64_t>& counter, std::int64_t target) {
    std::int64_t last = -1;
    int still = 0;
    for (;;) {
        const std::int64_t now = counter.load(std::memory_order_relaxed);
        if (now >= target) return now;
        if (now == last && ++still >= 20) return now;
        if (now != last) still = 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Nothing() {}

// `afterBatch` runs after every 1024 appends, inside the timed loop.
template <class Append, class AfterBatch = void (*)()>
Trial Run(std::int64_t durationNs, const std::atomic<std::int64_t>& delivered, Append append,
          AfterBatch afterBatch = &Nothing, const std::atomic<std::int64_t>* reads = nullptr) {
    const std::int64_t before = delivered.load(std::memory_order_relaxed);
    const std::int64_t readsBefore = reads != nullptr ? reads->load(std::memory_order_relaxed) : 0;
    const long allocationsBefore = g_allocations.load(std::memory_order_relaxed);
    const std::int64_t t0 = NowNs();
    std::int64_t appends = 0, t1 = t0;
    do {
        for (int i = 0; i < 1024; ++i) append();
        afterBatch();
        appends += 1024;
        t1 = NowNs();
    } while (t1 - t0 < durationNs);
    const long allocations = g_allocations.load(std::memory_order_relaxed) - allocationsBefore;
    const std::int64_t arrived = Settled(delivered, before + appends) - before;
    const std::int64_t readCount = reads != nullptr ? reads->load(std::memory_order_relaxed) - readsBefore : 0;
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    return Trial{static_cast<double>(appends) / seconds, static_cast<double>(arrived) / seconds,
                 1.0 - static_cast<double>(arrived) / static_cast<double>(appends),
                 static_cast<double>(allocations) / static_cast<double>(appends),
                 readCount > 0 ? static_cast<double>(arrived) / static_cast<double>(readCount) : 0};
}

struct Spread {
    double median, low, high;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return Spread{median, values.front(), values.back()};
}

void PrintRow(const char* kind, const char* transport, const std::vector<Trial>& trials) {
    std::vector<double> appends, delivered, lost, allocations, perRead;
    for (const Trial& t : trials) {
        perRead.push_back(t.recordsPerRead);
        appends.push_back(t.appendsPerSecond / 1e6);
        delivered.push_back(t.deliveredPerSecond / 1e6);
        lost.push_back(t.lostShare * 100);
        allocations.push_back(t.allocationsPerAppend);
    }
    const Spread a = SpreadOf(appends), d = SpreadOf(delivered), l = SpreadOf(lost), m = SpreadOf(allocations);
    std::printf("%-6s %-7s %7.2f (%5.2f..%5.2f)  %7.2f (%5.2f..%5.2f)  %6.1f%% (%4.1f..%4.1f)  ", kind, transport,
                a.median, a.low, a.high, d.median, d.low, d.high, l.median, l.low, l.high);
    if (VL_BENCH_COUNTS_ALLOCATIONS) {
        std::printf("%.6f", m.high);
    } else {
        std::printf("n/a");
    }
    const Spread r = SpreadOf(perRead);
    if (r.high > 0) std::printf("  %.1f (%.1f..%.1f)", r.median, r.low, r.high);
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Building the log line: ns per line.

volatile std::int32_t g_sink;

template <class Build>
double NsPerLine(int count, Build build) {
    const std::int64_t t0 = NowNs();
    for (int i = 0; i < count; ++i) build();
    return static_cast<double>(NowNs() - t0) / count;
}

void CompareLineBuilding(int repetitions) {
    const std::string text(60, 'x');
    constexpr int kLines = 1000000;
    CStringBuf composed, formatted;
    composed.Reserve(512);
    formatted.Reserve(512);
    char plain[512];
    std::vector<double> compose, format, snprintfNs, clock;
    for (int r = 0; r < repetitions; ++r) {
        compose.push_back(NsPerLine(kLines, [&] {
            os::SYSTEMTIME now;
            os::GetLocalTime(&now);
            pipes::ComposeLog(composed, now, text.c_str(), 0x80000);
            g_sink = composed.GetLength();
        }));
        format.push_back(NsPerLine(kLines, [&] {
            os::SYSTEMTIME now;
            os::GetLocalTime(&now);
            formatted.Format("[%02d:%02d:%02d %03d] %s\r\n", now.wHour, now.wMinute, now.wSecond,
                             now.wMilliseconds, text.c_str());
            g_sink = formatted.GetLength();
        }));
        snprintfNs.push_back(NsPerLine(kLines, [&] {
            os::SYSTEMTIME now;
            os::GetLocalTime(&now);
            g_sink = std::snprintf(plain, sizeof plain, "[%02d:%02d:%02d %03d] %s\r\n", now.wHour, now.wMinute,
                                   now.wSecond, now.wMilliseconds, text.c_str());
        }));
        clock.push_back(NsPerLine(kLines, [&] {
            os::SYSTEMTIME now;
            os::GetLocalTime(&now);
            g_sink = now.wMilliseconds;
        }));
    }
    std::printf("\nBuilding one log line with a 60-byte text (clock reading included), ns, median (min..max):\n");
    const std::pair<const char*, std::vector<double>*> rows[] = {
        {"direct composition", &compose}, {"CStringBuf::Format", &format}, {"snprintf", &snprintfNs},
        {"GetLocalTime alone", &clock}};
    for (const auto& [name, values] : rows) {
        const Spread s = SpreadOf(*values);
        std::printf("  %-20s %7.1f (%.1f..%.1f)\n", name, s.median, s.low, s.high);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int durationMs = argc > 1 ? std::atoi(argv[1]) : 300;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string only = argc > 3 ? argv[3] : "";
    const std::int64_t durationNs = static_cast<std::int64_t>(durationMs) * 1000000;
    auto wanted = [&](int kind) { return only.empty() || only == kKindNames[kind]; };

    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return 1;
    new (shared) Shared{};

    const std::string set = "bench" + std::to_string(getpid());
    const std::string localSet = "benchlocal" + std::to_string(getpid());
    if (PIPES_Create(set.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT, 0) != 1) return 1;
    if (PIPES_Create(localSet.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT, 0) != 2) return 1;
    const char* prefixes[kKinds] = {"qel_softswitch_logpipe_", "qel_softswitch_ratepipe_",
                                    "qel_softswitch_eventpipe_"};
    const std::string directSet = "benchdirect" + std::to_string(getpid());
    CPipeServer direct;
    direct.Create(directSet.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT, 0);
    CShmChannel localReaders[kKinds], directReaders[kKinds];
    for (int k = 0; k < kKinds; ++k) {
        const std::string name = prefixes[k] + localSet;
        if (localReaders[k].Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return 1;
        const std::string directName = prefixes[k] + directSet;
        if (directReaders[k].Open(directName.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return 1;
    }
    std::vector<char> localBuffer(kReadBuffer);

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 1;
    std::fflush(nullptr);
    const pid_t shmReader = fork();
    if (shmReader == 0) {
        close(sockets[0]);
        close(sockets[1]);
        ShmReader(shared, set);
    }
    const pid_t socketReader = fork();
    if (socketReader == 0) {
        close(sockets[0]);
        SocketReader(shared, sockets[1]);
    }
    close(sockets[1]);
    const int out = sockets[0];

    // The records, and the same bytes prepared once for the socket.
    const std::string text(60, 'x');
    PIPE_EVENT_RECORD event;
    std::memset(&event, 0, sizeof event);
    event.et = 1;
    event.eh = 2;
    event.rt = 0;
    event.pm = 7;
    std::strcpy(event.dt, "line busy on trunk 17, caller hung up");
    CStringBuf logLine, rateLine, eventLine;
    os::SYSTEMTIME now;
    os::GetLocalTime(&now);
    pipes::ComposeLog(logLine, now, text.c_str(), 0x80000);
    pipes::ComposeRate(rateLine, 12, -3, 0x100000);
    pipes::ComposeEvent(eventLine, event, 0x100000);
    const CStringBuf* socketRecords[kKinds] = {&logLine, &rateLine, &eventLine};

    auto appendShm = [&](int kind, int handle = 1) {
        return [&, kind, handle] {
            switch (kind) {
                case kLog: PIPES_AppendLog(handle, LOG_TO_PIPE, text.c_str()); break;
                case kRate: PIPES_AppendRate(handle, 12, -3); break;
                default: PIPES_AppendEvent(handle, &event); break;
            }
        };
    };
    auto appendDirect = [&](int kind) {
        return [&, kind] {
            switch (kind) {
                case kLog: direct.AppendLog(text.c_str(), LOG_TO_PIPE); break;
                case kRate: direct.AppendRate(12, -3); break;
                default: direct.AppendEvent(&event); break;
            }
        };
    };
    auto drainLocal = [&](int kind, CShmChannel* readers = nullptr) {
        if (readers == nullptr) readers = localReaders;
        return [&, kind, readers] {
            std::int32_t n;
            std::int64_t lines = 0;
            while ((n = readers[kind].Read(localBuffer.data(), kReadBuffer)) > 0)
                lines += CountLines(localBuffer.data(), n);
            shared->localLines.fetch_add(lines, std::memory_order_relaxed);
        };
    };
    auto writeSocket = [&](int kind) {
        const CStringBuf* record = socketRecords[kind];
        return [out, record] {
            if (write(out, record->GetData(), static_cast<std::size_t>(record->GetLength())) < 0) std::abort();
        };
    };

    // Warm-up: scratch buffers grow, pages of the rings are touched.
    for (int k = 0; k < kKinds; ++k) {
        if (!wanted(k)) continue;
        Run(durationNs / 4, shared->shmLines[k], appendShm(k));
        Run(durationNs / 4, shared->localLines, appendShm(k, 2), drainLocal(k));
        Run(durationNs / 4, shared->localLines, appendDirect(k), drainLocal(k, directReaders));
        Run(durationNs / 4, shared->socketLines, writeSocket(k));
    }

    std::vector<Trial> shmTrials[kKinds], localTrials[kKinds], directTrials[kKinds], socketTrials[kKinds];
    for (int r = 0; r < repetitions; ++r) {
        for (int k = 0; k < kKinds; ++k) {
            if (!wanted(k)) continue;
            shmTrials[k].push_back(Run(durationNs, shared->shmLines[k], appendShm(k), &Nothing, &shared->shmReads[k]));
            localTrials[k].push_back(Run(durationNs, shared->localLines, appendShm(k, 2), drainLocal(k)));
            directTrials[k].push_back(
                Run(durationNs, shared->localLines, appendDirect(k), drainLocal(k, directReaders)));
            socketTrials[k].push_back(Run(durationNs, shared->socketLines, writeSocket(k)));
        }
    }

    std::printf("Record bytes: log %d, rate %d, event %d. %d trials of %d ms each, interleaved.\n",
                logLine.GetLength(), rateLine.GetLength(), eventLine.GetLength(), repetitions, durationMs);
    std::printf("%-6s %-7s %-22s  %-22s  %-20s  %s\n", "kind", "via", "appends M/s", "arrived M/s", "lost",
                "allocations/append (max)  records per read (shm)");
    for (int k = 0; k < kKinds; ++k) {
        if (!wanted(k)) continue;
        PrintRow(kKindNames[k], "shm", shmTrials[k]);
        PrintRow(kKindNames[k], "1-cpu", localTrials[k]);
        PrintRow(kKindNames[k], "direct", directTrials[k]);
        PrintRow(kKindNames[k], "socket", socketTrials[k]);
    }

    std::printf("\nExported call / direct call, time per append, paired trials, median (min..max):\n");
    for (int k = 0; k < kKinds; ++k) {
        if (!wanted(k)) continue;
        std::vector<double> ratios;
        for (std::size_t r = 0; r < localTrials[k].size(); ++r)
            ratios.push_back(directTrials[k][r].appendsPerSecond / localTrials[k][r].appendsPerSecond);
        const Spread s = SpreadOf(ratios);
        std::printf("  %-6s %.3f (%.3f..%.3f)\n", kKindNames[k], s.median, s.low, s.high);
    }

    shared->stop.store(1);
    shutdown(out, SHUT_WR);
    close(out);
    waitpid(shmReader, nullptr, 0);
    waitpid(socketReader, nullptr, 0);
    PIPES_Destroy(1);
    PIPES_Destroy(2);

    if (wanted(kLog)) CompareLineBuilding(repetitions);
    return 0;
}
