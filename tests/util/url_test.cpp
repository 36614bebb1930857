/*
 * Checks the test for an http URL and the routine that splits one into host, port, path and query.
 * Each text part goes into a buffer with a size of its own, and Field puts guard bytes behind it
 * to reveal a write too far. Host and port decide the result: if either is unusable the call
 * returns 0 and reports nothing, while a path or query that does not fit is left empty and the
 * call still returns 1.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The scheme is matched without regard to case, and at least one character must follow the two
// slashes.
TEST(Url, IsHttpUrl) {
    EXPECT_EQ(1, util::IsHttpUrl("http://a"));
    EXPECT_EQ(1, util::IsHttpUrl("HTTP://host/x"));
    EXPECT_EQ(0, util::IsHttpUrl("http://"));
    EXPECT_EQ(0, util::IsHttpUrl("https://a"));
    EXPECT_EQ(0, util::IsHttpUrl("http:/a"));
    EXPECT_EQ(0, util::IsHttpUrl("ftp://a"));
    EXPECT_EQ(0, util::IsHttpUrl(""));
    EXPECT_EQ(0, util::IsHttpUrl(nullptr));
}

// A field buffer with guard bytes behind it.
template <int N>
struct Field {
    char bytes[N + 4];
    // The fill holds no terminator, so a part reads as empty only if the routine wrote one.
    Field() { std::memset(bytes, '#', sizeof bytes); }
    char* data() { return bytes; }
    // Gives N, not the size of the array, so the routine is never told of the four guard bytes.
    int size() const { return N; }
    bool GuardIntact() const { return std::memcmp(bytes + N, "####", 4) == 0; }
};

struct UrlCase {
    const char* url;
    int result;
    const char* host;
    int port;
    const char* path;
    const char* query;
};

// The path keeps its leading slash, the query loses its '?'. The first '?' ends host, port or
// path, and whatever follows belongs to the query: "h:81?q/r" has no path, and "/p?q?r" gives the
// query "q?r". Without a port the result is 80; a written port must lie in 1 to 65535.
TEST(Url, SplitHttpUrlParts) {
    const UrlCase cases[] = {
        {"http://example.org", 1, "example.org", 80, "", ""},
        {"http://example.org/", 1, "example.org", 80, "/", ""},
        {"Http://h:8080/a/b?x=1&y=2", 1, "h", 8080, "/a/b", "x=1&y=2"},
        {"http://h?q", 1, "h", 80, "", "q"},
        {"http://h:81?q/r", 1, "h", 81, "", "q/r"},
        {"http://h/p?q?r", 1, "h", 80, "/p", "q?r"},
        {"http://:80/p", 0, "", 0, "", ""},      // no host
        {"http://h:/p", 0, "", 0, "", ""},       // empty port
        {"http://h:8x/p", 0, "", 0, "", ""},     // port not a number
        {"http://h:65536/p", 0, "", 0, "", ""},  // port out of range
        {"http://h:0/p", 0, "", 0, "", ""},
        {"ftp://h/p", 0, "", 0, "", ""},
    };
    for (const UrlCase& c : cases) {
        Field<32> host, path, query;
        // No row expects -7, so the 0 in the failing rows shows that the call itself set the port.
        int port = -7;
        EXPECT_EQ(c.result, util::SplitHttpUrl(c.url, host.data(), host.size(), &port, path.data(),
                                               path.size(), query.data(), query.size()))
            << c.url;
        EXPECT_STREQ(c.host, host.data()) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_STREQ(c.path, path.data()) << c.url;
        EXPECT_STREQ(c.query, query.data()) << c.url;
    }
}

TEST(Url, PartsLongerThanTheirBuffersAreSkippedInside) {
    const std::string longHost(40, 'h');
    const std::string longPath = "/" + std::string(40, 'p');
    const std::string longQuery(40, 'q');

    {  // path and query too long: skipped, the host still counts
        Field<8> host, path, query;
        int port = 0;
        // The path has 41 characters and the query 40, against 8 bytes each, while "abc" fits.
        const std::string url = "http://abc:99" + longPath + "?" + longQuery;
        EXPECT_EQ(1, util::SplitHttpUrl(url.c_str(), host.data(), host.size(), &port, path.data(),
                                        path.size(), query.data(), query.size()));
        EXPECT_STREQ("abc", host.data());
        EXPECT_EQ(99, port);
        EXPECT_STREQ("", path.data());
        EXPECT_STREQ("", query.data());
        EXPECT_TRUE(host.GuardIntact() && path.GuardIntact() && query.GuardIntact());
    }
    {  // the host too long: nothing is reported, not a cut host name
        Field<8> host, path, query;
        int port = 0;
        const std::string url = "http://" + longHost + "/p?q";
        // The path "/p" would fit its buffer, but it comes back empty too: a host that does not
        // fit fails the whole call.
        EXPECT_EQ(0, util::SplitHttpUrl(url.c_str(), host.data(), host.size(), &port, path.data(),
                                        path.size(), query.data(), query.size()));
        EXPECT_STREQ("", host.data());
        EXPECT_STREQ("", path.data());
        EXPECT_EQ(0, port);
        EXPECT_TRUE(host.GuardIntact() && path.GuardIntact() && query.GuardIntact());
    }
    {  // exact fit: 7 bytes and the terminator in 8
        Field<8> host;
        // Null with size 0 marks a part as not wanted, the port pointer included. The path "/x" is
        // then passed over without an error.
        EXPECT_EQ(1, util::SplitHttpUrl("http://1234567/x", host.data(), host.size(), nullptr, nullptr, 0,
                                        nullptr, 0));
        EXPECT_STREQ("1234567", host.data());
        EXPECT_TRUE(host.GuardIntact());
    }
    {  // parts not wanted
        int port = 0;
        // A host that is not asked for differs from one that does not fit: the call still returns
        // 1 and reports the port.
        EXPECT_EQ(1, util::SplitHttpUrl("http://h:1234/x", nullptr, 0, &port, nullptr, 0, nullptr, 0));
        EXPECT_EQ(1234, port);
    }
}

}  // namespace
