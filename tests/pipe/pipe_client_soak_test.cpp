// A publisher appends log lines as fast as it can while a monitor takes them
// by callback and by polling at once. Every line carries its sequence number
// and a checksum, so a delivered line either checks (whole) or does not (cut
// by a full ring, or glued to the record after a cut); none may arrive
// twice, the monitor must live through it, and its memory must not grow
// with the number of lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_api.h"
#include "tests/pipe/pipe_client_test_util.h"
#include "tests/support/child.h"
#include "tests/support/process_probe.h"

namespace subtest {
namespace {

std::uint32_t Fnv1a(const char* bytes, std::size_t length, std::uint32_t hash = 2166136261u) {
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

// "S<seq> C<checksum of "S<seq> " and the payload, 8 hex digits> <payload>"
void SoakText(std::uint64_t seq, std::string* text) {
    char head[32];
    const int headLength = std::snprintf(head, sizeof head, "S%llu ", static_cast<unsigned long long>(seq));
    std::string payload(8 + (seq * 7919) % 200, ' ');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (seq + k) % 26);
    const std::uint32_t sum = Fnv1a(payload.data(), payload.size(), Fnv1a(head, static_cast<std::size_t>(headLength)));
    char check[16];
    std::snprintf(check, sizeof check, "C%08x ", sum);
    text->assign(head, static_cast<std::size_t>(headLength));
    text->append(check);
    text->append(payload);
}

// The sequence number of a whole line; false for anything that does not
// check.
bool ParseWhole(const std::string& text, std::uint64_t* seq) {
    if (text.size() < 2 || text[0] != 'S') return false;
    std::size_t at = 1;
    std::uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at < 21) n = n * 10 + (text[at++] - '0');
    if (at == 1 || at >= text.size() || text[at] != ' ') return false;
    const std::size_t headLength = at + 1;
    if (text.size() < headLength + 10 || text[headLength] != 'C' || text[headLength + 9] != ' ') return false;
    char* end = nullptr;
    const std::string hex = text.substr(headLength + 1, 8);
    const unsigned long sum = std::strtoul(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 8) return false;
    const std::size_t payloadAt = headLength + 10;
    if (text.size() - payloadAt != 8 + (n * 7919) % 200) return false;
    const std::uint32_t expected =
        Fnv1a(text.data() + payloadAt, text.size() - payloadAt, Fnv1a(text.data(), headLength));
    if (expected != sum) return false;
    *seq = n;
    return true;
}

// How far resident memory may grow from the warm-up to the end. The
// sanitizer keeps freed blocks in a quarantine of up to 256 MiB, which looks
// like growth: it is handed back before each reading, and the bound keeps
// room for what is left of it; its leak check at exit covers that build too.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
constexpr long kGrowthBoundKiB = (256 + 64) * 1024;
#else
constexpr long kGrowthBoundKiB = 64 * 1024;
#endif

long ResidentKiB() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    return support::ResidentKiB();
}

// How long the publisher floods, and how long the monitor warms up first.
// Under wine, where every wake-up is a round trip to wine's server, the
// flood is kept short for the suite's wall time; it still runs the log ring
// over many times.
#if defined(_WIN32)
constexpr int kFloodMs = 3000;
constexpr int kWarmUpMs = 1000;
#else
constexpr int kFloodMs = 10000;
constexpr int kWarmUpMs = 2000;
#endif

class SoakChecker {
public:
    explicit SoakChecker(std::size_t maxSeq) : m_seen(maxSeq / 64 + 1, 0) {}

    static int Callback(intptr_t user, int type, int, void* record) {
        if (type == PIPE_LOG) reinterpret_cast<SoakChecker*>(user)->Check(static_cast<const char*>(record));
        return 0;
    }

    void Check(const char* line) {
        const std::string text = Unstamped(line);
        std::lock_guard<std::mutex> hold(m_lock);
        if (text == "END") {
            m_end = true;
            return;
        }
        std::uint64_t seq = 0;
        if (!ParseWhole(text, &seq)) {
            ++m_cut;
            return;
        }
        if (seq / 64 >= m_seen.size()) {
            ++m_outOfRange;
            return;
        }
        std::uint64_t& word = m_seen[seq / 64];
        const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
        if ((word & bit) != 0) ++m_twice;
        word |= bit;
        ++m_whole;
        if (seq > m_maxSeq) m_maxSeq = seq;
    }

