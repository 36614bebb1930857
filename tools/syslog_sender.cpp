#include "tools/syslog_sender.h"

#include <gnutls/gnutls.h>
#include <poll.h>

#include <chrono>

namespace syslogmsg {

namespace {

// How long one connection attempt and one TLS handshake may take.
constexpr int kConnectTimeoutMs = 5000;
// The sender looks at the stop flag at least this often while it waits.
constexpr int kSliceMs = 100;
// While frames wait for their acknowledgement, it looks this often.
constexpr int kAckPollMs = 5;
// Frames written but not yet taken from the queue at a time, so that the
// queue alone bounds what waits.
constexpr size_t kMaxUnwritten = 512;
// Acknowledged frames kept for a collector that resets the connection.
constexpr int64_t kKeepAckedMs = 1000;
constexpr size_t kKeepAckedBytes = 1024 * 1024;
// A connection that lasted this long resets the back-off.
constexpr int64_t kStableMs = 2000;

class CSteadyClock : public CSenderClock {
public:
    int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void WaitFor(std::unique_lock<std::mutex>& hold, std::condition_variable& wake, int64_t ms,
                 const std::function<bool()>& done) override {
        wake.wait_for(hold, std::chrono::milliseconds(ms), done);
    }
};

}  // namespace

CSenderClock& SteadyClock() {
    static CSteadyClock clock;
    return clock;
}

CSyslogSender::CSyslogSender(const Settings& settings, Say say) : CSyslogSender(settings, std::move(say), Seams()) {}

CSyslogSender::CSyslogSender(const Settings& settings, Say say, Seams seams)
    : m_settings(settings),
      m_say(std::move(say)),
      m_clock(seams.clock != nullptr ? seams.clock : &SteadyClock()),
      m_connect(std::move(seams.connect)) {}

CSyslogSender::~CSyslogSender() {
    if (m_thread.joinable()) Stop(0);
    m_link.reset();
    if (m_cred != nullptr) {
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(m_cred));
    }
}

bool CSyslogSender::Start(std::string* error) {
    if (m_settings.tls) {
        gnutls_certificate_credentials_t cred = nullptr;
        if (gnutls_certificate_allocate_credentials(&cred) < 0) {
            *error = "cannot set up TLS";
            return false;
        }
        // Stored before the certificates are loaded, so that the destructor frees the credentials
        // when one of the returns below reports a failure.
        m_cred = cred;
        int loaded = 0;
        if (m_settings.caFile.empty()) {
            loaded = gnutls_certificate_set_x509_system_trust(cred);
        } else {
            loaded = gnutls_certificate_set_x509_trust_file(cred, m_settings.caFile.c_str(), GNUTLS_X509_FMT_PEM);
        }
        // Both loaders return the number of certificates they took, or a negative error code. Zero
        // is no error to GnuTLS, but with verification on every handshake would then fail, so it
        // is refused below before the thread starts.
        if (loaded < 0) {
            *error = std::string("cannot load the trusted certificates: ") + gnutls_strerror(loaded);
            return false;
        }
        if (loaded == 0 && m_settings.verify) {
            *error = m_settings.caFile.empty() ? "the system trusts no certificate authority (--ca-file names one)"
                                               : "the CA file holds no certificate";
            return false;
        }
    }
    // Started last: the thread reads m_cred without a lock, so the credentials must be complete by
    // now.
    m_thread = std::thread(&CSyslogSender::Run, this);
    return true;
}

bool CSyslogSender::Push(std::string&& frame) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The limit counts m_queue alone; frames already moved to m_out come on top of it. A
        // refused frame has not been moved from, so the caller still holds its bytes.
        if (m_queue.size() >= m_settings.queueLimit) {
            ++m_totals.dropped;
            return false;
        }
        // The sender sleeps for new frames only while the queue is empty, so a wake-up is needed
        // just for the first frame put into an empty queue.
        wake = m_queue.empty();
        m_queue.push_back(std::move(frame));
        ++m_totals.queued;
    }
    if (wake) m_wake.notify_one();
    return true;
}

void CSyslogSender::Stop(int drainMs) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
        m_drainUntilMs = Now() + drainMs;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> hold(m_lock);
    m_totals.unsent = m_queue.size() + m_out.Unacknowledged();
}

CSyslogSender::Totals CSyslogSender::GetTotals() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_totals;
}

std::string CSyslogSender::Where() const {
    // A colon can occur only in an IPv6 address here, as the port is separate; the brackets keep
    // the two apart, as in [::1]:6514.
    const bool v6 = m_settings.host.find(':') != std::string::npos;
    return (v6 ? "[" + m_settings.host + "]" : m_settings.host) + ":" + m_settings.port;
}

// True once the owner asked to stop and the time to drain is over.
bool CSyslogSender::StopNow() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stop && Now() >= m_drainUntilMs;
}

bool CSyslogSender::Connect(std::string* reason) {
    m_acked = 0;
    if (m_connect) {
        m_link = m_connect(reason);
        return m_link != nullptr;
    }
    const auto giveUp = [this] { return StopNow(); };
    const int fd = ConnectTcp(m_settings.host, m_settings.port, kConnectTimeoutMs, kSliceMs, giveUp, reason);
    if (fd < 0) return false;
    if (m_settings.tls) {
        const CTlsTransport::Peer peer{&m_settings.host, m_cred, m_settings.verify};
        m_link = CTlsTransport::Handshake(fd, peer, kConnectTimeoutMs, kSliceMs, [this] { return Now(); }, giveUp,
                                          reason);
    } else {
        m_link = std::make_unique<CPlainTransport>(fd);
    }
    return m_link != nullptr;
}

