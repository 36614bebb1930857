#include "tools/vlsyslog/syslog_sender.h"

#include <gnutls/gnutls.h>
#include <poll.h>

namespace vlsyslog {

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
// Acknowledged frames kept for a collector that resets the connection: a
// frame counts as delivered once the connection stayed up this long after
// its acknowledgement (a live collector reads what its TCP took by then).
constexpr int64_t kKeepAckedMs = 1000;
constexpr size_t kKeepAckedBytes = 1024 * 1024;
// After a reset, what is written and not yet delivered is held to a budget,
// halved by each reset, at least this...
constexpr size_t kMinBudget = 2048;
// ...and grown by what is delivered; from this size on there is none.
constexpr size_t kNoBudget = kKeepAckedBytes;
// Lines about connections that delivered nothing: one in this time at most.
constexpr int64_t kFailingLineMs = 1000;

}  // namespace

CSyslogSender::CSyslogSender(const Settings& settings, Say say) : CSyslogSender(settings, std::move(say), Seams()) {}

CSyslogSender::CSyslogSender(const Settings& settings, Say say, Seams seams)
    : m_settings(settings),
      m_say(std::move(say)),
      m_clock(seams.clock != nullptr ? seams.clock : &tools::SteadyClock()),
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
        m_cred = cred;
        int loaded = 0;
        if (m_settings.caFile.empty()) {
            loaded = gnutls_certificate_set_x509_system_trust(cred);
        } else {
            loaded = gnutls_certificate_set_x509_trust_file(cred, m_settings.caFile.c_str(), GNUTLS_X509_FMT_PEM);
        }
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
    m_thread = std::thread(&CSyslogSender::Run, this);
    return true;
}

bool CSyslogSender::Push(std::string&& frame) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_queue.size() >= m_settings.queueLimit) {
            ++m_totals.dropped;
            return false;
        }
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
    const size_t written = m_out.HeldWrittenBytes();
    COutQueue::Rewound rewound;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        rewound = m_out.Rewind(reset);
        m_totals.sent -= rewound.withdrawn;
        m_totals.resent += rewound.again;
    }
    m_delivered += rewound.let;
    if (m_delivered > 0) {
        m_barrenResets = 0;
    } else if (reset && (++m_barrenResets >= 2 || m_budget < kNoBudget)) {
        // Reset before anything was known delivered, and not only once (a
        // collector restarting): it read at most part of what this
        // connection carried. The next carries no more than half of it
        // until some is delivered, so that a collector that reads a little
        // of each connection gets something new from each.
        m_budget = std::max(kMinBudget, std::min(m_budget, written) / 2);
    }
    m_chunk.clear();
    m_link.reset();
    // One that delivered nothing counts as a failed attempt.
    m_linkFailed = m_delivered == 0;
    m_failedBefore = m_linkFailed;
    if (!m_linkFailed) m_backoffMs = m_settings.backoffMinMs;
    std::string line = "disconnected from " + Where() + ": " + reason;
    if (rewound.again > 0) line += "; " + std::to_string(rewound.again) + " messages will be sent again whole";
    if (m_linkFailed) {
        SayFailing(line);
    } else {
        m_say(line);
    }
}

void CSyslogSender::SayFailing(const std::string& line) {
    const int64_t now = Now();
    if (m_failingSaid && now - m_failingSaidMs < kFailingLineMs) {
        ++m_failingHeld;
        return;
    }
    m_say(line + HeldBack());
    m_failingSaid = true;
    m_failingSaidMs = now;
}

std::string CSyslogSender::HeldBack() {
    if (m_failingHeld == 0) return std::string();
    const std::string count = std::to_string(m_failingHeld);
    m_failingHeld = 0;
    return " (" + count + " more lines about connections that delivered nothing were held back)";
}

bool CSyslogSender::ReadSome() {
    const CTransport::Io io = m_link->Receive();
    if (io.status == CTransport::Status::kDone || io.status == CTransport::Status::kAgain) return true;
    Disconnect(io.reason, io.reset);
    return false;
}