    bool End() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_end;
    }

    std::mutex m_lock;
    std::vector<std::uint64_t> m_seen;
    std::uint64_t m_whole = 0, m_cut = 0, m_twice = 0, m_outOfRange = 0, m_maxSeq = 0;
    bool m_end = false;
};

}  // namespace

int SoakFlood(int handle, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::uint64_t seq = 0;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 64; ++k, ++seq) {
            SoakText(seq, &text);
            PIPES_AppendLog(handle, LOG_TO_PIPE, text.c_str());
        }
    }
    support::Say("sent " + std::to_string(seq));
    for (;;) {
        PIPES_AppendLog(handle, LOG_TO_PIPE, "END");
        if (support::InputWaiting(10)) break;
    }
    return 0;
}

namespace {

TEST(SoakLine, ChecksWholeLinesAndRefusesCutOrGluedOnes) {
    std::string a, b;
    SoakText(41, &a);
    SoakText(42, &b);
    std::uint64_t seq = 0;
    ASSERT_TRUE(ParseWhole(a, &seq));
    EXPECT_EQ(seq, 41u);
    for (std::size_t cut = 0; cut < a.size(); ++cut) EXPECT_FALSE(ParseWhole(a.substr(0, cut), &seq)) << cut;
    EXPECT_FALSE(ParseWhole(a.substr(0, 20) + "[00:00:00 000] " + b, &seq));
    std::string flipped = a;
    flipped.back() ^= 1;
    EXPECT_FALSE(ParseWhole(flipped, &seq));
}

TEST_F(SubscriberTest, SoakAMonitorTakesAFloodByCallbackAndPolling) {
    constexpr std::size_t kMaxSeq = std::size_t{1} << 27;  // far more than the flood can send
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG));
    SoakChecker checker(kMaxSeq);
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG), 1);
    ASSERT_EQ(PIPEC_SetCallback(1, &SoakChecker::Callback, reinterpret_cast<intptr_t>(&checker)), 1);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> polled{0};
    std::thread poller([&] {
        char line[1100];
        while (!stop.load()) {
            if (PIPEC_ReadLog(1, line, sizeof line) > 0) {
                checker.Check(line);
                ++polled;
            } else {
                std::this_thread::yield();
            }
        }
    });

    ASSERT_TRUE(publisher.WriteLine("flood " + std::to_string(kFloodMs)));
    // By then buffers and queues have reached their working size.
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
    const long warm = ResidentKiB();
    std::string sentLine;
    ASSERT_TRUE(publisher.ReadLine(&sentLine, 30000));
    ASSERT_EQ(sentLine.rfind("sent ", 0), 0u) << sentLine;
    const std::uint64_t sent = std::stoull(sentLine.substr(5));
    for (int i = 0; i < 2000 && !checker.End(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long last = ResidentKiB();
    stop = true;
    poller.join();
    EXPECT_TRUE(checker.End()) << "the end marker never came";
    EXPECT_EQ(PIPEC_Close(1), 1);
    EXPECT_TRUE(Quit(publisher));

    std::lock_guard<std::mutex> hold(checker.m_lock);
    std::printf("soak: sent %llu, whole %llu (polled %llu), cut or glued %llu, lost at most %llu; RSS %ld -> %ld KiB\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(checker.m_whole),
                static_cast<unsigned long long>(polled.load()), static_cast<unsigned long long>(checker.m_cut),
                static_cast<unsigned long long>(sent - checker.m_whole),
                warm, last);
    EXPECT_EQ(checker.m_twice, 0u);
    EXPECT_EQ(checker.m_outOfRange, 0u);
    EXPECT_GT(checker.m_whole, 0u);
    EXPECT_LE(checker.m_whole + checker.m_cut, sent);
    EXPECT_LT(checker.m_maxSeq, sent);
    EXPECT_LT(last - warm, kGrowthBoundKiB) << "resident memory grew too much";
}

}  // namespace
}  // namespace subtest
