// Records per second from a publisher process to a monitor's callback, and
// the latency from the append to the callback, beside the same records over
// a Unix-domain socket:
//   ours    a publisher process appends with PIPES_AppendLog / PIPES_AppendEvent
//           (one record per call, never waiting: records that find the ring
//           full are lost and not counted); the monitor (this process) takes
//           them with PIPEC_Open's reader thread and its callback.
//   socket  the writer process composes the same records with the same code
//           and sends each with one blocking send() on a SOCK_STREAM socket
//           pair; a reader thread in this process receives up to 64 KiB per
//           call, cuts the lines at "\r\n" (keeping a partial line for the
//           next read), copies each log line into a 1025-byte buffer or
//           parses each event into a PIPE_EVENT_RECORD with the same key/value
//           record, and calls the same callback.
// Throughput: the writer writes for a fixed time; the rate is records that
// reached the callback / (time of the last callback - start), and for ours
// the share lost is reported too. Latency: after a warm-up lap of 7000
// records, one record every 200 us, carrying CLOCK_MONOTONIC at the append;
// the callback takes the difference (the reader sleeps between records, so
// this is the wake-up path).
// Kinds run interleaved (ours, socket, ours, socket ...), repeated; the report
// gives medians and min..max spreads.
//
// Usage: pipe_client_bench [milliseconds per throughput trial] [repetitions] [log|event|all]
//   defaults 500, 7 and all. Run it from a normal (not sanitizer) build; pin it
//   with taskset -c 0,1 to see a two-core machine.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/string_buf.h"
#include "os/clock.h"
#include "pipe/key_value_record.h"
#include "pipe/pipe_api.h"
#include "pipe/record_format.h"
#include "pipe/string_funcs.h"

