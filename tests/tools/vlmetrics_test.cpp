// vlmetrics against real publisher processes, scraped by a private
// prometheus and checked by promtool: the figures it serves, the cap on
// event labels, whether a publisher is there, its HTTP side under bad
// requests, and its command line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/tool_process.h"
#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "tests/tools/tool_test.h"

namespace {

using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::UsageCase;

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";

// A publisher of all four record types: args NAME. Says "ready" once
// created, then takes one command a line and answers "ok":
//   rate R S | event ET EH COUNT | log TEXT | spread COUNT | quit
// where spread publishes COUNT events with distinct et values (eh 0), in
// batches that give the reader time, so that few are lost to a full ring.
VL_CHILD(metrics_publisher) {
    const int handle = PIPES_Create(args[0].c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA, 0);
    if (handle <= 0) return 1;
    support::Say("ready");
    std::string line;
    while (support::Hear(&line) && line != "quit") {
        const std::vector<std::string> f = tooltest::SplitFields(line);
        if (f[0] == "rate") {
            PIPES_AppendRate(handle, std::stoi(f[1]), std::stoi(f[2]));
        } else if (f[0] == "log") {
            PIPES_AppendLog(handle, LOG_TO_PIPE, f[1].c_str());
        } else if (f[0] == "event" || f[0] == "spread") {
            const bool spread = f[0] == "spread";
            const int count = std::stoi(spread ? f[1] : f[3]);
            PIPE_EVENT_RECORD event{};
            for (int i = 0; i < count; ++i) {
                event.et = spread ? i : std::stoi(f[1]);
                event.eh = spread ? 0 : std::stoi(f[2]);
                PIPES_AppendEvent(handle, &event);
                if (spread && i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        support::Say("ok");
    }
    PIPES_Destroy(handle);
    return 0;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Sends `request` to 127.0.0.1:port and returns everything received until
// the server closes the connection or timeoutMs pass; `*closed` tells
// which. A server that closes while the request is still being sent gives
// what arrived (often nothing).
std::string Exchange(int port, const std::string& request, bool* closed = nullptr, int timeoutMs = 5000) {
    if (closed != nullptr) *closed = false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        if (closed != nullptr) *closed = true;
        return "";
    }
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

std::string Get(int port, const std::string& path) {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The body of an HTTP answer, after its head.
std::string Body(const std::string& answer) {
    const size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? "" : answer.substr(head + 4);
}

std::string UrlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (isalnum(b) || b == '_' || b == '-' || b == '.') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// A vlmetrics process on 127.0.0.1 and a port it picked itself.
class Exporter {
public:
    bool Start(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        return StartWith(all, "/metrics");
    }
    // Starts it with exactly `args`, which listen on 127.0.0.1 port 0 and
    // serve the metrics at `path`.
    bool StartWith(const std::vector<std::string>& args, const std::string& path) {
        if (!m_process.Start(VLMETRICS, args)) return false;
        const std::string marker = "serving http://127.0.0.1:";
        if (!m_process.WaitForErr(marker)) return false;
        const std::string& seen = m_process.ErrSeen();
        const size_t at = seen.find(marker) + marker.size();
        m_port = std::atoi(seen.c_str() + at);
        const size_t slash = seen.find('/', at);
        if (slash == std::string::npos || seen.compare(slash, path.size() + 1, path + "\n") != 0) return false;
        return m_port > 0;
    }
    int Port() const { return m_port; }
    ToolProcess& Process() { return m_process; }
    std::string Metrics() { return Body(Get(m_port, "/metrics")); }
    // Stops it as an operator would; its exit code.
    int Stop() {
        m_process.Signal(SIGTERM);
        return m_process.Wait();
    }

private:
    ToolProcess m_process;
    int m_port = -1;
};

// The value of the sample `series` (name and labels exactly as served) in
// an exposition text; NaN when it is not there.
double Sample(const std::string& text, const std::string& series) {
    const std::string start = series + " ";
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size()) {
        if (at == 0 || text[at - 1] == '\n') return std::strtod(text.c_str() + at + start.size(), nullptr);
    }
    return std::nan("");
}

// Scrapes `exporter` until `series` reaches `value` (10 s at most); the last
// text scraped.
std::string AwaitSample(Exporter& exporter, const std::string& series, double value) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = exporter.Metrics();
        if (Sample(text, series) == value) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// A private prometheus scraping one target every second, with its own
// configuration and storage in a temporary folder that Stop removes.
class PrivatePrometheus {
public:
    ~PrivatePrometheus() { Stop(); }

    bool Start(int targetPort) {
        char folder[] = "/tmp/vlprom.XXXXXX";
        if (mkdtemp(folder) == nullptr) return false;
        m_folder = folder;
        const std::string config = m_folder + "/prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                              << "scrape_configs:\n  - job_name: vlmetrics\n    static_configs:\n"
                              << "      - targets: ['127.0.0.1:" << targetPort << "']\n";
        m_port = FreePort();
        if (!m_process.Start(
                kPrometheus,
                {"--config.file=" + config, "--storage.tsdb.path=" + m_folder + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(m_port), "--log.level=error"})) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (Get(m_port, "/-/ready").find(" 200 ") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Stops it by its pid and removes its folder.
    void Stop() {
        if (m_process.Pid() > 0 && m_process.Wait(0) < 0) {
            m_process.Signal(SIGTERM);
            if (m_process.Wait(10000) < 0) m_process.Signal(SIGKILL);
            m_process.Wait();
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
            m_folder.clear();
        }
    }

    // The value of an instant query that gives one series; NaN otherwise.
    double Query(const std::string& expr) {
        const std::string body = Body(Get(m_port, "/api/v1/query?query=" + UrlEncoded(expr)));
        const size_t value = body.find("\"value\":[");
        if (value == std::string::npos || body.find("\"value\":[", value + 1) != std::string::npos) {
            return std::nan("");
        }
        const size_t quote = body.find('"', body.find(',', value));
        return std::strtod(body.c_str() + quote + 1, nullptr);
    }

    // Queries until `expr` gives `expected` or timeoutMs pass; the last value.
    double WaitFor(const std::string& expr, double expected, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        double value = std::nan("");
        while (std::chrono::steady_clock::now() < end) {
            value = Query(expr);
            if (value == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return value;
    }

    const std::string& Folder() const { return m_folder; }

private:
    ToolProcess m_process;
    std::string m_folder;
    int m_port = -1;
};

bool Installed(const char* path) { return access(path, X_OK) == 0; }

std::string Series(const std::string& name, const std::string& set, const std::string& labels = "") {
    return name + "{set=\"" + set + "\"" + labels + "}";
}

// A publisher process of a fresh channel set NAME and a vlmetrics serving
// it, and NAME + each of `more` besides.
class VlmetricsSet : public testing::Test {
protected:
    void StartBoth(const std::string& tag, const std::vector<std::string>& more = {}) {
        name = support::UniqueName(tag);
        ASSERT_TRUE(publisher.Spawn("metrics_publisher", {name}));
        ASSERT_TRUE(publisher.Expect("ready"));
        std::vector<std::string> sets{name};
        for (const std::string& suffix : more) sets.push_back(name + suffix);
        ASSERT_TRUE(exporter.Start(sets));
    }
    void Publish(const std::string& command, int timeoutMs = 10000) {
        ASSERT_TRUE(publisher.WriteLine(command));
        ASSERT_TRUE(publisher.Expect("ok", timeoutMs));
    }

    std::string name;
    support::Child publisher;
    Exporter exporter;
};

TEST_F(VlmetricsSet, ScrapedByPrometheus) {
    if (!Installed(kPrometheus)) GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(StartBoth("prom"));
    PrivatePrometheus prometheus;
    ASSERT_TRUE(prometheus.Start(exporter.Port()));
    const std::string folder = prometheus.Folder();

    EXPECT_EQ(prometheus.WaitFor(Series("vesperlink_publisher_up", name), 1), 1);
    // The subscriber hands on only the newest of the rates it reads at
    // once: the second rate waits until the first has arrived.
    int rates = 0;
    for (const char* command : {"rate 10 20", "rate 120 -96", "event 3 7 5", "event 3 8 2", "log hello"}) {
        ASSERT_NO_FATAL_FAILURE(Publish(command));
        if (std::string(command).rfind("rate", 0) == 0) {
            AwaitSample(exporter, Series("vesperlink_records_total", name, ",type=\"rate\""), ++rates);
        }
    }
    EXPECT_EQ(prometheus.WaitFor(Series("vesperlink_records_total", name, ",type=\"event\""), 7), 7);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_rate", name, ",field=\"r\"")), 120);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_rate", name, ",field=\"s\"")), -96);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_records_total", name, ",type=\"rate\"")), 2);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_records_total", name, ",type=\"log\"")), 1);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_events_total", name, ",et=\"3\",eh=\"7\"")), 5);
    EXPECT_EQ(prometheus.Query(Series("vesperlink_events_total", name, ",et=\"3\",eh=\"8\"")), 2);
    const double stamp = prometheus.Query(Series("vesperlink_rate_timestamp_seconds", name));
    EXPECT_NEAR(stamp, static_cast<double>(time(nullptr)), 60);
    EXPECT_GE(prometheus.Query("vesperlink_exporter_scrapes_total"), 1);

    ASSERT_TRUE(publisher.WriteLine("quit"));
    ASSERT_EQ(publisher.Wait(), 0);
    EXPECT_EQ(prometheus.WaitFor(Series("vesperlink_publisher_up", name), 0), 0);

    support::Child returned;
    ASSERT_TRUE(returned.Spawn("metrics_publisher", {name}));
    ASSERT_TRUE(returned.Expect("ready"));
    EXPECT_EQ(prometheus.WaitFor(Series("vesperlink_publisher_up", name), 1), 1);
    ASSERT_TRUE(returned.WriteLine("rate 5 6"));
    ASSERT_TRUE(returned.Expect("ok"));
    EXPECT_EQ(prometheus.WaitFor(Series("vesperlink_rate", name, ",field=\"r\""), 5), 5);
    // The counters go on across the publisher's absence.
    EXPECT_EQ(prometheus.Query(Series("vesperlink_records_total", name, ",type=\"rate\"")), 3);

    prometheus.Stop();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(exporter.Stop(), 0);
}

