#include "pipe/record_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipe/line_queue.h"

namespace {

// ---- lines ----

struct ChunkCase {
    const char* title;
    std::string chunk;  // may hold zero bytes
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.title; }

class LineCursorTest : public ::testing::TestWithParam<ChunkCase> {};

// The cursor cuts a chunk into the very lines the line queue makes of it.
TEST_P(LineCursorTest, TakesTheLinesTheQueueMakes) {
    const ChunkCase& c = GetParam();
    std::vector<char> forQueue(c.chunk.begin(), c.chunk.end());
    forQueue.push_back('\0');
    std::vector<char> forCursor = forQueue;
    const int length = static_cast<int>(c.chunk.size());

    CLineQueue queue;
    queue.SetBuffer(forQueue.data(), length);
    pipes::CLineCursor cursor;
    char leftOver[] = "left\r\nover";
    cursor.SetBuffer(leftOver, static_cast<int>(sizeof leftOver - 1));
    cursor.SetBuffer(forCursor.data(), length);

    for (int i = 0; i < queue.GetCount(); ++i) {
        ASSERT_TRUE(cursor.HasLine()) << i;
        int taken = -1;
        const char* line = cursor.Take(&taken);
        ASSERT_NE(line, nullptr) << i;
        EXPECT_EQ(std::string(line, static_cast<std::size_t>(taken)), queue.GetAt(i)) << i;
        EXPECT_EQ(taken, static_cast<int>(std::strlen(queue.GetAt(i)))) << i;
    }
    EXPECT_FALSE(cursor.HasLine());
    int taken = -1;
    EXPECT_EQ(cursor.Take(&taken), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, LineCursorTest,
    ::testing::Values(ChunkCase{"Empty", ""}, ChunkCase{"OneTerminated", "abc\r\n"},
                      ChunkCase{"UnterminatedTail", "abc\r\ndef"}, ChunkCase{"OnlyTail", "abc"},
                      ChunkCase{"EmptyLines", "\r\n\r\nx\r\n\r\n"}, ChunkCase{"LoneReturnKept", "a\rb\r\nc\r"},
                      ChunkCase{"LoneNewlineKept", "a\nb\n\r\n"}, ChunkCase{"ReturnBeforeSeparator", "a\r\r\nb"},
                      ChunkCase{"LastByteReturn", "\r"}, ChunkCase{"ZeroEndsTheChunk", std::string("ab\r\ncd\0ef\r\ng", 12)},
                      ChunkCase{"ZeroFirst", std::string("\0ab\r\n", 5)}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.title); });

// ---- events ----

// What the key/value record makes of an event line: the reading every line
// must keep, whichever way it is read.
PIPE_EVENT_RECORD Reference(const std::string& line) {
    PIPE_EVENT_RECORD out;
    std::memset(&out, 0x55, sizeof out);
    CKeyValueRecord record;
    record.SetPairSeparator('|');
    record.SetValueSeparator(':');
    record.SetText(line.c_str());
    out.et = record.GetInt("et");
    out.eh = record.GetInt("eh");
    out.rt = record.GetInt("rt");
    out.pm = record.GetInt("pm");
    const char* text = record.GetValue("dt");
    if (text != nullptr) {
        pipes::CopyBounded(out.dt, static_cast<int>(sizeof out.dt), text);
    } else {
        out.dt[0] = '\0';
    }
    return out;
}

struct EventCase {
    const char* title;
    std::string line;
    bool published;  // of the publisher's shape: read in one pass
};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.title; }

class EventReadTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventReadTest, ReadsAsTheKeyValueRecordDoes) {
    const EventCase& c = GetParam();
    const PIPE_EVENT_RECORD expected = Reference(c.line);
    const int length = static_cast<int>(c.line.size());

    PIPE_EVENT_RECORD fast;
    std::memset(&fast, 0x55, sizeof fast);
    EXPECT_EQ(pipes::ReadPublishedEvent(c.line.c_str(), length, &fast), c.published);
    if (!c.published) {
        PIPE_EVENT_RECORD untouched;
        std::memset(&untouched, 0x55, sizeof untouched);
        EXPECT_EQ(std::memcmp(&fast, &untouched, sizeof fast), 0) << "a line of another shape is left alone";
    }

