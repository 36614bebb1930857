// The parts of the child-process helper that are the same on every
// platform: the registry of entry points, reading expected lines, unique
// names. child.cpp (POSIX) and win32/child.cpp start and watch the children.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <utility>

#include "tests/support/child.h"
#include "tests/support/child_platform.h"

namespace support {

namespace {

// A function-local static exists from the first call on, so registrars may use it before main
// whatever order their source files are initialised in.
std::map<std::string, ChildMain>& Registry() {
    static std::map<std::string, ChildMain> registry;
    return registry;
}

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A const object at namespace scope is normally private to its file; the extern declaration in
// child_platform.h makes this one visible to the platform part.
const char kChildFlag[] = "--vl-child=";

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Registry()[name] = main; }

int RunChildIfAsked(int argc, char** argv) {
    // -1 tells main to run the tests. The comparison leaves out the terminating zero, so any name
    // may follow the prefix.
    if (argc < 2 || std::strncmp(argv[1], kChildFlag, sizeof kChildFlag - 1) != 0) return -1;
    std::string name = argv[1] + sizeof kChildFlag - 1;
    auto it = Registry().find(name);
    if (it == Registry().end()) {
        std::fprintf(stderr, "unknown child entry point %s\n", name.c_str());
        return 127;
    }
    // Entry points get only what follows the flag: for "bin --vl-child=x a b", args is {"a", "b"}.
    std::vector<std::string> args(argv + 2, argv + argc);
    return it->second(args);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The move constructor relies on this too: it starts from the default members, so the swap leaves
// `other` with no child and -1 descriptors.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        std::swap(m_pid, other.m_pid);
        std::swap(m_in, other.m_in);
        std::swap(m_out, other.m_out);
        std::swap(m_buffer, other.m_buffer);
        std::swap(m_status, other.m_status);
    }
    return *this;
}

bool Child::Expect(const std::string& expected, int timeoutMs) {
    // Each ReadLine gets only the time still left, so 10000 ms is the limit for the whole search,
    // not for each line.
    long long deadline = NowMs() + timeoutMs;
    std::string line;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        if (!ReadLine(&line, static_cast<int>(left))) return false;
        if (line == expected) return true;
    }
}

std::string UniqueName(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    // Drawn once per process. The pid and salt separate processes, and the atomic counter
    // separates calls, including those from several threads.
    static const unsigned salt = [] {
        std::random_device rd;
        return rd();
    }();
    char buf[64];
    std::snprintf(buf, sizeof buf, "vlt%dx%08x_", CurrentProcessId(), salt);
    return buf + tag + "_" + std::to_string(counter++);
}

}  // namespace support
