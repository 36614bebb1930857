// Open-or-create races between real processes: pairs of child processes
// that open the same fresh name at the same moment, round after round. The
// two ends of a pair meet at barriers kept in a small mapping of the test's
// own, so that both calls start within microseconds of each other.
#ifndef VL_TESTS_SHM_OPEN_RACE_H_
#define VL_TESTS_SHM_OPEN_RACE_H_

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/shm/mapping_view.h"
#include "tests/support/child.h"

namespace shmtest {

// One end of a racing pair, inside a child. Arguments (as RunOpenRace
// passes them): sync mapping name, name prefix, pair, role (0 or 1), rounds.
class OpenRaceEnd {
public:
    explicit OpenRaceEnd(const std::vector<std::string>& args)
        : m_prefix(args.at(1)),
          m_pair(std::stoi(args.at(2))),
          m_role(std::stoi(args.at(3))),
          m_rounds(std::stoi(args.at(4))) {
        m_ok = m_sync.Open(args.at(0));
    }
    bool ok() const { return m_ok; }
    int role() const { return m_role; }
    int rounds() const { return m_rounds; }
    std::string Name(int round) const {
        return m_prefix + "_" + std::to_string(m_pair) + "_" + std::to_string(round);
    }

    // Waits until the other end reached the same barrier; false when it did
    // not come within 10 s.
    bool Meet() {
        const std::uint32_t mine = ++m_meetings;
        Word(m_role).store(mine, std::memory_order_release);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int look = 1; Word(1 - m_role).load(std::memory_order_acquire) < mine; ++look) {
            sched_yield();
            if (look % 1024 == 0 && std::chrono::steady_clock::now() > until) return false;
        }
        return true;
    }
    // A word for the other end, read by it after the next Meet.
    void Tell(std::uint32_t value) { Word(2 + m_role).store(value, std::memory_order_relaxed); }
    std::uint32_t Heard() { return Word(3 - m_role).load(std::memory_order_relaxed); }

    // After this end's Open (its result and created flag): tells the other
    // end, meets it, and says whether both opened with exactly one creator
    // (1) or not (0); -1 when the other end was lost.
    int PairedUp(std::int32_t result, std::int32_t created) {
        Tell(result == 1 ? 1 + static_cast<std::uint32_t>(created) : 0);
        if (!Meet()) return -1;
        return result == 1 && Heard() != 0 && static_cast<std::uint32_t>(created) + Heard() - 1 == 1 ? 1 : 0;
    }

    // The child's whole run: the ends meet, then `round(name)` opens and
    // checks one pair and says 1 (good), 0 (a failure) or -1 (the other end
    // was lost), round after round; then "failures N" is said. Returns the
    // child's exit code.
    template <class Round>
    int Run(Round round) {
        if (!m_ok) return 2;
        int failures = 0;
        for (int r = 0; r < m_rounds; ++r) {
            if (!Meet()) return 3;
            const int good = round(Name(r));
            if (good < 0) return 3;
            if (good == 0) ++failures;
        }
        support::Say("failures " + std::to_string(failures));
        return 0;
    }

private:
    std::atomic_ref<std::uint32_t> Word(int index) {
        return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(m_sync.view())[m_pair * 4 + index]);
    }
    MappingView m_sync;
    std::string m_prefix;
    int m_pair, m_role, m_rounds;
    std::uint32_t m_meetings = 0;
    bool m_ok = false;
};

// Runs `pairs` pairs of the child `childName` for `rounds` rounds each; every
// child must end by saying "failures 0".
inline void RunOpenRace(const std::string& childName, int pairs, int rounds) {
    const std::string syncName = support::UniqueName("race_sync");
    MappingView sync;
    ASSERT_TRUE(sync.Create(syncName, 4096));
    const std::string prefix = support::UniqueName("race");
    std::vector<support::Child> children(static_cast<std::size_t>(2 * pairs));
    for (int i = 0; i < 2 * pairs; ++i) {
        ASSERT_TRUE(children[static_cast<std::size_t>(i)].Spawn(
            childName, {syncName, prefix, std::to_string(i / 2), std::to_string(i % 2), std::to_string(rounds)}));
    }
    for (int i = 0; i < 2 * pairs; ++i) {
        support::Child& child = children[static_cast<std::size_t>(i)];
        std::string line;
        EXPECT_TRUE(child.ReadLine(&line, 30000)) << "end " << i;
        EXPECT_EQ(line, "failures 0") << "end " << i << " of " << rounds << " rounds";
        EXPECT_EQ(child.Wait(), 0) << "end " << i;
    }
}

}  // namespace shmtest

#endif  // VL_TESTS_SHM_OPEN_RACE_H_