size_t CSyslogSender::WriteRoom() const {
    if (m_out.AllWritten()) return 0;
    size_t room = m_link->ChunkLimit();
    if (m_budget < kNoBudget) {
        const size_t held = m_out.HeldWrittenBytes();
        // A frame begun is always finished.
        room = std::min(room, std::max(m_budget > held ? m_budget - held : 0, m_out.PartialRest()));
    }
    return room;
}

bool CSyslogSender::WriteSome() {
    if (!m_link->WantsWrite()) {
        m_out.NextChunk(WriteRoom(), &m_chunk);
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
    COutQueue::Forgotten delivered;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_totals.sent += newly;
        delivered = m_out.Forget(now, kKeepAckedMs, kKeepAckedBytes);
    }
    m_delivered += delivered.frames;
    if (m_budget < kNoBudget) m_budget += delivered.bytes;
}

int64_t CSyslogSender::IdleWaitMs(int64_t now) const {
    // Frames written and not acknowledged: the acknowledgement is seen by
    // looking, not told.
    if (m_out.AwaitsAcknowledgement()) return kAckPollMs;
    // Held to the budget: until the oldest kept frame is delivered.
    if (!m_out.AllWritten() && m_out.Acknowledged() > 0) {
        return std::max<int64_t>(1, m_out.OldestAcknowledgedMs() + kKeepAckedMs - now);
    }
    return kSliceMs;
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
    m_backoffMs = m_settings.backoffMinMs;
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
            const int64_t now = Now();
            if (m_stop && (m_link == nullptr || now >= m_drainUntilMs ||
                           (m_queue.empty() && m_out.Unacknowledged() == 0))) {
                break;
            }
            // Idle: connected with nothing that may be written now (all of
            // it written, or the budget spent), so the queue has no more to
            // give either.
            idle = m_link != nullptr && !m_link->WantsWrite() && WriteRoom() == 0;
            if (idle) {
                // A stop ends the wait only when no acknowledgement is due.
                const bool acking = m_out.AwaitsAcknowledgement();
                int64_t ms = IdleWaitMs(now);
                if (m_stop) ms = std::min(ms, m_drainUntilMs - now);
                m_clock->WaitFor(hold, m_wake, ms, [this, acking] {
                    return (!m_queue.empty() && m_out.Unwritten() < kMaxUnwritten) || (m_stop && !acking);
                });
            }
        }
        if (m_link == nullptr) {
            std::string reason;
            if (!m_linkFailed && Connect(&reason)) {
                const std::string line = "connected to " + Where() + (m_settings.tls ? " (TLS)" : "");
                if (m_failedBefore) {
                    SayFailing(line);
                } else {
                    m_say(line);
                }
                lastFailure.clear();
                m_delivered = 0;
                continue;
            }
            // A connection that delivered nothing waits as a failed attempt.
            if (m_linkFailed) {
                m_linkFailed = false;
            } else {
                if (reason != lastFailure) {
                    m_say("cannot connect to " + Where() + ": " + reason + "; trying again" + HeldBack());
                    lastFailure = reason;
                }
                m_failedBefore = false;
            }
            std::unique_lock<std::mutex> hold(m_lock);
            const int64_t now = Now();
            const int64_t until = m_stop ? std::min(now + m_backoffMs, m_drainUntilMs) : now + m_backoffMs;
            m_clock->WaitFor(hold, m_wake, std::max<int64_t>(0, until - now),
                             [this] { return m_stop && Now() >= m_drainUntilMs; });
            m_backoffMs = std::min(m_backoffMs * 2, m_settings.backoffMaxMs);
            continue;
        }
        if (WaitForSocket(m_link->Fd(), POLLIN, 0) != 0 && !ReadSome()) continue;
        if (m_link != nullptr && !idle && !WriteSome()) continue;
        UpdateAcked();
    }
    ReportDrops(true);
    if (m_failingHeld > 0) {
        m_say(std::to_string(m_failingHeld) + " more lines about connections that delivered nothing were held back");
    }
    if (m_link != nullptr) {
        m_link->Finish();
        m_link.reset();
    }
}

}  // namespace vlsyslog
