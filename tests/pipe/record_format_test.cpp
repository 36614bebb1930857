#include "pipe/record_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/pipe/pipe_test_util.h"

namespace {

constexpr std::int32_t kRoomy = 0x100000;

// Takes the bytes by length and not up to a terminator, so a stray zero inside a record shows up
// as a difference. The empty case returns before GetData is asked for a pointer.
std::string Content(const CStringBuf& buffer) {
    if (buffer.GetLength() == 0) return std::string();
    return std::string(buffer.GetData(), static_cast<std::size_t>(buffer.GetLength()));
}

// Only the time of day varies. The date is filled in but must not show up in a record, because the
// log stamp has no date part.
os::SYSTEMTIME At(int hour, int minute, int second, int ms) {
    os::SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 23;
    t.wHour = static_cast<os::WORD>(hour);
    t.wMinute = static_cast<os::WORD>(minute);
    t.wSecond = static_cast<os::WORD>(second);
    t.wMilliseconds = static_cast<os::WORD>(ms);
    return t;
}

TEST(LogRecord, HasTheStampLayoutForEveryFieldValue) {
    // Every value each field can take, against the C library's formatting
    // of the same layout.
    CStringBuf out;
    for (int ms = 0; ms < 1000; ++ms) {
        const int hour = ms % 24, minute = ms % 60, second = (ms * 7) % 60;
        ASSERT_TRUE(pipes::ComposeLog(out, At(hour, minute, second, ms), "abc", kRoomy));
        char expected[64];
        std::snprintf(expected, sizeof expected, "[%02d:%02d:%02d %03d] %s\r\n", hour, minute, second, ms, "abc");
        ASSERT_EQ(Content(out), expected);
    }
}

TEST(LogRecord, CarriesTheTextAsBytes) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::string gbk = pipetest::Gbk("线路忙");
    const std::vector<Case> cases = {
        {"abc", "[09:05:03 007] abc\r\n"},
        {"", "[09:05:03 007] \r\n"},
        {nullptr, "[09:05:03 007] \r\n"},
        {"100% %d %s", "[09:05:03 007] 100% %d %s\r\n"},
        {"two\r\nlines", "[09:05:03 007] two\r\nlines\r\n"},
        {gbk.c_str(), "[09:05:03 007] " + gbk + "\r\n"},
    };
    CStringBuf out;
    for (const Case& c : cases) {
        ASSERT_TRUE(pipes::ComposeLog(out, At(9, 5, 3, 7), c.text, kRoomy));
        EXPECT_EQ(Content(out), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(RateRecord, Layout) {
    struct Case {
        std::int32_t r, s;
        const char* expected;
    };
    const Case cases[] = {
        {12, -3, "r=12&s=-3\r\n"},
        {0, 0, "r=0&s=0\r\n"},
        {INT_MAX, INT_MIN, "r=2147483647&s=-2147483648\r\n"},
        {-1, 1000000, "r=-1&s=1000000\r\n"},
    };
    CStringBuf out;
    for (const Case& c : cases) {
        ASSERT_TRUE(pipes::ComposeRate(out, c.r, c.s, kRoomy));
        EXPECT_EQ(Content(out), c.expected);
    }
}

PIPE_EVENT_RECORD Event(int et, int eh, int rt, int pm, const char* dt) {
    PIPE_EVENT_RECORD e;
    std::memset(&e, 0, sizeof e);
    // The reserved fields get non-zero values so that a record which printed them would differ
    // from the expected text.
    e.reserved1 = 111;
    e.reserved2 = 222;
    e.et = et;
    e.eh = eh;
    e.rt = rt;
    e.pm = pm;
    // Copies at most 599 bytes into the 600-byte field; the memset above has already put the zero
    // behind them.
    std::strncpy(e.dt, dt, sizeof e.dt - 1);
    return e;
}

TEST(EventRecord, Layout) {
    struct Case {
        PIPE_EVENT_RECORD record;
        const char* expected;
    };
    const Case cases[] = {
        {Event(1, 2, 0, 7, "line busy"), "et:1|eh:2|rt:0|pm:7|dt:line busy\r\n"},
        {Event(-5, 0, INT_MIN, INT_MAX, ""), "et:-5|eh:0|rt:-2147483648|pm:2147483647|dt:\r\n"},
        {Event(0, 0, 0, 0, "a|b:c"), "et:0|eh:0|rt:0|pm:0|dt:a|b:c\r\n"},
    };
    CStringBuf out;
    for (const Case& c : cases) {
        ASSERT_TRUE(pipes::ComposeEvent(out, c.record, kRoomy));
        EXPECT_EQ(Content(out), c.expected);
    }
}

TEST(EventRecord, TextWithoutTerminatorIsReadToTheEndOfItsFieldOnly) {
    // On the heap and exactly as large as the record, so that a read past
    // the field is a fault the sanitizer build reports.
    auto record = std::make_unique<PIPE_EVENT_RECORD>();
    *record = Event(1, 2, 3, 4, "");
    std::memset(record->dt, 'x', sizeof record->dt);
    CStringBuf out;
    ASSERT_TRUE(pipes::ComposeEvent(out, *record, kRoomy));
    EXPECT_EQ(Content(out), "et:1|eh:2|rt:3|pm:4|dt:" + std::string(600, 'x') + "\r\n");

    // A text that fills 599 bytes and its terminator is carried whole.
    record->dt[599] = '\0';
    ASSERT_TRUE(pipes::ComposeEvent(out, *record, kRoomy));
    EXPECT_EQ(Content(out), "et:1|eh:2|rt:3|pm:4|dt:" + std::string(599, 'x') + "\r\n");
}

TEST(DataRecord, Layout) {
    struct Case {
        std::int32_t type;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {2, "notice", "tp:2|dt:notice\r\n"},
        {5, nullptr, "tp:5|dt:\r\n"},
        {-7, "", "tp:-7|dt:\r\n"},
        {0, "x|y", "tp:0|dt:x|y\r\n"},
    };
    CStringBuf out;
    for (const Case& c : cases) {
        ASSERT_TRUE(pipes::ComposeData(out, c.type, c.text, kRoomy));
        EXPECT_EQ(Content(out), c.expected);
    }
}

TEST(RecordLimit, KeepsTheHeadOfALongerRecord) {
    CStringBuf out;
    ASSERT_TRUE(pipes::ComposeData(out, 2, "abcdef", 10));
    EXPECT_EQ(Content(out), "tp:2|dt:ab");
    ASSERT_TRUE(pipes::ComposeData(out, 2, "abcdef", 15));
    EXPECT_EQ(Content(out), "tp:2|dt:abcdef\r");
    ASSERT_TRUE(pipes::ComposeRate(out, 12, -3, 4));
    EXPECT_EQ(Content(out), "r=12");
    ASSERT_TRUE(pipes::ComposeLog(out, At(9, 5, 3, 7), "abc", 16));
    EXPECT_EQ(Content(out), "[09:05:03 007] a");
    ASSERT_TRUE(pipes::ComposeRate(out, 12, -3, 0));
    EXPECT_EQ(out.GetLength(), 0);
    ASSERT_TRUE(pipes::ComposeRate(out, 12, -3, -5));
    EXPECT_EQ(out.GetLength(), 0);
}

TEST(RecordLimit, TextBeyondTheLimitIsNeverRead) {
    // A text with no terminator at all, as long as the limit: only the part
    // that fits is looked at (the sanitizer build reports a read past it).
    const std::int32_t limit = 4096;
    std::unique_ptr<char[]> text(new char[limit]);
    std::memset(text.get(), 'y', limit);
    CStringBuf out;
    ASSERT_TRUE(pipes::ComposeLog(out, At(1, 2, 3, 4), text.get(), limit));
    EXPECT_EQ(out.GetLength(), limit);
    EXPECT_EQ(Content(out), "[01:02:03 004] " + std::string(limit - 15, 'y'));
    ASSERT_TRUE(pipes::ComposeData(out, 9, text.get(), limit));
    EXPECT_EQ(Content(out), "tp:9|dt:" + std::string(limit - 8, 'y'));
}

TEST(RecordScratch, StopsAllocatingOnceGrown) {
    CStringBuf out;
    const std::string text(3000, 'z');
    ASSERT_TRUE(pipes::ComposeData(out, 1, text.c_str(), kRoomy));
    const char* storage = out.GetData();
    const std::int32_t capacity = out.GetCapacity();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pipes::ComposeData(out, i, text.c_str() + i, kRoomy));
        ASSERT_TRUE(pipes::ComposeRate(out, i, -i, kRoomy));
    }
    EXPECT_EQ(out.GetData(), storage);
    EXPECT_EQ(out.GetCapacity(), capacity);
}

TEST(StartupTexts, AreTheGbkBytesOfTheirReadableText) {
    struct Case {
        pipes::Row row;
        const char* success;
        const char* failure;  // null: none
        const char* failureLog;
    };
    const Case cases[] = {
        {pipes::kData, "启动数据监听通道 [成功]", nullptr, "**启动数据通道失败** %d"},
        {pipes::kLog, "启动日志监听通道 [成功]", "启动日志监听通道 [失败]", "**启动日志通道失败** %d"},
        {pipes::kEvent, "启动事件监听通道 [成功]", "启动事件监听通道 [失败]", "**启动事件通道失败** %d"},
        {pipes::kRate, "启动速率监测通道 [成功]", "启动速率监测通道 [失败]", "**启动速率监测通道失败** %d"},
        {pipes::kCommand, "启动命令监听通道 [成功]", "启动命令监听通道 [失败]", "**启动命令监听通道失败** %d"},
    };
    for (const Case& c : cases) {
        const pipes::StartupTexts& texts = pipes::kStartupTexts[c.row];
        EXPECT_EQ(std::string(texts.success), pipetest::Gbk(c.success)) << c.row;
        if (c.failure == nullptr) {
            EXPECT_EQ(texts.failure, nullptr) << c.row;
        } else {
            ASSERT_NE(texts.failure, nullptr) << c.row;
            EXPECT_EQ(std::string(texts.failure), pipetest::Gbk(c.failure)) << c.row;
        }
        EXPECT_EQ(std::string(texts.failureLog), pipetest::Gbk(c.failureLog)) << c.row;
    }
}

}  // namespace

