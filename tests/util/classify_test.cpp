/*
 * Checks the phone and address classifiers against tables of text and expected kind, with null and
 * empty text sharing the "none" result.
 */
#include "util/classify.h"

#include <gtest/gtest.h>

namespace {

struct KindCase {
    const char* text;
    int kind;
};

// A mobile prefix alone is not enough: 13800 is mobile but 138 is other. One leading 0 is
// accepted, as in 0159.
TEST(Classify, PhoneKind) {
    const KindCase cases[] = {
        {"13800", util::kPhoneMobile},  {"0159", util::kPhoneMobile},  {"1891234", util::kPhoneMobile},
        {"0181", util::kPhoneMobile},   {"021123", util::kPhoneOther}, {"138", util::kPhoneOther},
        {"1400000", util::kPhoneOther}, {"x", util::kPhoneOther},      {"", util::kPhoneNone},
        {nullptr, util::kPhoneNone},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(c.kind, util::PhoneKind(c.text)) << (c.text ? c.text : "(null)");
    }
}

TEST(Classify, AddressKind) {
    const KindCase cases[] = {
        {"10.0.0.1", util::kAddressLocal},
        {"172.200.1.1", util::kAddressLocal},
        {"192.168.1.1", util::kAddressLocal},
        {"127.0.0.1", util::kAddressLocal},
        {"203.0.113.7", util::kAddressPublic},
        {"100.0.0.1", util::kAddressPublic},
        {"1.2.3", util::kAddressNone},
        {"10.0.1", util::kAddressNone},  // 6 characters
        {"", util::kAddressNone},
        {nullptr, util::kAddressNone},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(c.kind, util::AddressKind(c.text)) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