    PIPE_EVENT_RECORD read;
    std::memset(&read, 0x55, sizeof read);
    CKeyValueRecord record;
    record.SetPairSeparator('|');
    record.SetValueSeparator(':');
    pipes::ReadEvent(c.line.c_str(), length, record, &read);
    EXPECT_EQ(read.et, expected.et);
    EXPECT_EQ(read.eh, expected.eh);
    EXPECT_EQ(read.rt, expected.rt);
    EXPECT_EQ(read.pm, expected.pm);
    EXPECT_STREQ(read.dt, expected.dt);
    // Every byte, the reserved fields and those behind the text's zero too.
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0);
}

const std::string kLong(700, 'y');

INSTANTIATE_TEST_SUITE_P(
    Lines, EventReadTest,
    ::testing::Values(
        EventCase{"Published", "et:1|eh:22|rt:333|pm:4444|dt:record xxxx", true},
        EventCase{"Limits", "et:-2147483648|eh:2147483647|rt:0|pm:-1|dt:x", true},
        EventCase{"TenDigitsClampHigh", "et:9999999999|eh:2147483648|rt:0|pm:0|dt:x", true},
        EventCase{"TenDigitsClampLow", "et:-9999999999|eh:-2147483649|rt:0|pm:0|dt:x", true},
        EventCase{"LeadingZeros", "et:007|eh:00|rt:0|pm:0|dt:x", true},
        EventCase{"ElevenDigits", "et:12345678901|eh:0|rt:0|pm:0|dt:x", false},
        // Up to seven digits are read a word at a time, longer numbers and
        // those near the line's end byte by byte: every length both ways.
        EventCase{"OneToSevenDigits", "et:1234567|eh:-123456|rt:12345|pm:-1234|dt:some text here", true},
        EventCase{"EightAndNineDigits", "et:12345678|eh:-123456789|rt:99999999|pm:-0|dt:some text here", true},
        EventCase{"SevenDigitsThenText", "et:1234567x|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"DigitsThenColon", "et:12:|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"DigitLikeBytes", "et:1/2|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"DigitLikeBytesAbove", "et:1;2|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"HighBytesInNumber", "et:1\xB1|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"MinusInside", "et:1-2|eh:0|rt:0|pm:0|dt:some text here", false},
        EventCase{"PlusSign", "et:+5|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"SignAlone", "et:-|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"NoDigits", "et:|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"DigitsThenText", "et:12ab|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"ValueSeparatorInNumber", "et:1:2|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"BlankBeforeNumber", "et: 1|eh:0|rt:0|pm:0|dt:x", false},
        EventCase{"BlankBeforeKey", "et:1| eh:2|rt:0|pm:0|dt:x", false},
        EventCase{"UpperCaseKeys", "ET:1|EH:2|RT:3|PM:4|DT:x", false},
        EventCase{"OtherOrder", "eh:2|et:1|rt:3|pm:4|dt:x", false},
        EventCase{"NoText", "et:1|eh:2|rt:3|pm:4", false},
        EventCase{"OtherLastKey", "et:1|eh:2|rt:3|pm:4|dtx:y", false},
        EventCase{"Empty", "", false},
        EventCase{"NoPairs", "just text", false},
        EventCase{"TextTrimmed", "et:1|eh:2|rt:3|pm:4|dt: \t\"a b\" \t\"", true},
        EventCase{"TextAllBlanks", "et:1|eh:2|rt:3|pm:4|dt: \t\" ", true},
        EventCase{"TextEmpty", "et:1|eh:2|rt:3|pm:4|dt:", true},
        EventCase{"TextCutAtBar", "et:1|eh:2|rt:3|pm:4|dt:a |b:c|dt:d", true},
        EventCase{"TextKeepsColons", "et:1|eh:2|rt:3|pm:4|dt:a:b::c", true},
        EventCase{"TextKeepsReturn", "et:1|eh:2|rt:3|pm:4|dt:a\rb\nc", true},
        EventCase{"TextKeepsHighBytes", "et:1|eh:2|rt:3|pm:4|dt:\xC6\xF4\xB6\xAF|", true},
        EventCase{"Text599", "et:1|eh:2|rt:3|pm:4|dt:" + std::string(599, 'z'), true},
        EventCase{"Text600", "et:1|eh:2|rt:3|pm:4|dt:" + std::string(600, 'z'), true},
        EventCase{"TextLong", "et:1|eh:2|rt:3|pm:4|dt:" + kLong, true},
        EventCase{"TextLongBlankAfterCut", "et:1|eh:2|rt:3|pm:4|dt:" + std::string(598, 'z') + "  q", true},
        EventCase{"TextShortLengths", "et:1|eh:2|rt:3|pm:4|dt:abc", true},
        EventCase{"TextSeventeen", "et:1|eh:2|rt:3|pm:4|dt:0123456789abcdefg", true}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.title); });

// The copy behind the text, for every length a wide move splits differently.
TEST(EventRead, CopiesEveryTextLengthExactly) {
    for (std::size_t n = 0; n <= 80; ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const std::string line = "et:1|eh:2|rt:3|pm:4|dt:" + text;
        PIPE_EVENT_RECORD read;
        std::memset(&read, 0x55, sizeof read);
        ASSERT_TRUE(pipes::ReadPublishedEvent(line.c_str(), static_cast<int>(line.size()), &read)) << n;
        const PIPE_EVENT_RECORD expected = Reference(line);
        EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << n;
    }
}

}  // namespace

