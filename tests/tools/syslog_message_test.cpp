// The pieces of a syslog message that a collector parses strictly: header
// fields, structured-data values and ids, facilities and severities, the
// time stamp, and one whole frame.
#include "tools/vlsyslog/syslog_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pipe/pipe_api.h"
#include "tools/common/text_view.h"

namespace {

using tools::CTextView;

using namespace vlsyslog;

std::string Header(const std::string& bytes, size_t max) {
    std::string out;
    AppendHeaderField(bytes, max, &out);
    return out;
}

// An empty field becomes "-", since a header field cannot be left out. The percent sign is escaped
// as well, because it introduces the escapes.
TEST(SyslogMessage, HeaderFieldsHoldPrintableAsciiOnly) {
    EXPECT_EQ(Header("switch-7.a_b", 48), "switch-7.a_b");
    EXPECT_EQ(Header("", 48), "-");
    EXPECT_EQ(Header("a b%c", 48), "a%20b%25c");
    EXPECT_EQ(Header("\xC4\xE3\x01\x7F", 48), "%C4%E3%01%7F");
    // Cut to the length, never inside an escape.
    EXPECT_EQ(Header(std::string(60, 'n'), 48), std::string(48, 'n'));
    // An escape takes three characters: 46 + 3 is over 48, so the field ends there, and the x that
    // would still fit is not taken either. With 45 the escape just fits and only the x is lost.
    EXPECT_EQ(Header(std::string(46, 'n') + " x", 48), std::string(46, 'n'));
    EXPECT_EQ(Header(std::string(45, 'n') + " x", 48), std::string(45, 'n') + "%20");
}

// Only the quote, the backslash and the closing bracket get a backslash; the opening bracket, the
// equals sign and the space pass unchanged.
TEST(SyslogMessage, ParamValuesEscapeQuoteBackslashBracket) {
    std::string out;
    AppendParamValue("a\"b\\c]d[e=f g", &out);
    EXPECT_EQ(out, "a\\\"b\\\\c\\]d[e=f g");
}

TEST(SyslogMessage, SdIdIsNameAtEnterpriseNumber) {
    // The last id is exactly 32 characters long, the longest accepted; the last of the refused
    // ones below has 33.
    for (const char* good : {"vesperlink@32473", "x@1", "a.b-c@12345678901234567890123456"}) {
        EXPECT_TRUE(IsValidSdId(good)) << good;
    }
    for (const char* bad : {"", "vesperlink", "@32473", "name@", "name@12a", "a@b@1", "na me@1", "na=me@1",
                            "na]me@1", "na\"me@1", "n\xC3\xA9@1", "abcdefghijklmnopqrstuvwxyz@123456"}) {
        EXPECT_FALSE(IsValidSdId(bad)) << bad;
    }
}

// Facilities run from 0 to 23 and severities from 0 to 7. Names must match exactly, in lower case
// and without trailing spaces, and a number may not have leading zeros: "0" is taken, "007" is
// not.
TEST(SyslogMessage, FacilitiesAndSeveritiesByNameOrNumber) {
    const struct {
        const char* text;
        bool facility;
        int value;  // -1: refused
    } cases[] = {
        {"kern", true, 0},     {"local0", true, 16},   {"local7", true, 23}, {"authpriv", true, 10},
        {"23", true, 23},      {"0", true, 0},         {"24", true, -1},     {"local8", true, -1},
        {"", true, -1},        {"LOCAL0", true, -1},   {"-1", true, -1},     {"007", true, -1},
        {"emerg", false, 0},   {"notice", false, 5},   {"debug", false, 7},  {"7", false, 7},
        {"8", false, -1},      {"error", false, -1},   {"info ", false, -1},
    };
    for (const auto& c : cases) {
        int value = -1;
        const bool ok = c.facility ? ParseFacility(c.text, &value) : ParseSeverity(c.text, &value);
        EXPECT_EQ(ok, c.value >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// TZ belongs to the whole process, so TearDown removes it lest it leak into later tests. tzset
// makes the C library read the changed variable.
class TimeZone : public ::testing::Test {
protected:
    void Set(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// One instant in three zones. POSIX TZ offsets count westwards, so IST-5:30 is east of UTC and
// prints +05:30. The 7009000 ns are 7009 microseconds, padded to .007009.
TEST_F(TimeZone, TimestampHasMicrosecondsAndOffset) {
    const timespec when{1798193405, 7009000};  // 2026-12-25 10:10:05.007009 UTC
    const struct {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"UTC0", "2026-12-25T10:10:05.007009+00:00"},
        {"IST-5:30", "2026-12-25T15:40:05.007009+05:30"},
        {"NST3:30", "2026-12-25T06:40:05.007009-03:30"},
    };
    for (const auto& c : cases) {
        Set(c.tz);
        std::string out;
        AppendTimestamp(when, &out);
        EXPECT_EQ(out, c.expected) << c.tz;
    }
}

TEST_F(TimeZone, FrameCountsTheMessageBytes) {
    // Set before any frame is made, as the expected stamps carry +00:00.
    Set("UTC0");
    CTextView view("UTF-8");
    // Facility 16 at severity 6 gives the <134> expected below: 16 * 8 + 6.
    CSyslogFormat format("host 1", "set", 16, Severities{}, "id@1", &view);
    const timespec when{1798193405, 7009000};
    std::string frame;
    const PIPE_DATA_RECORD data{-4, "\xCA\xFD"};  // GBK
    ASSERT_TRUE(format.Frame(PIPE_DATA, &data, when, &frame));
    const std::string message =
        "<134>1 2026-12-25T10:10:05.007009+00:00 host%201 set - data [id@1 tp=\"-4\"] \xEF\xBB\xBF\xE6\x95\xB0";
    // The count is of bytes, not characters: the byte order mark and the one character after it
    // add three each.
    EXPECT_EQ(frame, std::to_string(message.size()) + " " + message);

    // Without text the frame is still made, but ends after the structured data, with no byte order
    // mark. The comparison skips the length prefix.
    const PIPE_DATA_RECORD noText{1, nullptr};
    ASSERT_TRUE(format.Frame(PIPE_DATA, &noText, when, &frame));
    EXPECT_EQ(frame.substr(frame.find(' ') + 1), "<134>1 2026-12-25T10:10:05.007009+00:00 host%201 set - data [id@1 tp=\"1\"]");
    // Neither UTF-8 nor GBK: the escaped form.
    ASSERT_TRUE(format.Frame(PIPE_LOG, "\xFF\xFE ok", when, &frame));
    // The 9 is the length of " - log - ", so what is compared starts at the byte order mark.
    EXPECT_EQ(frame.substr(frame.find(" - log - ") + 9), "\xEF\xBB\xBF\\xff\\xfe ok");
    // Within the same second and across into the next.
    for (const auto& [at, stamp] : {std::pair<timespec, const char*>{{1798193405, 999999999}, "10:10:05.999999"},
                                    {{1798193406, 0}, "10:10:06.000000"},
                                    {{1798193406, 42000}, "10:10:06.000042"}}) {
        // The same format object makes all three frames. 999999999 ns is cut to .999999, not
        // rounded up into the next second.
        ASSERT_TRUE(format.Frame(PIPE_LOG, "x", at, &frame));
        EXPECT_NE(frame.find(std::string("2026-12-25T") + stamp + "+00:00 host%201 set - log - "), std::string::npos)
            << frame;
    }
    // Commands are never framed, and a log record needs its text, unlike the data record with null
    // text above.
    EXPECT_FALSE(format.Frame(PIPE_CMD, "x", when, &frame));
    EXPECT_FALSE(format.Frame(PIPE_LOG, nullptr, when, &frame));
}

}  // namespace