// The text as served, with a rate, events and a set name with a quote and
// a line feed, passes promtool's check line by line.
TEST_F(VlmetricsSet, ExpositionPassesPromtool) {
    if (!Installed(kPromtool)) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(StartBoth("fmt", {"_q\"b\nx"}));
    for (const char* command : {"rate 1 2", "event 1 1 1", "event -5 2147483647 3"}) {
        ASSERT_NO_FATAL_FAILURE(Publish(command));
    }
    const std::string text =
        AwaitSample(exporter, Series("vesperlink_records_total", name, ",type=\"event\""), 4);
    EXPECT_EQ(Sample(text, Series("vesperlink_events_total", name, ",et=\"-5\",eh=\"2147483647\"")), 3);
    EXPECT_EQ(Sample(text, Series("vesperlink_publisher_up", name + "_q\\\"b\\nx")), 0);
    EXPECT_NE(Get(exporter.Port(), "/metrics").find("Content-Type: text/plain; version=0.0.4"),
              std::string::npos);

    EXPECT_EQ(Sample(text, Series("vesperlink_rate", name, ",field=\"s\"")), 2);
    EXPECT_EQ(Sample(text, "vesperlink_exporter_build_info{version=\"" VL_VERSION "\"}"), 1);

    // Exit 1 is a parse error, 3 a lint finding: neither is allowed.
    const tooltest::ToolResult checked = RunTool(kPromtool, {"check", "metrics"}, text);
    EXPECT_EQ(checked.exit, 0) << checked.out << checked.err << "\n" << text;
    EXPECT_EQ((checked.out + checked.err).find_first_not_of("\n "), std::string::npos) << checked.out << checked.err;
    EXPECT_EQ(exporter.Stop(), 0);
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// 10^5 distinct event labels: the first 1000 (the default cap) keep their
// own, the rest are counted under "other", every event is counted once, and
// the exporter's memory and answer stay the size of the cap.
TEST_F(VlmetricsSet, EventLabelsAreCapped) {
    ASSERT_NO_FATAL_FAILURE(StartBoth("cap"));

    const std::string eventCount = Series("vesperlink_records_total", name, ",type=\"event\"");
    auto settled = [&](double events) { return AwaitSample(exporter, eventCount, events); };
    ASSERT_NO_FATAL_FAILURE(Publish("spread 30000"));
    std::string text = settled(30000);
    const long before = ResidentKiB(exporter.Process().Pid());

    ASSERT_NO_FATAL_FAILURE(Publish("spread 100000", 60000));
    text = settled(130000);
    const long after = ResidentKiB(exporter.Process().Pid());

    const double events = Sample(text, eventCount);
    // A full ring may drop a few, but most arrive.
    EXPECT_GT(events, 120000);
    EXPECT_EQ(Sample(text, Series("vesperlink_event_label_sets", name)), 1000);
    EXPECT_EQ(Sample(text, "vesperlink_event_label_sets_limit"), 1000);
    const double own = Sample(text, Series("vesperlink_events_total", name, ",et=\"0\",eh=\"0\""));
    EXPECT_EQ(own, 2);
    double labelled = 0;
    for (size_t at = 0; (at = text.find("\nvesperlink_events_total{", at)) != std::string::npos; ++at) {
        labelled += std::strtod(text.c_str() + text.find("} ", at) + 2, nullptr);
    }
    EXPECT_EQ(labelled, events);
    EXPECT_GT(Sample(text, Series("vesperlink_events_total", name, ",et=\"other\",eh=\"other\"")), 0);
    EXPECT_LT(text.size(), 200u * 1000);
    // 10^5 more table entries would take several MiB. ThreadSanitizer's
    // shadow memory grows with every page the exporter touches, so there the
    // bound is left to the other builds (the cap itself is checked above).
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after - before, 1536) << before << " KiB before, " << after << " KiB after";
#else
    (void)before;
    (void)after;
#endif
    EXPECT_EQ(exporter.Stop(), 0);
}

