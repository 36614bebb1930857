// Records per second carried from one process to another, beside the usual
// ways of doing that on Linux:
//   shm        CShmChannel::Write with wait = 0 into a 1 MiB ring (the
//              publisher's size), one record per call; the reader process
//              sleeps on the read event and reads up to a ring per call.
//              Records that find the ring full are lost (cut or dropped);
//              only whole records that arrived are counted as delivered.
//   seqpacket  a Unix-domain SOCK_SEQPACKET socket pair, one blocking send
//              per record, the reader receiving one record per call.
//   pipe       a pipe, one blocking write per record, the reader reading
//              up to 64 KiB per call.
//   memcpy     the same records copied into a 1 MiB buffer in one process
//              (the physical limit).
//   plain      a plain hand-written 1 MiB ring in shared memory: 64-bit
//              totals on cache lines of their own, each end caching the
//              other's total, and a waiter flag so that the writer makes a
//              futex call only when the reader sleeps. Records that do not
//              fit are lost whole. The ceiling for a ring between two
//              processes on this machine, for comparison only.
//   limit      a bare ring on the channel's own 36-byte header
//              (shm/shm_layout.h) without the channel's checks and names:
//              each end caches the other's total and looks at it again only
//              when the ring looks full (writer) or empty (reader); the
//              reader announces in the wake word that it is about to sleep
//              (a new count each time) and sleeps on a futex word of its
//              own; the writer wakes it once per announcement. Records that
//              do not fit are lost whole. The practical limit for the
//              channel's design.
// Records of 64 and 256 bytes. Each trial writes for a fixed time; the
// delivered rate is whole records received / (time of the last byte
// received - time of the first write). The kinds run interleaved (A B C D,
// rotating), repeated; the report gives medians and min..max spreads.
//
// Usage: shm_bench [milliseconds per trial] [repetitions] [kind[,kind...]|all] [writer CPU] [reader CPU]
//   defaults 300, 7, all kinds, unpinned. With SHM_BENCH_TRIALS set in the
//   environment, every trial's rate, loss and bytes per read are printed too. With the two CPUs given, the
//   writing process and every reading process are pinned to them: cross-core
//   figures on a virtual machine depend heavily on which two vCPUs talk. Run it from a normal (not sanitizer)
//   build; pin it with taskset -c 0,1 to see a two-core machine.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/pin_cpu.h"
#include "os/types.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kRing = 0x100000;
constexpr std::size_t kPipeChunk = 64 * 1024;

// -1: no pinning.
int g_readerCpu = -1;

using bench::PinTo;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Reader side (a child process: the benchmark re-executes itself).

// Lines from the parent on standard input, read on a thread of their own.
struct Control {
    std::atomic<std::int64_t> target{-1};  // bytes to receive before reporting
    std::thread listener;
    Control() {
        listener = std::thread([this] {
            char line[64];
            while (std::fgets(line, sizeof line, stdin) != nullptr) target = std::atoll(line);
        });
        listener.detach();
    }
};

void Report(std::int64_t bytes, std::int64_t lastNs, std::int64_t reads) {
    std::printf("%lld %lld %lld\n", static_cast<long long>(bytes), static_cast<long long>(lastNs),
                static_cast<long long>(reads));
    std::fflush(stdout);
}