void CSyslogSender::Disconnect(const std::string& reason, bool reset) {
    COutQueue::Rewound rewound;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        rewound = m_out.Rewind(reset);
        m_totals.sent -= rewound.withdrawn;
        m_totals.resent += rewound.again;
    }
    m_chunk.clear();
    m_link.reset();
    std::string line = "disconnected from " + Where() + ": " + reason;
    if (rewound.again > 0) line += "; " + std::to_string(rewound.again) + " messages will be sent again whole";
    m_say(line);
}

bool CSyslogSender::ReadSome() {
    const CTransport::Io io = m_link->Receive();
    if (io.status == CTransport::Status::kDone || io.status == CTransport::Status::kAgain) return true;
    Disconnect(io.reason, io.reset);
    return false;
}

bool CSyslogSender::WriteSome() {
    if (!m_link->WantsWrite()) {
        m_out.NextChunk(m_link->ChunkLimit(), &m_chunk);
        if (m_chunk.empty()) return true;
    }
    const uint64_t before = m_link->Pushed();
    const CTransport::Io io = m_link->Send(m_chunk.data(), m_chunk.size());
    if (io.status == CTransport::Status::kAgain) {
        if ((WaitForSocket(m_link->Fd(), POLLOUT | POLLIN, kSliceMs) & POLLIN) != 0) return ReadSome();
        return true;
    }
    if (io.status != CTransport::Status::kDone) {
        Disconnect(io.reason, io.reset);
        return false;
    }
    // Which frames the written bytes finished. Through TLS a frame counts
    // as ending where the record that carried it ended.
    m_out.Wrote(io.bytes, before, m_link->Pushed(), m_link->EndsAtWrite());
    return true;
}

void CSyslogSender::UpdateAcked() {
    if (m_link == nullptr) return;
    uint64_t acked = 0;
    if (m_link->Acknowledged(&acked)) m_acked = std::max(m_acked, acked);
    const int64_t now = Now();
    const size_t newly = m_out.Acknowledge(m_acked, now);
    std::lock_guard<std::mutex> hold(m_lock);
    m_totals.sent += newly;
    m_out.Forget(now, kKeepAckedMs, kKeepAckedBytes);
}

void CSyslogSender::ReportDrops(bool force) {
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        dropped = m_totals.dropped;
    }
    const int64_t now = Now();
    if (dropped == m_dropsSaid || (!force && now - m_dropsSaidMs < 1000)) return;
    m_say("queue full (" + std::to_string(m_settings.queueLimit) + " messages): dropped " +
          std::to_string(dropped - m_dropsSaid) + " records, " + std::to_string(dropped) + " in total");
    m_dropsSaid = dropped;
    m_dropsSaidMs = now;
}

void CSyslogSender::Run() {
    int backoffMs = m_settings.backoffMinMs;
    int64_t connectedMs = 0;
    bool wasConnected = false;
    std::string lastFailure;
    for (;;) {
        ReportDrops(false);
        bool idle = false;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            while (!m_queue.empty() && m_out.Unwritten() < kMaxUnwritten) {
                m_out.Add(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            // Stopping drains only into a live connection, and not for long.
            if (m_stop && (m_link == nullptr || Now() >= m_drainUntilMs ||
                           (m_queue.empty() && m_out.Unacknowledged() == 0))) {
                break;
            }
            idle = m_out.AllWritten() && !(m_link != nullptr && m_link->WantsWrite());
            if (m_link != nullptr && idle && m_queue.empty()) {
                const bool waiting = m_out.AwaitsAcknowledgement();
                m_clock->WaitFor(hold, m_wake, waiting ? kAckPollMs : kSliceMs,
                                 [this] { return !m_queue.empty() || m_stop; });
            }
        }
        if (m_link == nullptr) {
            if (wasConnected && Now() - connectedMs >= kStableMs) backoffMs = m_settings.backoffMinMs;
            std::string reason;
            if (Connect(&reason)) {
                m_say("connected to " + Where() + (m_settings.tls ? " (TLS)" : ""));
                lastFailure.clear();
                connectedMs = Now();
                wasConnected = true;
                continue;
            }
            if (reason != lastFailure) {
                m_say("cannot connect to " + Where() + ": " + reason + "; trying again");
                lastFailure = reason;
            }
            wasConnected = false;
            std::unique_lock<std::mutex> hold(m_lock);
            const int64_t now = Now();
            const int64_t until = m_stop ? std::min(now + backoffMs, m_drainUntilMs) : now + backoffMs;
            m_clock->WaitFor(hold, m_wake, std::max<int64_t>(0, until - now),
                             [this] { return m_stop && Now() >= m_drainUntilMs; });
            backoffMs = std::min(backoffMs * 2, m_settings.backoffMaxMs);
            continue;
        }
        if (WaitForSocket(m_link->Fd(), POLLIN, 0) != 0 && !ReadSome()) continue;
        if (m_link != nullptr && !idle && !WriteSome()) continue;
        UpdateAcked();
    }
    ReportDrops(true);
    if (m_link != nullptr) {
        m_link->Finish();
        m_link.reset();
    }
}

}  // namespace syslogmsg
