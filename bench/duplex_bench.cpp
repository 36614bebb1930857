// Request/reply round trips between two processes, through a duplex link
// and, side by side in the same run, through a Unix-domain socket:
//   duplex     the client's CDuplexLink::Write (which waits for the reply);
//              the server's callback, on its reader thread, Reads the
//              request and SetReplys its length; Write returns. The reply
//              value is checked after each trip (a trip whose reply did not
//              come within the 1000 ms wait counts as lost).
//   socket     a SOCK_SEQPACKET socket pair: the client sends the request
//              and blocks in recv; a server thread receives it and sends a
//              4-byte reply holding its length.
// Each trial makes N round trips and takes p50 and p99 of their latencies;
// the kinds alternate (duplex, socket, duplex, ...), repeated; the report
// gives the median over trials and the min..max spread, then each pair of
// trials (a duplex trial and the socket trial right after it) with the
// duplex figures as a share of the socket's.
//
// Usage: duplex_bench [round trips per trial] [repetitions] [request bytes] [client CPU] [server CPU]
//   defaults 20000, 7, 64, unpinned. Run it from a normal (not sanitizer)
//   build; with the two CPUs given both processes are pinned (or run it
//   under taskset -c 0,1 to see a two-core machine).
#include <sched.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/pin_cpu.h"
#include "shm/duplex_link.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kCapacity = 64 * 1024;

using bench::PinTo;

// ---------------------------------------------------------------------------
// Server side (a child process: the benchmark re-executes itself).

struct Server {
    CDuplexLink link;
    std::vector<char> buffer = std::vector<char>(kCapacity + 1);

    static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
        if (code != kDuplexDataWaiting) return 0;
        auto* self = reinterpret_cast<Server*>(user);
        const std::int32_t n = self->link.Read(self->buffer.data(), kCapacity);
        if (n > 0) self->link.GetReadEnd().SetReply(n);
        return 0;
    }
};

void SocketServer(int fd) {
    std::vector<char> buffer(kCapacity);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        const std::int32_t reply = static_cast<std::int32_t>(n);
        if (send(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) return;
    }
}

int RunServer(const char* name, int fd, int cpu) {
    PinTo(cpu);
    static Server server;
    server.link.SetCallback(&Server::Callback, reinterpret_cast<std::intptr_t>(&server));
    if (server.link.OpenServer(name, kCapacity) != 1) return 2;
    std::thread(SocketServer, fd).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    // The parent closes our standard input when it is done.
    char c;
    while (read(0, &c, 1) > 0) {
    }
    server.link.Close();
    return 0;
}

// ---------------------------------------------------------------------------
// Client side.

struct Figures {
    double p50us;
    double p99us;
    long lost;
};

Figures Summarise(std::vector<std::int64_t>& ns, long lost) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))] / 1000.0; };
    return Figures{at(0.50), at(0.99), lost};
}

Figures DuplexTrial(CDuplexLink& link, const std::vector<char>& request, int trips) {
    std::vector<std::int64_t> ns(static_cast<std::size_t>(trips));
    long lost = 0;
    const std::int32_t length = static_cast<std::int32_t>(request.size());
    for (int i = 0; i < trips; ++i) {
        const auto start = Clock::now();
        const std::int32_t r = link.Write(request.data(), length);
        const auto end = Clock::now();
        ns[static_cast<std::size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        if (r != 1 || link.GetWriteEnd().GetStatus() != length) ++lost;
    }
    return Summarise(ns, lost);
}

Figures SocketTrial(int fd, const std::vector<char>& request, int trips) {
    std::vector<std::int64_t> ns(static_cast<std::size_t>(trips));
    long lost = 0;
    for (int i = 0; i < trips; ++i) {
        std::int32_t reply = 0;
        const auto start = Clock::now();
        const bool ok = send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
                        recv(fd, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply);
        const auto end = Clock::now();
        ns[static_cast<std::size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        if (!ok || reply != static_cast<std::int32_t>(request.size())) ++lost;
    }
    return Summarise(ns, lost);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Report(const char* kind, const std::vector<Figures>& trials) {
    std::vector<double> p50, p99;
    long lost = 0;
    for (const Figures& f : trials) {
        p50.push_back(f.p50us);
        p99.push_back(f.p99us);
        lost += f.lost;
    }
    std::printf("%-8s p50 %7.2f us (%.2f..%.2f)   p99 %7.2f us (%.2f..%.2f)   lost %ld\n", kind, Median(p50),
                *std::min_element(p50.begin(), p50.end()), *std::max_element(p50.begin(), p50.end()), Median(p99),
                *std::min_element(p99.begin(), p99.end()), *std::max_element(p99.begin(), p99.end()), lost);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--server") == 0)
        return RunServer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

    const int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
    const int bytes = argc > 3 ? std::atoi(argv[3]) : 64;
    const int clientCpu = argc > 4 ? std::atoi(argv[4]) : -1;
    const int serverCpu = argc > 5 ? std::atoi(argv[5]) : -1;
    if (trips < 1 || repetitions < 1 || bytes < 1 || bytes > kCapacity) {
        std::fprintf(stderr, "usage: %s [trips] [repetitions] [bytes 1..%d] [client CPU] [server CPU]\n", argv[0],
                     kCapacity);
        return 1;
    }
    PinTo(clientCpu);

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) return 1;
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
    const std::string name = "vl_duplex_bench_" + std::to_string(getpid());
    const pid_t child = fork();
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        close(sockets[0]);
        const std::string fd = std::to_string(sockets[1]);
        const std::string cpu = std::to_string(serverCpu);
        execl("/proc/self/exe", argv[0], "--server", name.c_str(), fd.c_str(), cpu.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    close(sockets[1]);
    char ready[16] = {};
    if (read(fromChild[0], ready, sizeof ready - 1) <= 0 || std::strncmp(ready, "ready", 5) != 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }

    CDuplexLink link;
    if (link.OpenClient(name.c_str(), kCapacity) != 1) {
        std::fprintf(stderr, "could not open the client side\n");
        return 1;
    }
    std::vector<char> request(static_cast<std::size_t>(bytes), 'r');
    // Warm both paths up before measuring.
    DuplexTrial(link, request, std::min(trips, 2000));
    SocketTrial(sockets[0], request, std::min(trips, 2000));

    std::vector<Figures> duplex, socket;
    for (int r = 0; r < repetitions; ++r) {
        duplex.push_back(DuplexTrial(link, request, trips));
        socket.push_back(SocketTrial(sockets[0], request, trips));
    }
    std::printf("round trip of a %d-byte request and its reply, %d trips per trial, %d trials each, interleaved\n",
                bytes, trips, repetitions);
    Report("duplex", duplex);
    Report("socket", socket);
    for (int r = 0; r < repetitions; ++r) {
        const Figures& d = duplex[static_cast<std::size_t>(r)];
        const Figures& k = socket[static_cast<std::size_t>(r)];
        std::printf("trial %-2d p50 %6.2f / %6.2f us = %.2fx   p99 %6.2f / %6.2f us = %.2fx\n", r + 1, d.p50us,
                    k.p50us, d.p50us / k.p50us, d.p99us, k.p99us, d.p99us / k.p99us);
    }

    link.Close();
    close(toChild[1]);
    close(sockets[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