namespace {

constexpr int kLatencySamples = 3000;
constexpr long kLatencyGapNs = 200000;
constexpr int kWarmUpRecords = 7000;  // 81-byte log lines: more than the 512 KiB log ring
constexpr int kEndMarker = -1;  // et of the event, or the text "END"

std::int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

enum Kind { kLog, kEvent };
enum Mode { kThroughput, kLatency };

// The record text: 64 bytes; in latency mode it starts with the append
// time.
void RecordText(Mode mode, char* text) {
    if (mode == kLatency) {
        std::snprintf(text, 65, "T%lld ", static_cast<long long>(NowNs()));
    } else {
        std::memcpy(text, "record ", 8);
    }
    const std::size_t n = std::strlen(text);
    std::memset(text + n, 'x', 64 - n);
    text[64] = '\0';
}

// What the callback saw. Written on the reader thread only.
struct Tally {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> lastNs{0};
    std::atomic<bool> ended{false};
    std::vector<std::int64_t> latencies;  // reader thread until ended
    Mode mode = kThroughput;
    int endFd = -1;  // gets a byte when the end marker arrives
};

// The end marker follows the last record at once, so its arrival time is
// the end of the run; reading the clock per record would put a clock read
// (30-35 ns on this VM) on every callback and measure the benchmark.
void MarkEnded(Tally* tally) {
    if (tally->ended.exchange(true, std::memory_order_acq_rel)) return;
    tally->lastNs.store(NowNs(), std::memory_order_relaxed);
    if (tally->endFd >= 0) {
        const char c = 1;
        if (write(tally->endFd, &c, 1) != 1) std::perror("write");
    }
}

int Count(intptr_t user, int type, int, void* record) {
    Tally* tally = reinterpret_cast<Tally*>(user);
    const char* text = nullptr;
    if (type == PIPE_LOG) {
        const char* line = static_cast<const char*>(record);
        text = std::strlen(line) >= 15 ? line + 15 : line;
        if (std::strcmp(text, "END") == 0) {
            MarkEnded(tally);
            return 0;
        }
    } else if (type == PIPE_EVENT) {
        const PIPE_EVENT_RECORD* event = static_cast<const PIPE_EVENT_RECORD*>(record);
        if (event->et == kEndMarker) {
            MarkEnded(tally);
            return 0;
        }
        text = event->dt;
    } else {
        return 0;
    }
    if (tally->mode == kLatency && text[0] == 'T') tally->latencies.push_back(NowNs() - std::atoll(text + 1));
    tally->count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Writes `records` of `kind` through `append` for `ms` (throughput) or
// kLatencySamples records spaced kLatencyGapNs (latency); returns the count.
template <class Append>
std::uint64_t Produce(Kind kind, Mode mode, int ms, Append&& append) {
    char text[65];
    PIPE_EVENT_RECORD event = {};
    std::uint64_t sent = 0;
    auto one = [&](Mode textMode) {
        RecordText(textMode, text);
        if (kind == kLog) {
            append(text, nullptr);
        } else {
            event.et = static_cast<int>(sent & 0x7FFFFFFF);
            std::memcpy(event.dt, text, 65);
            append(nullptr, &event);
        }
        ++sent;
    };
    if (mode == kThroughput) {
        const std::int64_t end = NowNs() + static_cast<std::int64_t>(ms) * 1000000;
        while (NowNs() < end)
            for (int k = 0; k < 64; ++k) one(kThroughput);
    } else {
        // A warm-up lap first: every page of the ring (and the socket's
        // buffers) has been touched by both ends before a sample is taken,
        // so the figures are those of a monitor that has been running.
        for (int i = 0; i < kWarmUpRecords; ++i) one(kThroughput);
        timespec settle = {0, 20000000};
        nanosleep(&settle, nullptr);
        for (int i = 0; i < kLatencySamples; ++i) {
            const std::int64_t due = NowNs() + kLatencyGapNs;
            one(kLatency);
            while (NowNs() < due) {
                timespec pause = {0, 20000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    return sent;
}

struct Result {
    double rate = 0;      // records per second reaching the callback
    double lost = 0;      // share of records sent that never arrived (ours)
    double p50 = 0, p99 = 0;  // microseconds
};

void Percentiles(std::vector<std::int64_t> samples, Result* result) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    result->p50 = samples[samples.size() / 2] / 1000.0;
    result->p99 = samples[samples.size() * 99 / 100] / 1000.0;
}

void WriteByte(int fd) {
    const char c = 1;
    if (write(fd, &c, 1) != 1) std::perror("write");
}

bool ReadByte(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}

// ---- ours ----

Result RunOurs(Kind kind, Mode mode, int ms, int trial) {
    const std::string name = "vlbench" + std::to_string(getpid()) + "_" + std::to_string(trial);
    const int bits = kind == kLog ? PIPE_LOG : PIPE_EVENT;
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        const int handle = PIPES_Create(name.c_str(), bits, 0);
        WriteByte(up[1]);
        ReadByte(down[0]);
        const std::uint64_t sent = Produce(kind, mode, ms, [&](const char* text, const PIPE_EVENT_RECORD* event) {
            if (text != nullptr) {
                PIPES_AppendLog(handle, LOG_TO_PIPE, text);
            } else {
                PIPES_AppendEvent(handle, event);
            }
        });
        if (write(up[1], &sent, sizeof sent) != sizeof sent) std::perror("write");
        PIPE_EVENT_RECORD end = {};
        end.et = kEndMarker;
        for (;;) {
            if (kind == kLog) {
                PIPES_AppendLog(handle, LOG_TO_PIPE, "END");
            } else {
                PIPES_AppendEvent(handle, &end);
            }
            pollfd p = {down[0], POLLIN, 0};
            if (poll(&p, 1, 1) > 0) break;
        }
        PIPES_Destroy(handle);
        _exit(0);
    }
    ReadByte(up[0]);
    int ended[2];
    if (pipe(ended) != 0) std::abort();
    Tally tally;
    tally.mode = mode;
    tally.endFd = ended[1];
    tally.latencies.reserve(kLatencySamples);
    const int handle = PIPEC_Open(name.c_str(), bits);
    if (handle <= 0) std::abort();
    PIPEC_SetCallback(handle, &Count, reinterpret_cast<intptr_t>(&tally));
    const std::int64_t start = NowNs();
    WriteByte(down[1]);
    std::uint64_t sent = 0;
    if (read(up[0], &sent, sizeof sent) != sizeof sent) std::abort();
    // Blocked, as the socket run's main thread is in join: no wake-ups of
    // its own while the records flow.
    ReadByte(ended[0]);
    PIPEC_Close(handle);
    close(ended[0]);
    close(ended[1]);
    WriteByte(down[1]);
    waitpid(child, nullptr, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);

    Result result;
    const std::uint64_t got = tally.count.load();
    result.rate = got / ((tally.lastNs.load() - start) / 1e9);
    result.lost = sent > 0 ? 1.0 - static_cast<double>(got) / static_cast<double>(sent) : 0;
    Percentiles(tally.latencies, &result);
    return result;
}

// ---- socket ----

void SocketReader(int fd, Kind kind, Tally* tally) {
    std::vector<char> chunk(64 * 1024 + 1);
    std::string pending;
    char line[1025];
    CKeyValueRecord parsed;
    parsed.SetPairSeparator('|');
    parsed.SetValueSeparator(':');
    PIPE_EVENT_RECORD event = {};
    while (!tally->ended.load(std::memory_order_relaxed)) {
        const ssize_t n = recv(fd, chunk.data(), chunk.size() - 1, 0);
        if (n <= 0) break;
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = pending.find("\r\n", from);
            if (at == std::string::npos) break;
            pending[at] = '\0';
            const char* record = pending.data() + from;
            if (kind == kLog) {
                pipes::CopyBounded(line, sizeof line, record);
                Count(reinterpret_cast<intptr_t>(tally), PIPE_LOG, 0, line);
            } else {
                parsed.SetText(record);
                event.et = parsed.GetInt("et");
                event.eh = parsed.GetInt("eh");
                event.rt = parsed.GetInt("rt");
                event.pm = parsed.GetInt("pm");
                pipes::CopyBounded(event.dt, sizeof event.dt, parsed.GetValue("dt"));
                Count(reinterpret_cast<intptr_t>(tally), PIPE_EVENT, 0, &event);
            }
            from = at + 2;
        }
        pending.erase(0, from);
    }
}

Result RunSocket(Kind kind, Mode mode, int ms) {
    int pair[2], down[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe(down) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        ReadByte(down[0]);
        CStringBuf scratch(1024);
        auto sendAll = [&](const CStringBuf& record) {
            const char* p = record.GetData();
            std::size_t left = static_cast<std::size_t>(record.GetLength());
            while (left > 0) {
                const ssize_t n = send(pair[1], p, left, 0);
                if (n <= 0) _exit(1);
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        };
        Produce(kind, mode, ms, [&](const char* text, const PIPE_EVENT_RECORD* event) {
            if (text != nullptr) {
                os::SYSTEMTIME now;
                os::GetLocalTime(&now);
                pipes::ComposeLog(scratch, now, text, 0x80000);
            } else {
                pipes::ComposeEvent(scratch, *event, 0x100000);
            }
            sendAll(scratch);
        });
        if (kind == kLog) {
            os::SYSTEMTIME now;
            os::GetLocalTime(&now);
            pipes::ComposeLog(scratch, now, "END", 0x80000);
        } else {
            PIPE_EVENT_RECORD end = {};
            end.et = kEndMarker;
            pipes::ComposeEvent(scratch, end, 0x100000);
        }
        sendAll(scratch);
        _exit(0);
    }
    close(pair[1]);
    Tally tally;
    tally.mode = mode;
    tally.latencies.reserve(kLatencySamples);
    std::thread reader(SocketReader, pair[0], kind, &tally);
    const std::int64_t start = NowNs();
    WriteByte(down[1]);
    reader.join();
    waitpid(child, nullptr, 0);
    close(pair[0]);
    close(down[0]);
    close(down[1]);

    Result result;
    result.rate = tally.count.load() / ((tally.lastNs.load() - start) / 1e9);
    Percentiles(tally.latencies, &result);
    return result;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Report(const char* what, const char* unit, const std::vector<double>& ours, const std::vector<double>& socket,
            double scale) {
    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const auto [oMin, oMax] = range(ours);
    const auto [sMin, sMax] = range(socket);
    std::printf("  %-22s ours %9.2f %s (%.2f..%.2f)   socket %9.2f %s (%.2f..%.2f)   ours/socket %.2f\n", what,
                Median(ours) / scale, unit, oMin / scale, oMax / scale, Median(socket) / scale, unit, sMin / scale,
                sMax / scale, Median(ours) / Median(socket));
}

}  // namespace

int main(int argc, char** argv) {
    const int ms = argc > 1 ? std::atoi(argv[1]) : 500;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string only = argc > 3 ? argv[3] : "all";
    int trial = 0;
    for (Kind kind : {kLog, kEvent}) {
        if ((kind == kLog && only == "event") || (kind == kEvent && only == "log")) continue;
        const char* name = kind == kLog ? "log lines" : "events";
        std::vector<double> ourRate, sockRate, ourLost, ourP50, sockP50, ourP99, sockP99;
        for (int rep = 0; rep < repetitions; ++rep) {
            const Result a = RunOurs(kind, kThroughput, ms, trial++);
            const Result b = RunSocket(kind, kThroughput, ms);
            const Result c = RunOurs(kind, kLatency, ms, trial++);
            const Result d = RunSocket(kind, kLatency, ms);
            std::printf("%s rep %d: ours %.2f M/s (lost %.1f%%), socket %.2f M/s; latency ours p50 %.1f p99 %.1f us, "
                        "socket p50 %.1f p99 %.1f us\n",
                        name, rep, a.rate / 1e6, a.lost * 100, b.rate / 1e6, c.p50, c.p99, d.p50, d.p99);
            ourRate.push_back(a.rate);
            ourLost.push_back(a.lost * 100);
            sockRate.push_back(b.rate);
            ourP50.push_back(c.p50);
            ourP99.push_back(c.p99);
            sockP50.push_back(d.p50);
            sockP99.push_back(d.p99);
        }
        std::printf("%s, %d repetitions, median (min..max):\n", name, repetitions);
        Report("records/s", "M/s", ourRate, sockRate, 1e6);
        Report("latency p50", "us", ourP50, sockP50, 1);
        Report("latency p99", "us", ourP99, sockP99, 1);
        std::printf("  ours lost while the ring was full: median %.1f%% (%.1f..%.1f)\n", Median(ourLost),
                    *std::min_element(ourLost.begin(), ourLost.end()), *std::max_element(ourLost.begin(), ourLost.end()));
    }
    return 0;
}