// A record is the same whether it is written straight into a buffer that
// has the room or composed into one that has none yet, for limits around
// its whole length (where one way cuts and the other does not).
TEST(RecordLimit, SameRecordWithAndWithoutRoomAroundTheWholeLength) {
    PIPE_EVENT_RECORD event = {};
    event.et = -2147483647 - 1;
    event.eh = 2147483647;
    event.rt = -1;
    event.pm = 0;
    std::strcpy(event.dt, "event text");
    struct Kind {
        const char* title;
        std::function<bool(CStringBuf&, std::int32_t)> compose;
    };
    const std::vector<Kind> kinds = {
        {"log", [](CStringBuf& out, std::int32_t limit) { return pipes::ComposeLog(out, At(23, 59, 59, 999), "log text", limit); }},
        {"rate", [](CStringBuf& out, std::int32_t limit) { return pipes::ComposeRate(out, -2147483647 - 1, 2147483647, limit); }},
        {"event", [&](CStringBuf& out, std::int32_t limit) { return pipes::ComposeEvent(out, event, limit); }},
        {"data", [](CStringBuf& out, std::int32_t limit) { return pipes::ComposeData(out, -5, "data text", limit); }},
    };
    for (const Kind& kind : kinds) {
        CStringBuf whole;
        ASSERT_TRUE(kind.compose(whole, kRoomy));
        const std::string full = Content(whole);
        for (std::int32_t limit = 0; limit <= static_cast<std::int32_t>(full.size()) + 70; ++limit) {
            CStringBuf bare;
            CStringBuf roomy(4096);
            ASSERT_TRUE(kind.compose(bare, limit));
            ASSERT_TRUE(kind.compose(roomy, limit));
            const std::string expected = full.substr(0, static_cast<std::size_t>(limit));
            EXPECT_EQ(Content(bare), expected) << kind.title << " " << limit;
            EXPECT_EQ(Content(roomy), expected) << kind.title << " " << limit;
        }
    }
}