// ---- lines of a ring's two pieces ----

// The lines and events CLineCursor and ReadEvent make of one chunk in a
// private buffer: what CRingLines must give for the same bytes however the
// ring's end splits them.
struct Taken {
    std::vector<std::string> lines;
    std::vector<PIPE_EVENT_RECORD> events;
};

Taken FromOneChunk(const std::string& chunk) {
    Taken taken;
    std::vector<char> bytes(chunk.begin(), chunk.end());
    bytes.push_back('\0');
    pipes::CLineCursor cursor;
    cursor.SetBuffer(bytes.data(), static_cast<int>(chunk.size()));
    CKeyValueRecord record;
    record.SetPairSeparator('|');
    record.SetValueSeparator(':');
    int length;
    while (const char* line = cursor.Take(&length)) {
        const std::string text(line, static_cast<std::size_t>(length));
        taken.lines.push_back(text);
        PIPE_EVENT_RECORD event;
        std::memset(&event, 0x55, sizeof event);
        pipes::ReadEvent(text.c_str(), length, record, &event);
        taken.events.push_back(event);
    }
    return taken;
}

// Every split of each chunk into the bytes before the ring's end and those
// after it, each piece in a buffer of exactly its size (so that a read
// beyond either is caught by the sanitizers), taken as lines and as events.
class RingLinesTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(RingLinesTest, GivesTheLinesOfTheWholeChunkWhereverTheRingEnds) {
    const std::string& chunk = GetParam().chunk;
    const Taken expected = FromOneChunk(chunk);
    for (std::size_t split = 0; split <= chunk.size(); ++split) {
        SCOPED_TRACE(testing::Message() << "split at " << split);
        std::unique_ptr<char[]> first(new char[split + 1]);
        std::unique_ptr<char[]> second(new char[chunk.size() - split + 1]);
        std::memcpy(first.get(), chunk.data(), split);
        std::memcpy(second.get(), chunk.data() + split, chunk.size() - split);
        std::vector<char> scratch(chunk.size() + 1);
        CKeyValueRecord record;
        record.SetPairSeparator('|');
        record.SetValueSeparator(':');
        for (bool asEvents : {false, true}) {
            pipes::CRingLines lines;
            lines.SetScratch(scratch.data(), static_cast<int>(scratch.size()));
            lines.SetView(first.get(), static_cast<std::uint32_t>(split), second.get(),
                          static_cast<std::uint32_t>(chunk.size() - split));
            std::size_t i = 0;
            std::uint32_t lastTaken = 0;
            for (;; ++i) {
                if (asEvents) {
                    PIPE_EVENT_RECORD event;
                    std::memset(&event, 0x55, sizeof event);
                    if (!lines.TakeEvent(record, &event)) break;
                    ASSERT_LT(i, expected.events.size());
                    EXPECT_EQ(std::memcmp(&event, &expected.events[i], sizeof event), 0) << i;
                } else {
                    int length = -1;
                    const char* line = lines.Take(&length);
                    if (line == nullptr) break;
                    ASSERT_LT(i, expected.lines.size());
                    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), expected.lines[i]) << i;
                }
                // What goes back to the ring only grows, and never past the view.
                EXPECT_GE(lines.Taken(), lastTaken);
                EXPECT_LE(lines.Taken(), chunk.size());
                lastTaken = lines.Taken();
            }
            EXPECT_EQ(i, expected.lines.size());
            EXPECT_FALSE(lines.HasLine());
            // Once used up the whole view goes back, bytes behind a zero too.
            EXPECT_EQ(lines.Taken(), chunk.size());
        }
    }
}