struct BadRequest {
    const char* title;
    std::string request;
    const char* status;  // the answer's status code; "" for none
    bool mayClose;       // a closed connection without an answer will do
};

void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.title; }

class VlmetricsHttp : public testing::TestWithParam<BadRequest> {};

// Every bad request gets its answer or a closed connection within the
// bound, and the server serves the next scrape as before.
TEST_P(VlmetricsHttp, BadRequestIsAnsweredOrClosed) {
    Exporter exporter;
    ASSERT_TRUE(exporter.Start({support::UniqueName("http")}));
    bool closed = false;
    const std::string answer = Exchange(exporter.Port(), GetParam().request, &closed, 15000);
    if (GetParam().mayClose && answer.empty()) {
        EXPECT_TRUE(closed);
    } else {
        EXPECT_EQ(answer.substr(0, 13), std::string("HTTP/1.1 ") + GetParam().status + " ")
            << answer.substr(0, 200);
    }
    EXPECT_NE(Get(exporter.Port(), "/metrics").find("HTTP/1.1 200 "), std::string::npos);
    EXPECT_EQ(exporter.Stop(), 0);
}

const std::string kHugeHeader =
    "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(1 << 20, 'a') + "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, VlmetricsHttp,
    testing::Values(
        BadRequest{"OtherPath", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "404", false},
        BadRequest{"Post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "404", false},
        BadRequest{"HeadOfOtherPath", "HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n", "404", false},
        BadRequest{"MetricsWithSuffix", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "404", false},
        BadRequest{"Garbage", "\x01\x02 nonsense \xff\r\n\r\n", "400", false},
        BadRequest{"LineWithoutSpace", "GARBAGE\r\n\r\n", "400", false},
        BadRequest{"MethodAlone", "GET\r\n", "400", false},
        BadRequest{"NoVersion", "GET /metrics\r\n\r\n", "400", false},
        BadRequest{"HugeHeader", kHugeHeader, "431", true},
        BadRequest{"HugeRequestLine", "GET /" + std::string(1 << 20, 'm') + " HTTP/1.1\r\n\r\n", "414", true},
        BadRequest{"Unfinished", "GET /metrics HTTP/1.1\r\nHost: x\r\n", "", true}),
    [](const testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.title); });

