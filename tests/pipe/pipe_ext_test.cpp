// The monitors' calls of pipe/pipe_ext.h against real channel sets: the
// name budget is exact (the longest name works in both namespaces, one
// byte more does not), the listing finds what another process publishes
// and who holds it, and the polled channels are reported.
#include "pipe/pipe_ext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

constexpr int kRecordBits = PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA;

// A publisher process: args NAME BITS GLOBAL. Says "ready" once created
// and holds the set until its standard input has a line.
VL_CHILD(ext_publisher) {
    const int handle = PIPES_Create(args[0].c_str(), std::stoi(args[1]), std::stoi(args[2]));
    if (handle <= 0) return 1;
    support::Say("ready");
    std::string line;
    support::Hear(&line);
    PIPES_Destroy(handle);
    return 0;
}

struct Publisher {
    Publisher(const std::string& name, int bits, int global) {
        started = child.Spawn("ext_publisher", {name, std::to_string(bits), std::to_string(global)}) &&
                  child.Expect("ready");
    }
    ~Publisher() { Quit(); }
    void Quit() {
        if (quit) return;
        quit = true;
        child.WriteLine("quit");
        EXPECT_EQ(child.Wait(), 0);
    }
    support::Child child;
    bool started = false;
    bool quit = false;
};

// `name` padded with `fill` to `cost` bytes of the budget (a fill byte
// outside A-Z a-z 0-9 . _ - counts three).
std::string Padded(std::string name, std::size_t cost, char fill, std::size_t fillCost) {
    while (name.size() + fillCost <= cost) name.append(1, fill), cost -= fillCost - 1;
    while (name.size() < cost) name.push_back('n');
    return name;
}

struct BudgetCase {
    int global;
    char fill;
    std::size_t fillCost;
};

class NameBudget : public testing::TestWithParam<BudgetCase> {};