const std::string kEvents =
    "et:1|eh:2|rt:3|pm:4|dt:first\r\net:-5|eh:0|rt:0|pm:0|dt:second|x:y\r\n"
    "et:1234567|eh:0|rt:0|pm:0|dt:record xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n"
    "eh:9|et:8|dt:other shape\r\net:7|eh:7|rt:7|pm:7|dt:unterminated";

INSTANTIATE_TEST_SUITE_P(
    Chunks, RingLinesTest,
    ::testing::Values(ChunkCase{"Empty", ""}, ChunkCase{"EmptyLines", "\r\n\r\nx\r\n\r\n"},
                      ChunkCase{"LoneReturnKept", "a\rb\r\nc\r"}, ChunkCase{"ReturnBeforeSeparator", "a\r\r\nb"},
                      ChunkCase{"ZeroInTheChunk", std::string("ab\r\ncd\0ef\r\ng", 12)},
                      ChunkCase{"ZeroFirst", std::string("\0ab\r\n", 5)}, ChunkCase{"Events", kEvents}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.title); });

// A joined line longer than the scratch buffer is cut to what it holds, and
// the lines behind it still come whole.
TEST(RingLines, JoinedLineLongerThanTheScratchIsCutToIt) {
    const std::string first = "abcdefgh";
    const std::string second = "ijkl\r\nnext\r\n";
    std::vector<char> scratch(6);
    pipes::CRingLines lines;
    lines.SetScratch(scratch.data(), static_cast<int>(scratch.size()));
    lines.SetView(first.data(), static_cast<std::uint32_t>(first.size()), second.data(),
                  static_cast<std::uint32_t>(second.size()));
    int length = -1;
    const char* line = lines.Take(&length);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), "abcde");
    line = lines.Take(&length);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), "next");
    EXPECT_EQ(lines.Take(&length), nullptr);
    EXPECT_EQ(lines.Taken(), first.size() + second.size());
}

namespace {

// The scan that finds an event's text end and line end together, for every
// place of the text's first '|' and of a lone '\r' (none, or at each byte of
// texts up to 80 bytes): the event the key/value record reads from the line.
TEST(RingLines, OneScanFindsTheTextEndAndTheLineEndWherever) {
    for (std::size_t n = 0; n <= 80; ++n) {
        for (std::size_t mark = 0; mark <= n; ++mark) {
            for (char byte : {'|', '\r'}) {
                std::string text;
                for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
                if (mark < n) text[mark] = byte;
                const std::string line = "et:1234567|eh:0|rt:-3|pm:0|dt:" + text;
                const std::string chunk = line + "\r\n" + line + "\r\n";
                std::vector<char> scratch(chunk.size() + 1);
                pipes::CRingLines lines;
                lines.SetScratch(scratch.data(), static_cast<int>(scratch.size()));
                lines.SetView(chunk.data(), static_cast<std::uint32_t>(chunk.size()), nullptr, 0);
                CKeyValueRecord record;
                const PIPE_EVENT_RECORD expected = Reference(line);
                for (int k = 0; k < 2; ++k) {
                    PIPE_EVENT_RECORD read;
                    std::memset(&read, 0x55, sizeof read);
                    ASSERT_TRUE(lines.TakeEvent(record, &read)) << n << " " << mark << " " << k;
                    ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << n << " " << mark << " " << k;
                }
                PIPE_EVENT_RECORD none;
                EXPECT_FALSE(lines.TakeEvent(record, &none));
            }
        }
    }
}

}  // namespace
