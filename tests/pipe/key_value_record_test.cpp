/*
 * Runs CKeyValueRecord over a table of short texts and then over two longer scenarios. Each table
 * row sets both separators, parses a throwaway text first and then its own, so that a row also
 * shows that a new text replaces the old pairs. Separators have to be set before SetText, which
 * does the parsing. The remaining tests cover number reading, Clear and the caller's text staying
 * unchanged.
 */
#include "pipe/key_value_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Lookup {
    const char* key;
    const char* value;  // null: no such key
};

struct ParseCase {
    const char* title;
    char pairSeparator;
    char valueSeparator;
    const char* text;
    // Pairs stored, not distinct keys: "a=1&a=2" counts 2 although a lookup reaches only the
    // first, while a segment without a value separator counts nothing.
    int pairs;
    std::vector<Lookup> lookups;
};

// gtest picks this overload up by argument lookup, so a failing row is reported by its title.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.title; }

class KeyValueRecordTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KeyValueRecordTest, FindsThePairsOfTheText) {
    const ParseCase& c = GetParam();
    CKeyValueRecord record;
    record.SetPairSeparator(c.pairSeparator);
    record.SetValueSeparator(c.valueSeparator);
    // With '&' and '=' both "stale=1" and "old:2|z=z" are pairs, giving 2. With '|' and ':' only
    // "stale=1&old:2" holds a ':', giving 1.
    EXPECT_EQ(record.SetText("stale=1&old:2|z=z"), c.pairSeparator == '&' ? 2 : 1);
    EXPECT_EQ(record.SetText(c.text), c.pairs);
    EXPECT_EQ(record.GetPairCount(), c.pairs);
    for (const Lookup& l : c.lookups) {
        const char* got = record.GetValue(l.key);
        if (l.value == nullptr) {
            EXPECT_EQ(got, nullptr) << "key '" << l.key << "'";
        } else {
            ASSERT_NE(got, nullptr) << "key '" << l.key << "'";
            EXPECT_STREQ(got, l.value) << "key '" << l.key << "'";
        }
    }
    EXPECT_EQ(record.GetValue("stale"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeyValueRecordTest,
    ::testing::Values(
        ParseCase{"Rate", '&', '=', "r=12&s=-3", 2, {{"r", "12"}, {"s", "-3"}}},
        ParseCase{"EmptySegmentSkipped", '&', '=', "a=1&&b=2", 2, {{"a", "1"}, {"b", "2"}}},
        ParseCase{"SegmentWithoutSeparator", '&', '=', "x&a=1&y", 1, {{"a", "1"}, {"x", nullptr}}},
        ParseCase{"EmptyKey", '&', '=', "=5", 1, {{"", "5"}}},
        ParseCase{"EmptyValue", '&', '=', "a=", 1, {{"a", ""}}},
        ParseCase{"FirstOfTwinsWins", '&', '=', "a=1&a=2", 2, {{"a", "1"}}},
        ParseCase{"CaseIgnored", '&', '=', "Key=v", 1, {{"kEY", "v"}, {"key", "v"}}},
        ParseCase{"KeyKeepsTrailingSpace", '&', '=', "key =1", 1, {{"key", nullptr}, {"key ", "1"}}},
        ParseCase{"KeyLosesLeadingBlanks", '&', '=', " \t\"key=1", 1, {{"key", "1"}}},
        ParseCase{"ValueLosesBlanksAndQuotes", '&', '=', "a= \"x\" \t", 1, {{"a", "x"}}},
        ParseCase{"SingleQuotesStay", '&', '=', "a='x'", 1, {{"a", "'x'"}}},
        ParseCase{"Event", '|', ':', "et:1|eh:2|rt:0|pm:7|dt:line busy", 5,
                  {{"et", "1"}, {"eh", "2"}, {"rt", "0"}, {"pm", "7"}, {"dt", "line busy"}}},
        ParseCase{"ValueKeepsLaterSeparators", '|', ':', "dt:a:b:c", 1, {{"dt", "a:b:c"}}},
        ParseCase{"PipeInTextCutsIt", '|', ':', "dt:a|b", 1, {{"dt", "a"}, {"b", nullptr}}},
        ParseCase{"PipeInTextMakesAPair", '|', ':', "dt:a|x:y", 2, {{"dt", "a"}, {"x", "y"}}},
        // 0x81 0x7C is one GBK character; its second byte is the separator.
        ParseCase{"GbkTrailByteIsAPipe", '|', ':', "dt:\x81|\xB0\xA1:z", 2, {{"dt", "\x81"}, {"\xB0\xA1", "z"}}},
        ParseCase{"OtherSeparatorsAreText", '|', ':', "a=1&b:2", 1, {{"a=1&b", "2"}}},
        ParseCase{"Empty", '&', '=', "", 0, {{"", nullptr}}},
        ParseCase{"Null", '&', '=', nullptr, 0, {{"a", nullptr}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.title); });

TEST(KeyValueRecord, GetIntReadsTheValueAsAtolDoes) {
    CKeyValueRecord record;
    // Reading stops at the first non-digit, so "12abc" gives 12 and "x1" gives 0. The value of e
    // is one above the largest int and is held at 2147483647.
    record.SetText("a=12abc&b=&c=x1&d= -40 &e=2147483648");
    const std::pair<const char*, int> cases[] = {{"a", 12}, {"b", 0}, {"c", 0}, {"d", -40},
                                                 {"e", 2147483647}, {"missing", 0}};
    // An empty value and a missing key both read as 0; only GetValue tells them apart.
    for (const auto& [key, value] : cases) EXPECT_EQ(record.GetInt(key), value) << key;
    EXPECT_EQ(record.GetValue(nullptr), nullptr);
}

TEST(KeyValueRecord, ClearAndNewTextsLeaveNoOldPairs) {
    CKeyValueRecord record;
    std::string many;
    // The text ends in '&', so an empty last segment follows k99 and must not raise the count
    // above 100.
    for (int i = 0; i < 100; ++i) many += "k" + std::to_string(i) + "=" + std::to_string(i * 3) + "&";
    EXPECT_EQ(record.SetText(many.c_str()), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(record.GetInt(("k" + std::to_string(i)).c_str()), i * 3) << i;
    // Going from 100 pairs to one shows that entries beyond the new count cannot be found any
    // more.
    EXPECT_EQ(record.SetText("k5=1"), 1);
    EXPECT_EQ(record.GetValue("k6"), nullptr);
    record.Clear();
    EXPECT_EQ(record.GetPairCount(), 0);
    EXPECT_EQ(record.GetValue("k5"), nullptr);
    // The record parses its own copy: the caller's text is left as it was.
    std::string text = "a=1&b=2";
    EXPECT_EQ(record.SetText(text.c_str()), 2);
    EXPECT_EQ(text, "a=1&b=2");
}

}  // namespace
