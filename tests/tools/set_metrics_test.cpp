// The figures of one channel set and their exposition text, in-process.
#include "tools/vlmetrics/set_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe/pipe_api.h"

namespace {

using vlmetrics::CSetMetrics;

// One row of the label table: the raw bytes of a set's name and the text expected between the
// quotes of its label. The title is also the test's name suffix, so it may hold only characters
// that googletest accepts there.
struct LabelCase {
    const char* title;
    std::string name;
    std::string label;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.title; }

class LabelValue : public testing::TestWithParam<LabelCase> {};

// The expected text has no surrounding quotes: AppendLabelValue writes the value alone.
TEST_P(LabelValue, IsUtf8WithTheFormatsEscapes) {
    std::string out;
    vlmetrics::AppendLabelValue(GetParam().name, &out);
    EXPECT_EQ(out, GetParam().label);
}

// The Gbk row's four bytes are two characters, which come out as UTF-8. In NeitherEscapedOnce the
// byte 0xff fits neither encoding and becomes \xff first; the label escaping then doubles that
// backslash, while the quote gets a single one, giving a\\xff\".
INSTANTIATE_TEST_SUITE_P(
    Names, LabelValue,
    testing::Values(LabelCase{"Plain", "switch1", "switch1"}, LabelCase{"Quote", "a\"b", "a\\\"b"},
                    LabelCase{"Backslash", "Global\\sw", "Global\\\\sw"},
                    LabelCase{"LineFeed", "a\nb", "a\\nb"}, LabelCase{"Utf8", "交换机", "交换机"},
                    LabelCase{"Gbk", "\xbd\xbb\xbb\xbb", "交换"},
                    LabelCase{"NeitherEscapedOnce", "a\xff\"", "a\\\\xff\\\""}),
    [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.title); });

// Renders one set alone. The cap given here only feeds the reported limit; the cap that folds
// pairs is the one given to the set's constructor, so callers pass the same number to both.
std::string Exposition(const CSetMetrics& set, size_t cap) {
    std::string text;
    vlmetrics::ExporterFigures own;
    own.scrapes = 7;
    own.labelCap = cap;
    vlmetrics::AppendExposition({&set}, own, &text);
    return text;
}

// Only et and eh matter to the labels; the braces zero the rest of the record.
void Event(CSetMetrics* set, int et, int eh) {
    PIPE_EVENT_RECORD event{};
    event.et = et;
    event.eh = eh;
    set->Record(PIPE_EVENT, &event);
}

// Pairs beyond the cap go to "other"; pairs already held keep counting.
TEST(SetMetrics, LabelsBeyondTheCapCountAsOther) {
    CSetMetrics set("s", 2);
    Event(&set, 1, 1);
    Event(&set, 2, 1);
    Event(&set, 3, 1);
    // Comes after the cap was reached, to show that a held pair still counts under its own labels.
    Event(&set, 1, 1);
    Event(&set, 4, 9);
    const std::string text = Exposition(set, 2);
    EXPECT_NE(text.find("vesperlink_events_total{set=\"s\",et=\"1\",eh=\"1\"} 2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("vesperlink_events_total{set=\"s\",et=\"2\",eh=\"1\"} 1\n"), std::string::npos);
    // (3,1) and (4,9) both land here, hence 2. With 2 for (1,1) and 1 for (2,1) that makes the 5
    // event records expected below.
    EXPECT_NE(text.find("vesperlink_events_total{set=\"s\",et=\"other\",eh=\"other\"} 2\n"),
              std::string::npos);
    EXPECT_EQ(text.find("et=\"3\""), std::string::npos);
    // The "other" bucket is not counted as a label set, so the figure stays at the cap.
    EXPECT_NE(text.find("vesperlink_event_label_sets{set=\"s\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_event_label_sets_limit 2\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_records_total{set=\"s\",type=\"event\"} 5\n"), std::string::npos);
}

// Before any rate record there is no rate sample (rather than a made-up 0);
// afterwards the last one, whatever came before.
TEST(SetMetrics, RateIsTheLastOneAndAbsentBeforeTheFirst) {
    CSetMetrics set("s", 10);
    // The brace restricts the search to samples: neither the HELP and TYPE lines nor
    // vesperlink_rate_timestamp_seconds contain this text.
    EXPECT_EQ(Exposition(set, 10).find("vesperlink_rate{"), std::string::npos);
    PIPE_RATE_RECORD rate{};
    rate.r = 1;
    rate.s = 2;
    set.Record(PIPE_RATE, &rate);
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not be
    // an int expression.
    rate.r = -2147483647 - 1;
    rate.s = 2147483647;
    set.Record(PIPE_RATE, &rate);
    set.Record(PIPE_LOG, "line");
    // A null record counts as a callback but not as a rate: callbacks come to 4 (two rates, a log
    // line and this) while the rate records stay at 2, and the last rate is kept.
    set.Record(PIPE_RATE, nullptr);
    set.SetUp(true);
    const std::string text = Exposition(set, 10);
    EXPECT_NE(text.find("vesperlink_rate{set=\"s\",field=\"r\"} -2147483648\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vesperlink_rate{set=\"s\",field=\"s\"} 2147483647\n"), std::string::npos);
    // A prefix match: nothing after the leading 1 is checked.
    EXPECT_NE(text.find("vesperlink_rate_timestamp_seconds{set=\"s\"} 1"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_records_total{set=\"s\",type=\"rate\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_records_total{set=\"s\",type=\"log\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_exporter_callbacks_total{set=\"s\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_publisher_up{set=\"s\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("vesperlink_exporter_scrapes_total 7\n"), std::string::npos);
}

// Every family is introduced once, HELP then TYPE, before its samples.
TEST(SetMetrics, EveryFamilyHasHelpAndTypeOnce) {
    // Two sets, so that headers written once per set would show up as duplicates. Neither has a
    // rate record, yet the rate families must still be introduced.
    CSetMetrics a("a", 10), b("b", 10);
    Event(&a, 1, 2);
    std::string text;
    vlmetrics::AppendExposition({&a, &b}, vlmetrics::ExporterFigures{}, &text);
    for (const char* family :
         {"vesperlink_publisher_up", "vesperlink_rate",
          "vesperlink_rate_timestamp_seconds", "vesperlink_records_total", "vesperlink_events_total",
          "vesperlink_event_label_sets", "vesperlink_event_label_sets_limit",
          "vesperlink_exporter_callbacks_total", "vesperlink_exporter_scrapes_total",
          "vesperlink_exporter_build_info"}) {
        // The trailing space keeps vesperlink_rate from matching the longer
        // vesperlink_rate_timestamp_seconds.
        const std::string help = std::string("# HELP ") + family + " ";
        const size_t at = text.find(help);
        // Must stop the test here: with npos, the at + 1 below would wrap round to 0.
        ASSERT_NE(at, std::string::npos) << family;
        EXPECT_EQ(text.find(help, at + 1), std::string::npos) << family;
        // The TYPE line has to start on the character right after the newline that ends HELP.
        EXPECT_EQ(text.find(std::string("# TYPE ") + family + " "), text.find('\n', at) + 1) << family;
    }
    // SetUp was never called on b, so it reports 0.
    EXPECT_NE(text.find("vesperlink_publisher_up{set=\"b\"} 0\n"), std::string::npos);
}

}  // namespace