int ShmReader(const char* name) {
    CShmChannel channel;
    if (channel.Open(name, 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return 2;
    Control control;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(kRing + 1);
    std::int64_t bytes = 0, last = 0, reads = 0;
    for (;;) {
        channel.GetReadEvent().Wait(20);
        for (;;) {
            const std::int32_t n = channel.Read(buffer.data(), kRing);
            if (n <= 0) break;
            ++reads;
            bytes += n;
            last = NowNs();
        }
        const std::int64_t target = control.target;
        if (target >= 0 && bytes >= target) break;
    }
    Report(bytes, last, reads);
    return 0;
}

// The plain ring's shared layout.
struct PlainRing {
    alignas(64) std::atomic<std::uint64_t> head;  // bytes written
    alignas(64) std::atomic<std::uint64_t> tail;  // bytes read
    alignas(64) std::atomic<std::uint32_t> waiting;
    std::atomic<std::uint32_t> wakeups;  // the futex word
};
constexpr std::size_t kPlainData = 256;
static_assert(sizeof(PlainRing) <= kPlainData);

PlainRing* MapPlain(const char* name, bool create) {
    const int fd = shm_open(name, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, kPlainData + kRing) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, kPlainData + kRing, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<PlainRing*>(p);
}

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t value) {
    timespec timeout{0, 20000000};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, value, &timeout, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

int PlainReader(const char* name) {
    PlainRing* ring = MapPlain(name, false);
    if (ring == nullptr) return 2;
    char* data = reinterpret_cast<char*>(ring) + kPlainData;
    Control control;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(kRing);
    std::uint64_t tail = 0;
    std::int64_t bytes = 0, last = 0, reads = 0;
    for (;;) {
        std::uint64_t head = ring->head.load(std::memory_order_acquire);
        if (head == tail) {
            const std::int64_t target = control.target;
            if (target >= 0 && bytes >= target) break;
            const std::uint32_t seen = ring->wakeups.load();
            ring->waiting.store(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (ring->head.load(std::memory_order_acquire) == tail) FutexWait(&ring->wakeups, seen);
            ring->waiting.store(0, std::memory_order_relaxed);
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, kRing));
        const std::size_t at = static_cast<std::size_t>(tail % kRing);
        const std::size_t first = std::min(n, static_cast<std::size_t>(kRing) - at);
        std::memcpy(buffer.data(), data + at, first);
        std::memcpy(buffer.data() + first, data, n - first);
        tail += n;
        ring->tail.store(tail, std::memory_order_release);
        ++reads;
        bytes += static_cast<std::int64_t>(n);
        last = NowNs();
    }
    Report(bytes, last, reads);
    return 0;
}

// The limit ring's mapping: the channel's header, the ring, and the futex
// word the reader sleeps on in a line of its own after them.
constexpr std::size_t kLimitFutexAt = (shm::kShmHeaderSize + kRing + 64 + 63) / 64 * 64;
constexpr std::size_t kLimitBytes = kLimitFutexAt + 64;

struct LimitRing {
    shm::ShmChannelHeader* header;
    char* data;
    std::atomic<std::uint32_t>* wakes;
};

LimitRing MapLimit(const char* name, bool create) {
    LimitRing ring{nullptr, nullptr, nullptr};
    const int fd = shm_open(name, O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return ring;
    if (create && ftruncate(fd, kLimitBytes) != 0) {
        close(fd);
        return ring;
    }
    void* p = mmap(nullptr, kLimitBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ring;
    char* base = static_cast<char*>(p);
    ring.header = reinterpret_cast<shm::ShmChannelHeader*>(base);
    ring.data = base + shm::kShmHeaderSize;
    ring.wakes = reinterpret_cast<std::atomic<std::uint32_t>*>(base + kLimitFutexAt);
    return ring;
}

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

int LimitReader(const char* name) {
    LimitRing ring = MapLimit(name, false);
    if (ring.header == nullptr) return 2;
    shm::ShmChannelHeader& h = *ring.header;
    Control control;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(kRing);
    std::uint32_t read = 0, readPos = 0, written = 0, announced = 0;
    std::int64_t bytes = 0, last = 0, reads = 0;
    for (;;) {
        if (written == read) written = Word(h.writtenTotal).load(std::memory_order_acquire);
        if (written == read) {
            const std::int64_t target = control.target;
            if (target >= 0 && bytes >= target) break;
            const std::uint32_t seen = ring.wakes->load();
            announced = shm::kShmReaderAsleepTag | ((announced + 1) & ~shm::kShmReaderAsleepMask);
            Word(h.readerWake).store(announced, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            written = Word(h.writtenTotal).load(std::memory_order_acquire);
            if (written == read) FutexWait(ring.wakes, seen);
            continue;
        }
        const std::uint32_t n = written - read;
        const std::uint32_t first = std::min<std::uint32_t>(n, kRing - readPos);
        std::memcpy(buffer.data(), ring.data + readPos, first);
        std::memcpy(buffer.data() + first, ring.data, n - first);
        read += n;
        readPos = (readPos + n) % kRing;
        Word(h.readTotal).store(read, std::memory_order_release);
        Word(h.readPos).store(readPos, std::memory_order_release);
        ++reads;
        bytes += n;
        last = NowNs();
    }
    Report(bytes, last, reads);
    return 0;
}

int FdReader(int fd, std::size_t chunk) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(chunk);
    std::int64_t bytes = 0, last = 0, reads = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        ++reads;
        bytes += n;
        last = NowNs();
    }
    Report(bytes, last, reads);
    return 0;
}

// ---------------------------------------------------------------------------
// Writer side.

struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;   // to the child's stdin
    FILE* out = nullptr;  // from the child's stdout
};

// Starts this program again as a reader; `keepFd` stays open in the child.
Child SpawnReader(std::vector<std::string> args, int keepFd) {
    args.push_back(std::to_string(g_readerCpu));
    int in[2], out[2];
    Child child;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        std::vector<char*> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.in = fdopen(in[1], "w");
    child.out = fdopen(out[0], "r");
    return child;
}

bool ExpectReady(Child& child) {
    char line[64];
    return child.out != nullptr && std::fgets(line, sizeof line, child.out) != nullptr &&
           std::strncmp(line, "ready", 5) == 0;
}

bool FinishChild(Child& child, std::int64_t* bytes, std::int64_t* lastNs, std::int64_t* reads) {
    long long b = 0, l = 0, r = 0;
    bool ok = std::fscanf(child.out, "%lld %lld %lld", &b, &l, &r) == 3;
    std::fclose(child.in);
    std::fclose(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    *bytes = b;
    *lastNs = l;
    *reads = r;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Result {
    double recordsPerSecond = 0;  // delivered
    double megabytesPerSecond = 0;
    std::int64_t delivered = 0;
    std::int64_t lost = 0;
    double bytesPerRead = 0;
    bool ok = false;
};

Result Finish(std::int64_t delivered, std::int64_t lost, std::int64_t startNs, std::int64_t lastNs,
              std::size_t size) {
    Result r;
    const double seconds = (lastNs - startNs) / 1e9;
    r.delivered = delivered;
    r.lost = lost;
    r.ok = seconds > 0;
    if (r.ok) {
        r.recordsPerSecond = delivered / seconds;
        r.megabytesPerSecond = delivered * static_cast<double>(size) / seconds / 1e6;
    }
    return r;
}

Result RunShm(std::size_t size, int ms, int trial) {
    Result failed;
    const std::string name = "vlbench" + std::to_string(getpid()) + "_" + std::to_string(trial);
    CShmChannel channel;
    if (channel.Open(name.c_str(), kRing, os::GENERIC_WRITE, shm::kOpenCreate) != 1) return failed;
    Child child = SpawnReader({"--shm-reader", name}, -1);
    if (!ExpectReady(child)) return failed;
    std::vector<char> record(size, 'r');
    std::int64_t whole = 0, lost = 0, stored = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
    const std::int32_t length = static_cast<std::int32_t>(size);
    for (int i = 0;; ++i) {
        // The clock is read every 64 records so that it stays off the profile.
        if ((i & 63) == 0 && NowNs() >= end) break;
        const std::int32_t n = channel.Write(record.data(), length, 0);
        stored += n;
        if (n == length)
            ++whole;
        else
            ++lost;
    }
    std::fprintf(child.in, "%lld\n", static_cast<long long>(stored));
    std::fflush(child.in);
    std::int64_t bytes = 0, last = 0, reads = 0;
    if (!FinishChild(child, &bytes, &last, &reads) || bytes != stored) return failed;
    Result r = Finish(whole, lost, start, last, size);
    r.bytesPerRead = static_cast<double>(bytes) / std::max<std::int64_t>(1, reads);
    return r;
}

Result RunFd(bool socket, std::size_t size, int ms) {
    Result failed;
    int fds[2];
    if (socket) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return failed;
    } else {
        if (pipe2(fds, O_CLOEXEC) != 0) return failed;
    }
    // Reader end: fds[0] for the pipe (its read end), either for the socket.
    const int readFd = fds[0], writeFd = fds[1];
    const std::size_t chunk = socket ? size : kPipeChunk;
    Child child = SpawnReader({"--fd-reader", std::to_string(readFd), std::to_string(chunk)}, readFd);
    close(readFd);
    if (!ExpectReady(child)) {
        close(writeFd);
        return failed;
    }
    std::vector<char> record(size, 'r');
    std::int64_t sent = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
    for (int i = 0;; ++i) {
        if ((i & 63) == 0 && NowNs() >= end) break;
        const ssize_t n =
            socket ? send(writeFd, record.data(), size, 0) : write(writeFd, record.data(), size);
        if (n != static_cast<ssize_t>(size)) break;
        ++sent;
    }
    close(writeFd);
    std::int64_t bytes = 0, last = 0, reads = 0;
    if (!FinishChild(child, &bytes, &last, &reads) || bytes != sent * static_cast<std::int64_t>(size))
        return failed;
    return Finish(sent, 0, start, last, size);
}

Result RunPlain(std::size_t size, int ms, int trial) {
    Result failed;
    const std::string name = "/vlbench_plain" + std::to_string(getpid()) + "_" + std::to_string(trial);
    PlainRing* ring = MapPlain(name.c_str(), true);
    if (ring == nullptr) return failed;
    char* data = reinterpret_cast<char*>(ring) + kPlainData;
    Child child = SpawnReader({"--plain-reader", name}, -1);
    const bool ready = ExpectReady(child);
    shm_unlink(name.c_str());
    if (!ready) return failed;
    std::vector<char> record(size, 'r');
    std::uint64_t head = 0, cachedTail = 0;
    std::int64_t whole = 0, lost = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
    for (int i = 0;; ++i) {
        if ((i & 63) == 0 && NowNs() >= end) break;
        if (kRing - (head - cachedTail) < size) {
            cachedTail = ring->tail.load(std::memory_order_acquire);
            if (kRing - (head - cachedTail) < size) {
                ++lost;
                continue;
            }
        }
        const std::size_t at = static_cast<std::size_t>(head % kRing);
        const std::size_t first = std::min(size, static_cast<std::size_t>(kRing) - at);
        std::memcpy(data + at, record.data(), first);
        std::memcpy(data, record.data() + first, size - first);
        head += size;
        ring->head.store(head, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ring->waiting.load(std::memory_order_relaxed) != 0) {
            ring->wakeups.fetch_add(1);
            FutexWake(&ring->wakeups);
        }
        ++whole;
    }
    std::fprintf(child.in, "%llu\n", static_cast<unsigned long long>(head));
    std::fflush(child.in);
    // A reader asleep in its last wait sees the target at its next look.
    ring->wakeups.fetch_add(1);
    FutexWake(&ring->wakeups);
    std::int64_t bytes = 0, last = 0, reads = 0;
    const bool ok = FinishChild(child, &bytes, &last, &reads);
    munmap(ring, kPlainData + kRing);
    if (!ok || bytes != static_cast<std::int64_t>(head)) return failed;
    Result r = Finish(whole, lost, start, last, size);
    r.bytesPerRead = static_cast<double>(bytes) / std::max<std::int64_t>(1, reads);
    return r;
}

Result RunLimit(std::size_t size, int ms, int trial) {
    Result failed;
    const std::string name = "/vlbench_limit" + std::to_string(getpid()) + "_" + std::to_string(trial);
    LimitRing ring = MapLimit(name.c_str(), true);
    if (ring.header == nullptr) return failed;
    shm::ShmChannelHeader& h = *ring.header;
    Word(h.capacity).store(kRing);
    Word(h.totalSize).store(kRing + shm::kShmHeaderSize);
    Child child = SpawnReader({"--limit-reader", name}, -1);
    const bool ready = ExpectReady(child);
    shm_unlink(name.c_str());
    if (!ready) return failed;
    std::vector<char> record(size, 'r');
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    std::uint32_t written = 0, writePos = 0, read = 0, wokenFor = 0;
    std::int64_t whole = 0, lost = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
    for (int i = 0;; ++i) {
        if ((i & 63) == 0 && NowNs() >= end) break;
        if (kRing - (written - read) < length) {
            read = Word(h.readTotal).load(std::memory_order_acquire);
            if (kRing - (written - read) < length) {
                ++lost;
                continue;
            }
        }
        const std::uint32_t first = std::min<std::uint32_t>(length, kRing - writePos);
        std::memcpy(ring.data + writePos, record.data(), first);
        std::memcpy(ring.data, record.data() + first, length - first);
        written += length;
        writePos = (writePos + length) % kRing;
        Word(h.writtenTotal).store(written, std::memory_order_release);
        Word(h.writePos).store(writePos, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const std::uint32_t wake = Word(h.readerWake).load(std::memory_order_relaxed);
        if (wake != wokenFor) {
            wokenFor = wake;
            ring.wakes->fetch_add(1);
            FutexWake(ring.wakes);
        }
        ++whole;
    }
    std::fprintf(child.in, "%llu\n", static_cast<unsigned long long>(whole) * length);
    std::fflush(child.in);
    ring.wakes->fetch_add(1);
    FutexWake(ring.wakes);
    std::int64_t bytes = 0, last = 0, reads = 0;
    const bool ok = FinishChild(child, &bytes, &last, &reads);
    munmap(ring.header, kLimitBytes);
    if (!ok || bytes != whole * static_cast<std::int64_t>(length)) return failed;
    Result r = Finish(whole, lost, start, last, size);
    r.bytesPerRead = static_cast<double>(bytes) / std::max<std::int64_t>(1, reads);
    return r;
}

Result RunMemcpy(std::size_t size, int ms) {
    std::vector<char> ring(kRing);
    std::vector<char> record(size, 'r');
    std::int64_t copied = 0;
    std::size_t at = 0;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(ms) * 1000000;
    for (int i = 0;; ++i) {
        if ((i & 63) == 0 && NowNs() >= end) break;
        if (at + size > ring.size()) at = 0;
        std::memcpy(ring.data() + at, record.data(), size);
        // Keep the copy from being optimised away.
        asm volatile("" : : "r"(ring.data()) : "memory");
        at += size;
        ++copied;
    }
    return Finish(copied, 0, start, NowNs(), size);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--shm-reader") == 0) {
        PinTo(std::atoi(argv[3]));
        return ShmReader(argv[2]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--plain-reader") == 0) {
        PinTo(std::atoi(argv[3]));
        return PlainReader(argv[2]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--limit-reader") == 0) {
        PinTo(std::atoi(argv[3]));
        return LimitReader(argv[2]);
    }
    if (argc >= 5 && std::strcmp(argv[1], "--fd-reader") == 0) {
        PinTo(std::atoi(argv[4]));
        return FdReader(std::atoi(argv[2]), static_cast<std::size_t>(std::atol(argv[3])));
    }

    const int ms = argc > 1 ? std::atoi(argv[1]) : 300;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    // A comma-separated list of kinds, or all.
    const std::string only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? "," + std::string(argv[3]) + "," : "";
    if (argc > 5) {
        PinTo(std::atoi(argv[4]));
        g_readerCpu = std::atoi(argv[5]);
    }
    // Every trial's own figures as well, to tell a ring's modes apart.
    const bool verbose = std::getenv("SHM_BENCH_TRIALS") != nullptr;
    const char* kinds[] = {"shm", "seqpacket", "pipe", "memcpy", "plain", "limit"};
    constexpr int kKinds = 6;
    const std::size_t sizes[] = {64, 256};

    for (std::size_t size : sizes) {
        std::vector<double> rps[kKinds], mbs[kKinds];
        std::vector<double> lostShare, bytesPerRead[kKinds];
        std::int64_t lostTotal = 0, deliveredTotal = 0;
        int trial = 0;
        for (int rep = 0; rep < repetitions; ++rep) {
            for (int k = 0; k < kKinds; ++k) {
                const int kind = (k + rep) % kKinds;  // rotate the order
                if (!only.empty() && only.find("," + std::string(kinds[kind]) + ",") == std::string::npos)
                    continue;
                Result r;
                switch (kind) {
                    case 0:
                        r = RunShm(size, ms, trial++);
                        break;
                    case 1:
                        r = RunFd(true, size, ms);
                        break;
                    case 2:
                        r = RunFd(false, size, ms);
                        break;
                    case 3:
                        r = RunMemcpy(size, ms);
                        break;
                    case 4:
                        r = RunPlain(size, ms, trial++);
                        break;
                    default:
                        r = RunLimit(size, ms, trial++);
                        break;
                }
                if (!r.ok) {
                    std::fprintf(stderr, "%s trial failed\n", kinds[kind]);
                    return 1;
                }
                if (verbose)
                    std::printf("    %-9s %6.2f M/s  lost %5.2f%%  %6.0f bytes per read\n", kinds[kind],
                                r.recordsPerSecond / 1e6,
                                100.0 * r.lost / std::max<std::int64_t>(1, r.lost + r.delivered), r.bytesPerRead);
                rps[kind].push_back(r.recordsPerSecond);
                mbs[kind].push_back(r.megabytesPerSecond);
                bytesPerRead[kind].push_back(r.bytesPerRead);
                if (kind == 0) {
                    lostTotal += r.lost;
                    deliveredTotal += r.delivered;
                    lostShare.push_back(100.0 * r.lost / std::max<std::int64_t>(1, r.lost + r.delivered));
                }
            }
        }
        std::printf("%zu-byte records, %d x %d ms, delivered records/s and MB/s: median (min..max)\n", size,
                    repetitions, ms);
        for (int k = 0; k < kKinds; ++k) {
            if (rps[k].empty()) continue;
            const auto [rmin, rmax] = std::minmax_element(rps[k].begin(), rps[k].end());
            const auto [mmin, mmax] = std::minmax_element(mbs[k].begin(), mbs[k].end());
            std::printf("  %-10s %8.2f M/s (%.2f..%.2f)  %8.1f MB/s (%.1f..%.1f)\n", kinds[k],
                        Median(rps[k]) / 1e6, *rmin / 1e6, *rmax / 1e6, Median(mbs[k]), *mmin, *mmax);
        }
        if (!lostShare.empty()) {
            const auto [lmin, lmax] = std::minmax_element(lostShare.begin(), lostShare.end());
            std::printf("  shm lost: %lld of %lld records written (median %.2f%%, %.2f..%.2f%%)\n",
                        static_cast<long long>(lostTotal), static_cast<long long>(lostTotal + deliveredTotal),
                        Median(lostShare), *lmin, *lmax);
        }
        // How much each wake-up of the reader took: a ring whose reader keeps
        // pace record by record pays the shared lines' round trip per record.
        std::printf("  bytes per non-empty read, median (min..max):");
        for (int k : {0, 4, 5}) {
            if (bytesPerRead[k].empty()) continue;
            const auto [bmin, bmax] = std::minmax_element(bytesPerRead[k].begin(), bytesPerRead[k].end());
            std::printf("  %s %.0f (%.0f..%.0f)", kinds[k], Median(bytesPerRead[k]), *bmin, *bmax);
        }
        std::printf("\n");
        // Ratios taken within each repetition, where the two ran side by side.
        std::vector<double> vsSocket, vsPipe;
        for (std::size_t i = 0; i < rps[0].size() && i < rps[1].size() && i < rps[2].size(); ++i) {
            vsSocket.push_back(rps[0][i] / rps[1][i]);
            vsPipe.push_back(rps[0][i] / rps[2][i]);
        }
        if (!vsSocket.empty() && !rps[3].empty()) {
            const auto [smin, smax] = std::minmax_element(vsSocket.begin(), vsSocket.end());
            const auto [pmin, pmax] = std::minmax_element(vsPipe.begin(), vsPipe.end());
            std::printf(
                "  shm / seqpacket: %.1fx (%.1f..%.1f)   shm / pipe: %.1fx (%.1f..%.1f)   shm / memcpy: %.3f\n",
                Median(vsSocket), *smin, *smax, Median(vsPipe), *pmin, *pmax, Median(rps[0]) / Median(rps[3]));
        }
        std::vector<double> plainVsSocket;
        for (std::size_t i = 0; i < rps[4].size() && i < rps[1].size(); ++i)
            plainVsSocket.push_back(rps[4][i] / rps[1][i]);
        if (!plainVsSocket.empty()) {
            const auto [qmin, qmax] = std::minmax_element(plainVsSocket.begin(), plainVsSocket.end());
            std::printf("  plain / seqpacket: %.1fx (%.1f..%.1f)\n", Median(plainVsSocket), *qmin, *qmax);
        }
        // The channel against the two bare rings, repetition by repetition.
        for (int other : {4, 5}) {
            std::vector<double> ratio;
            for (std::size_t i = 0; i < rps[0].size() && i < rps[other].size(); ++i)
                ratio.push_back(rps[0][i] / rps[other][i]);
            if (ratio.empty()) continue;
            const auto [qmin, qmax] = std::minmax_element(ratio.begin(), ratio.end());
            std::printf("  shm / %s: %.2fx (%.2f..%.2f)\n", kinds[other], Median(ratio), *qmin, *qmax);
        }
    }
    return 0;
}