// Every channel and read event of a set of the longest name is made and
// found; with one byte more the longest object, a read event, is not.
TEST_P(NameBudget, TheLongestNameWorksAndOneByteMoreDoesNot) {
    const int most = PIPE_GetNameMax();
#if defined(_WIN32)
    EXPECT_EQ(most, 217);
#else
    EXPECT_EQ(most, 215);
#endif
    const BudgetCase c = GetParam();
    const std::string base = support::UniqueName("ext_len");
    for (const std::size_t cost : {static_cast<std::size_t>(most), static_cast<std::size_t>(most) + 1}) {
#if defined(_WIN32)
        // Windows stores every byte as one: past the budget, only a name of
        // plain bytes is longer than the longest object allows.
        if (cost > static_cast<std::size_t>(most) && c.fillCost != 1) continue;
#endif
        const std::string name = Padded(base, cost, c.fill, c.fillCost);
        Publisher pub(name, kRecordBits | PIPE_CMD, c.global);
        ASSERT_TRUE(pub.started);
        const int handle = PIPEC_Open(name.c_str(), kRecordBits | PIPE_CMD);
        if (cost <= static_cast<std::size_t>(most)) {
            EXPECT_GT(handle, 0) << "a name of " << cost << " bytes";
            if (handle > 0) {
                // Every channel has its read event: none is polled.
                EXPECT_EQ(PIPEC_GetPolled(handle), 0);
            }
        } else {
            // The longest object, the event channel's read event, is the
            // first that cannot be made: that channel is polled.
            ASSERT_GT(handle, 0) << "a name of " << cost << " bytes";
            EXPECT_EQ(PIPEC_GetPolled(handle), PIPE_EVENT);
        }
        if (handle > 0) PIPEC_Close(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NameBudget,
                         testing::Values(BudgetCase{0, 'n', 1}, BudgetCase{1, 'n', 1}, BudgetCase{0, '%', 3},
                                         BudgetCase{1, ' ', 3}),
                         [](const testing::TestParamInfo<BudgetCase>& info) {
                             return std::string(info.param.global ? "Global" : "Local") +
                                    (info.param.fillCost == 1 ? "Plain" : "Escaped");
                         });

TEST(PipecGetPolled, InvalidHandlesGiveMinusOne) {
    for (const int handle : {0, 1, 2, 3, -1}) EXPECT_EQ(PIPEC_GetPolled(handle), -1) << handle;
}

#if defined(_WIN32)
TEST(PipeListSets, IsNotOfferedOnWindows) {
    errno = 0;
    EXPECT_EQ(PIPE_ListSets(nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
}
#else
// The entries of `name` among all sets listed.
std::vector<PIPE_SET_INFO> Listed(const std::string& name) {
    std::vector<PIPE_SET_INFO> sets(8);
    int found = PIPE_ListSets(sets.data(), static_cast<int>(sets.size()));
    EXPECT_GE(found, 0) << errno;
    if (found > static_cast<int>(sets.size())) {
        sets.resize(static_cast<std::size_t>(found) + 16);
        found = PIPE_ListSets(sets.data(), static_cast<int>(sets.size()));
    }
    std::vector<PIPE_SET_INFO> mine;
    for (int i = 0; i < found && i < static_cast<int>(sets.size()); ++i) {
        if (name == sets[static_cast<std::size_t>(i)].name) mine.push_back(sets[static_cast<std::size_t>(i)]);
    }
    return mine;
}

// What a test looks at of a listed set.
struct Seen {
    int global;
    int bits;
    int ends;
    bool operator==(const Seen& o) const { return global == o.global && bits == o.bits && ends == o.ends; }
};

void PrintTo(const Seen& s, std::ostream* out) {
    *out << "{global " << s.global << ", bits " << s.bits << ", ends " << s.ends << "}";
}

// The sets of `name` as listed. The kernel's lock table, which gives the
// ends, now and then shows a lock twice or misses one while other
// processes take and drop theirs (the listing counters most of it): a few
// listings are taken until one shows `expected`, and the last is returned.
std::vector<Seen> ListedAs(const std::string& name, const std::vector<Seen>& expected) {
    std::vector<Seen> seen;
    for (int attempt = 0; attempt < 10; ++attempt) {
        seen.clear();
        for (const PIPE_SET_INFO& set : Listed(name)) seen.push_back(Seen{set.global, set.bits, set.ends});
        if (seen == expected) break;
    }
    return seen;
}

// A set of each namespace under one name (two sets), with the channels its
// publisher made, one end each; a subscriber makes two; once both have
// gone, nothing of it is listed.
TEST(PipeListSets, FindsEachSetWithItsChannelsAndEnds) {
    const std::string name = support::UniqueName("ext_list");
    Publisher local(name, PIPE_LOG | PIPE_RATE, 0);
    ASSERT_TRUE(local.started);
    Publisher global(name, kRecordBits | PIPE_CMD, 1);
    ASSERT_TRUE(global.started);
    std::vector<Seen> expected{{0, PIPE_LOG | PIPE_RATE, 1}, {1, kRecordBits | PIPE_CMD, 1}};
    EXPECT_EQ(ListedAs(name, expected), expected);

    // The subscriber opens the local set (local names first).
    const int handle = PIPEC_Open(name.c_str(), PIPE_LOG);
    ASSERT_GT(handle, 0);
    expected = {{0, PIPE_LOG | PIPE_RATE, 2}, {1, kRecordBits | PIPE_CMD, 1}};
    EXPECT_EQ(ListedAs(name, expected), expected);

    // The publisher gone, the subscriber still holds the log channel.
    local.Quit();
    expected = {{0, PIPE_LOG, 1}, {1, kRecordBits | PIPE_CMD, 1}};
    EXPECT_EQ(ListedAs(name, expected), expected);

    PIPEC_Close(handle);
    global.Quit();
    EXPECT_EQ(ListedAs(name, {}), std::vector<Seen>{});
}

// The count comes back whatever room the caller gave, and nothing is
// written beyond it.
TEST(PipeListSets, ReturnsTheCountBeyondTheRoomGiven) {
    const std::string first = support::UniqueName("ext_room");
    const std::string second = support::UniqueName("ext_room");
    Publisher a(first, PIPE_LOG, 0);
    Publisher b(second, PIPE_LOG, 0);
    ASSERT_TRUE(a.started && b.started);
    const int all = PIPE_ListSets(nullptr, 0);
    ASSERT_GE(all, 2);
    PIPE_SET_INFO one[2] = {};
    one[1].name[0] = 'x';
    EXPECT_GE(PIPE_ListSets(one, 1), 2);
    EXPECT_EQ(one[1].name[0], 'x');
    EXPECT_NE(one[0].name[0], '\0');
}
#endif

}  // namespace