// Connections to 127.0.0.1:port that an attacker holds open on a thread of
// their own: `idle` that send nothing and `trickling` that send one byte of
// a head that never ends every 500 ms. Each one the server closes is opened
// again 100 ms later, as an attacker would.
class Siege {
public:
    Siege(int port, int idle, int trickling) : m_port(port), m_links(static_cast<size_t>(idle + trickling)) {
        for (int i = 0; i < trickling; ++i) m_links[static_cast<size_t>(i)].trickles = true;
        m_thread = std::thread([this] { Run(); });
    }
    ~Siege() {
        m_stop = true;
        m_thread.join();
        for (Link& link : m_links) {
            if (link.fd >= 0) close(link.fd);
        }
    }
    // True once every connection was made at least once (10 s at most).
    bool WaitEstablished() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_established.wait_for(hold, std::chrono::seconds(10), [this] { return m_connected; });
    }
    int Reconnects() const { return m_reconnects.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Link {
        int fd = -1;
        bool trickles = false;
        bool ever = false;
        size_t sent = 0;
        Clock::time_point due{};  // of the next byte, or of the reconnect
    };

    void Connect(Link* link) {
        link->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        connect(link->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
        link->sent = 0;
        link->due = Clock::now() + std::chrono::milliseconds(500);
        if (link->ever) ++m_reconnects;
        link->ever = true;
    }

    void Run() {
        static const std::string kHead = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<pollfd> ready(m_links.size());
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            bool all = true;
            for (size_t i = 0; i < m_links.size(); ++i) {
                Link& link = m_links[i];
                if (link.fd < 0 && now >= link.due) Connect(&link);
                all = all && link.ever;
                if (link.fd >= 0 && link.trickles && now >= link.due) {
                    const char byte = link.sent < kHead.size() ? kHead[link.sent] : 'a';
                    if (send(link.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++link.sent;
                    link.due = now + std::chrono::milliseconds(500);
                }
                ready[i] = pollfd{link.fd, POLLIN, 0};
            }
            if (all && !m_connected) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_connected = true;
                m_established.notify_all();
            }
            if (poll(ready.data(), ready.size(), 50) <= 0) continue;
            for (size_t i = 0; i < m_links.size(); ++i) {
                Link& link = m_links[i];
                if (link.fd < 0 || ready[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                close(link.fd);
                link.fd = -1;
                link.due = Clock::now() + std::chrono::milliseconds(100);
            }
        }
    }

    const int m_port;
    std::vector<Link> m_links;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reconnects{0};
    std::mutex m_lock;
    std::condition_variable m_established;
    bool m_connected = false;
    std::thread m_thread;
};

// 100 trickling and 100 idle connections, held and renewed, stop no scrape:
// each is answered within 10 s, also after the trickling heads have outlived
// any idle timeout many times over.
TEST(Vlmetrics, ScrapesAreAnsweredUnderASiegeOfSlowAndIdleConnections) {
    Exporter exporter;
    const std::string name = support::UniqueName("siege");
    ASSERT_TRUE(exporter.Start({name}));
    Siege siege(exporter.Port(), 100, 100);
    ASSERT_TRUE(siege.WaitEstablished());
    // Twice the longest a head may take, and longer than the idle timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    int scrapes = 0;
    double slowest = 0;
    while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Exchange(
            exporter.Port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", nullptr, 10000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ") << "scrape " << scrapes << " after " << seconds << " s";
        slowest = std::max(slowest, seconds);
        EXPECT_EQ(Sample(Body(answer), Series("vesperlink_publisher_up", name)), 0);
        ++scrapes;
    }
    // The server closed connections to make room, so the attack went on
    // with fresh ones.
    EXPECT_GT(siege.Reconnects(), 0);
    RecordProperty("scrapes", scrapes);
    RecordProperty("slowest_scrape_ms", static_cast<int>(slowest * 1000));
    RecordProperty("siege_reconnects", siege.Reconnects());
    EXPECT_EQ(exporter.Stop(), 0);
}

// A head that trickles in is closed some seconds after its connection
// began, however steadily it trickles (an idle timeout never fires on it).
TEST(Vlmetrics, TricklingHeadIsClosedWhileSlotsAreFree) {
    Exporter exporter;
    ASSERT_TRUE(exporter.Start({support::UniqueName("trickle")}));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(exporter.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    bool closed = false;
    std::string answer;
    // 40 bytes at one every 300 ms: 12 s, three times the bound of a head.
    for (size_t sent = 0; sent < 40 && !closed; ++sent) {
        if (send(fd, &head[sent], 1, MSG_NOSIGNAL) != 1) break;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 300) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) answer.append(buffer, static_cast<size_t>(n));
            closed = n <= 0;
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_NE(Get(exporter.Port(), "/metrics").find("HTTP/1.1 200 "), std::string::npos);
    EXPECT_EQ(exporter.Stop(), 0);
}

// A set that another process holds locked is reported as busy, not as
// missing, and as down until it can be opened.
TEST(Vlmetrics, SaysABusySetIsBusy) {
    const std::string name = support::UniqueName("busy");
    support::Child publisher;
    ASSERT_TRUE(publisher.Spawn("metrics_publisher", {name}));
    ASSERT_TRUE(publisher.Expect("ready"));
    // The gate byte (1) of the log channel's file, which every open passes.
    support::Child holder;
    ASSERT_TRUE(holder.Spawn(
        "lock_byte", {"/dev/shm/vl.u" + std::to_string(geteuid()) + ".qel_softswitch_logpipe_" + name, "1"}));
    ASSERT_TRUE(holder.Expect("held"));
    Exporter exporter;
    ASSERT_TRUE(exporter.Start({name}));
    EXPECT_NE(exporter.Process().ErrSeen().find("is busy: locked by another process"), std::string::npos)
        << exporter.Process().ErrSeen();
    EXPECT_EQ(Sample(exporter.Metrics(), Series("vesperlink_publisher_up", name)), 0);
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_EQ(Sample(AwaitSample(exporter, Series("vesperlink_publisher_up", name), 1),
                     Series("vesperlink_publisher_up", name)),
              1);
    EXPECT_EQ(exporter.Stop(), 0);
}

// The value of the header `name` in an HTTP answer's head; "" when absent.
std::string Header(const std::string& answer, const std::string& name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// HEAD answers as GET does, with the same head and without a body.
TEST(Vlmetrics, HeadAnswersAsGetWithoutBody) {
    Exporter exporter;
    ASSERT_TRUE(exporter.Start({support::UniqueName("head")}));
    for (const char* path : {"/metrics", "/"}) {
        const std::string get = Get(exporter.Port(), path);
        bool closed = false;
        const std::string head = Exchange(
            exporter.Port(), std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            &closed);
        EXPECT_TRUE(closed) << path;
        EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 200 ") << path << ": " << head;
        EXPECT_EQ(Header(head, "Content-Type"), Header(get, "Content-Type")) << path;
        EXPECT_NE(Header(get, "Content-Type"), "") << path;
        EXPECT_GT(std::atoi(Header(head, "Content-Length").c_str()), 0) << path << ": " << head;
        EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << path << ": " << head;
    }
    EXPECT_EQ(exporter.Stop(), 0);
}

// The options other exporters take: the listening address and the path of
// the metrics, which the index page then links to.
TEST(Vlmetrics, TakesTheListenAddressAndTelemetryPathOptions) {
    Exporter exporter;
    const std::string name = support::UniqueName("opts");
    ASSERT_TRUE(exporter.StartWith({"--web.listen-address=127.0.0.1:0", "--web.telemetry-path", "/probe/x", name},
                                   "/probe/x"))
        << exporter.Process().ErrSeen();
    const std::string answer = Get(exporter.Port(), "/probe/x");
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_EQ(Sample(Body(answer), Series("vesperlink_publisher_up", name)), 0);
    EXPECT_EQ(Get(exporter.Port(), "/metrics").substr(0, 13), "HTTP/1.1 404 ");
    EXPECT_NE(Body(Get(exporter.Port(), "/")).find("href=\"/probe/x\""), std::string::npos);
    EXPECT_EQ(exporter.Stop(), 0);
}

// The index page links to the metrics.
TEST(Vlmetrics, IndexLinksToMetrics) {
    Exporter exporter;
    ASSERT_TRUE(exporter.Start({support::UniqueName("index")}));
    const std::string answer = Get(exporter.Port(), "/");
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_NE(Body(answer).find("href=\"/metrics\""), std::string::npos);
    EXPECT_EQ(exporter.Stop(), 0);
}

// The cases that get as far as the server take the set's reader lock
// first: a name of their own, so that cases run at once do not meet there.
const std::string kArgsSet = support::UniqueName("args");

class VlmetricsArgs : public testing::TestWithParam<UsageCase> {};

TEST_P(VlmetricsArgs, RefusedWithExit2) { tooltest::CheckUsage(VLMETRICS, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    CommandLines, VlmetricsArgs,
    testing::Values(
        UsageCase{"NoName", {}, 2, "missing the channel-set NAME"},
        UsageCase{"ThreeSets", {"a", "b", "c"}, 2, "at most two channel sets"},
        UsageCase{"SameSetTwice", {"a", "a"}, 2, "named twice"},
        UsageCase{"NegativeCap", {"--max-event-labels", "-1", "a"}, 2, "--max-event-labels needs a number"},
        UsageCase{"NoPort", {"--listen", "127.0.0.1", kArgsSet}, 2, "not an address to listen on", false},
        UsageCase{"BareIpv6", {"--listen", "::1:80", kArgsSet}, 2, "not an address to listen on", false},
        UsageCase{"PortTooLarge", {"--listen", "127.0.0.1:65536", kArgsSet}, 2, "not an address to listen on", false},
        UsageCase{"NotThisMachine", {"--listen", "192.0.2.1:9477", kArgsSet}, 2, "not an address of this machine", false},
        UsageCase{"UnknownOption", {"--bogus", "a"}, 2, "unknown option"},
        UsageCase{"RelativeTelemetryPath", {"--web.telemetry-path=metrics", "a"}, 2, "--web.telemetry-path needs a path"},
        UsageCase{"TelemetryPathWithSpace", {"--web.telemetry-path", "/a b", "a"}, 2, "--web.telemetry-path needs a path"},
        UsageCase{"ListenAddressWithoutPort", {"--web.listen-address", "127.0.0.1", kArgsSet}, 2, "not an address to listen on", false},
        UsageCase{"BackslashInName", {"Global\\a"}, 2, "must not hold a backslash"}),
    tooltest::UsageCaseName);

// A port another exporter holds: a clear message and exit 2.
TEST(Vlmetrics, AddressInUseExits2) {
    Exporter first;
    ASSERT_TRUE(first.Start({support::UniqueName("busy")}));
    const std::string address = "127.0.0.1:" + std::to_string(first.Port());
    const tooltest::ToolResult second =
        RunTool(VLMETRICS, {"--listen", address, support::UniqueName("busy")});
    EXPECT_EQ(second.exit, 2);
    EXPECT_NE(second.err.find("address " + address + " is already in use"), std::string::npos) << second.err;
    EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
