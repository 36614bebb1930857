/*
 * Takes framed messages from any thread into a bounded queue and has one sender thread deliver
 * them over TCP or TLS, tracking each frame until the peer's TCP has acknowledged it. Push and the
 * sender meet at m_queue, under m_lock; Run moves frames on to m_out, which it alone touches until
 * the thread is joined. There the first m_ackedCount frames are acknowledged, those up to
 * m_written are written whole and the rest wait, so m_ackedCount <= m_written <= m_out.size().
 * WriteSome moves the second mark, UpdateAcked the first, and Disconnect puts both back to zero so
 * that the next connection starts at a frame boundary.
 */
#include "tools/syslog_sender.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
// Bytes given to one write: a TLS record holds at most 16 KiB.
constexpr size_t kPlainChunk = 64 * 1024;
// GnuTLS takes at most one record's worth of data per send, so a larger chunk would be copied
// together and then accepted only in part.
constexpr size_t kTlsChunk = 16 * 1024;
// Acknowledged frames kept for a collector that resets the connection.
constexpr int64_t kKeepAckedMs = 1000;
constexpr size_t kKeepAckedBytes = 1024 * 1024;
// A connection that lasted this long resets the back-off.
constexpr int64_t kStableMs = 2000;

// The clock is monotonic, so deadlines and ages hold when the wall clock is set; the values mean
// something only as differences.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The buffer has the size of the larger IPv6 form and so serves both calls; the parsed address
// itself is not used.
bool IsAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

gnutls_session_t Session(void* p) { return static_cast<gnutls_session_t>(p); }

}  // namespace

CSyslogSender::CSyslogSender(const Settings& settings, Say say) : m_settings(settings), m_say(std::move(say)) {}

// The thread must be joined before the credentials are freed, because its TLS session refers to
// them. After an earlier Stop the thread is no longer joinable and only the credentials are left
// to free.
CSyslogSender::~CSyslogSender() {
    if (m_thread.joinable()) Stop(0);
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

// Sets the flag and its deadline together under the lock, so the sender never sees one without the
// other, then waits for the thread to end. A drainMs of 0 makes the deadline pass at once.
void CSyslogSender::Stop(int drainMs) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
        m_drainUntilMs = NowMs() + drainMs;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> hold(m_lock);
    // After the join nothing else touches m_out. With 3 frames queued and 10 in m_out, 4 of them
    // acknowledged, 3 + (10 - 4) = 9 are unsent.
    m_totals.unsent = m_queue.size() + (m_out.size() - m_ackedCount);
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
    return m_stop && NowMs() >= m_drainUntilMs;
}

// Waits for the socket; a timeout of 0 just looks. A failed poll, such as one interrupted by a
// signal, counts as a timeout. Errors and hang-ups are reported even when not asked for, so a true
// result does not mean that one of the requested events is set.
bool CSyslogSender::WaitFd(short events, int timeoutMs, short* revents) {
    pollfd p{m_fd, events, 0};
    const int n = poll(&p, 1, timeoutMs);
    *revents = n > 0 ? p.revents : 0;
    return n > 0;
}

// GnuTLS writes its records through here, so m_pushed counts encrypted bytes, handshake included.
// That is the unit in which the kernel reports its unacknowledged bytes, which lets UpdateAcked
// compare the two.
long CSyslogSender::PushBytes(void* self, const void* data, size_t size) {
    auto* s = static_cast<CSyslogSender*>(self);
    // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = send(s->m_fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
        s->m_pushed += static_cast<uint64_t>(n);
    } else if (n < 0) {
        // GnuTLS turns a socket error into a code of its own, so the reset is noted here for the
        // Disconnect that follows. The errno handed to the session lets GnuTLS tell a socket that
        // would block from a broken one.
        if (errno == ECONNRESET) s->m_sawReset = true;
        gnutls_transport_set_errno(Session(s->m_session), errno);
    }
    return n;
}

long CSyslogSender::PullBytes(void* self, void* data, size_t size) {
    auto* s = static_cast<CSyslogSender*>(self);
    const ssize_t n = recv(s->m_fd, data, size, 0);
    if (n < 0) {
        if (errno == ECONNRESET) s->m_sawReset = true;
        gnutls_transport_set_errno(Session(s->m_session), errno);
    }
    return n;
}

int CSyslogSender::PullTimeout(void* self, unsigned int ms) {
    auto* s = static_cast<CSyslogSender*>(self);
    short revents = 0;
    return s->WaitFd(POLLIN, static_cast<int>(ms), &revents) ? 1 : 0;
}

// Tries the resolved addresses in turn until one accepts, then does the TLS handshake if asked
// for. Expects m_fd to be -1 and leaves it so on failure, with *reason holding the last error met.
bool CSyslogSender::Connect(std::string* reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(m_settings.host.c_str(), m_settings.port.c_str(), &hints, &found);
    if (resolved != 0) {
        *reason = std::string("cannot resolve the host: ") + gai_strerror(resolved);
        return false;
    }
    *reason = "no address";
    for (addrinfo* a = found; a != nullptr && m_fd < 0; a = a->ai_next) {
        m_fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            *reason = strerror(errno);
            continue;
        }
        int error = 0;
        if (connect(m_fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // Assumed until the socket reports otherwise: if the loop runs out or a stop cuts
                // it short, the attempt counts as timed out. Once poll reports the socket,
                // SO_ERROR replaces the value, with 0 for a connection made.
                error = ETIMEDOUT;
                // Waiting in slices lets a stop request through: 5000 ms make up to 50 waits of
                // 100 ms, counted afresh for each address.
                for (int waited = 0; waited < kConnectTimeoutMs && !StopNow(); waited += kSliceMs) {
                    short revents = 0;
                    if (WaitFd(POLLOUT, kSliceMs, &revents)) {
                        socklen_t length = sizeof error;
                        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
                        break;
                    }
                }
            }
        }
        if (error != 0) {
            *reason = strerror(error);
            close(m_fd);
            m_fd = -1;
        }
    }
    freeaddrinfo(found);
    if (m_fd < 0) return false;
    const int on = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // The counters start over with each connection and must do so before the handshake, whose
    // bytes PushBytes already adds to m_pushed.
    m_pushed = 0;
    m_acked = 0;
    m_sawReset = false;
    if (m_settings.tls && !Handshake(reason)) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool CSyslogSender::Handshake(std::string* reason) {
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
        *reason = "cannot set up a TLS session";
        return false;
    }
    // Set before the handshake because the transport callbacks reach the session through this
    // member.
    m_session = session;
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_cred);
    const std::string& host = m_settings.host;
    // The TLS server name extension carries DNS names only, so a literal address is not sent in
    // it.
    if (!IsAddress(host)) gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    // The certificate must chain to a trusted authority and name the host
    // (a DNS name, or an IP address for an address).
    if (m_settings.verify) gnutls_session_set_verify_cert(session, host.c_str(), 0);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, reinterpret_cast<gnutls_push_func>(&CSyslogSender::PushBytes));
    gnutls_transport_set_pull_function(session, reinterpret_cast<gnutls_pull_func>(&CSyslogSender::PullBytes));
    gnutls_transport_set_pull_timeout_function(
        session, reinterpret_cast<gnutls_pull_timeout_func>(&CSyslogSender::PullTimeout));

    const int64_t deadline = NowMs() + kConnectTimeoutMs;
    for (;;) {
        // The socket does not block, so the handshake is called again and again until it succeeds,
        // fails for good or runs past the deadline. Between calls the loop waits for the direction
        // GnuTLS was stopped in: 1 means it wanted to write, 0 to read.
        const int result = gnutls_handshake(session);
        if (result == GNUTLS_E_SUCCESS) return true;
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(result)) {
            if (NowMs() >= deadline || StopNow()) {
                *reason = "the TLS handshake did not finish in time";
                break;
            }
            short revents = 0;
            WaitFd(gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN, kSliceMs, &revents);
            continue;
        }
        if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_datum_t text{};
            std::string why = "it cannot be verified";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                why.assign(reinterpret_cast<const char*>(text.data), text.size);
                // The status text was allocated by GnuTLS and belongs to the caller.
                gnutls_free(text.data);
                while (!why.empty() && (why.back() == ' ' || why.back() == '\0')) why.pop_back();
            }
            *reason = "refused the collector's certificate: " + why +
                      " (--ca-file names the authority that signed it)";
        } else {
            *reason = std::string("the TLS handshake failed: ") + gnutls_strerror(result);
        }
        break;
    }
    gnutls_deinit(session);
    m_session = nullptr;
    return false;
}

// Ends the connection and rewinds m_out so that every frame still in it is written again from its
// first byte. The socket is closed on return, so callers pass the false result up to Run, which
// reconnects.
void CSyslogSender::Disconnect(const std::string& reason, bool reset) {
    size_t again = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Say 5 frames are written, 3 of them acknowledged, and a sixth is begun. After a reset
        // all 6 go out again and the 3 are taken off the sent count; after another kind of loss
        // the 3 are erased and 5 - 3 + 1 = 3 go out again.
        if (reset) {
            // The collector threw away what it had not read: what it
            // acknowledged lately is no longer known to be delivered.
            m_totals.sent -= m_ackedCount;
            again = m_written + (m_partial > 0 ? 1 : 0);
        } else {
            again = m_written - m_ackedCount + (m_partial > 0 ? 1 : 0);
            m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_ackedCount));
        }
        m_totals.resent += again;
    }
    m_ackedCount = 0;
    m_keptBytes = 0;
    m_written = 0;
    m_partial = 0;
    // A chunk waiting for a TLS retry belongs to the old session and may start in the middle of a
    // frame; the next write must build a new one from the rewound marks.
    m_chunk.clear();
    m_retryChunk = false;
    if (m_session != nullptr) {
        gnutls_deinit(Session(m_session));
        m_session = nullptr;
    }
    close(m_fd);
    m_fd = -1;
    std::string line = "disconnected from " + Where() + ": " + reason;
    if (again > 0) line += "; " + std::to_string(again) + " messages will be sent again whole";
    m_say(line);
}

// Reads and discards what the collector sends, mainly to learn that it has closed or reset the
// connection; under TLS this also lets GnuTLS handle the protocol's own messages. False means that
// Disconnect has already run.
bool CSyslogSender::ReadSome() {
    char buffer[4096];
    if (m_session != nullptr) {
        const ssize_t n = gnutls_record_recv(Session(m_session), buffer, sizeof buffer);
        if (n > 0 || n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return true;
        if (n < 0 && !gnutls_error_is_fatal(static_cast<int>(n))) return true;
        Disconnect(n == 0 ? "the collector closed the connection"
                          : std::string("the connection failed: ") + gnutls_strerror(static_cast<int>(n)),
                   m_sawReset);
        return false;
    }
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) return true;  // a collector has nothing to say; ignored
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    // An orderly end, so the acknowledged frames are taken as delivered and not sent again.
    if (n == 0) {
        Disconnect("the collector closed the connection", false);
    } else {
        const int error = errno;
        Disconnect(strerror(error), error == ECONNRESET);
    }
    return false;
}

// Writes one chunk gathered from as many frames as fit, then works out which frames it completed.
// True also covers a write that made no progress; false means that the connection is gone.
bool CSyslogSender::WriteSome() {
    // After GNUTLS_E_AGAIN the record is already made and partly sent, so the call must be
    // repeated with the same data. The chunk therefore stays as it is, even if more frames have
    // arrived since.
    if (!m_retryChunk) {
        const size_t limit = m_session != nullptr ? kTlsChunk : kPlainChunk;
        m_chunk.clear();
        for (size_t i = m_written; i < m_out.size() && m_chunk.size() < limit; ++i) {
            const std::string& bytes = m_out[i].bytes;
            const size_t from = i == m_written ? m_partial : 0;
            // Only the first frame can have been begun before. With 100 of its 300 bytes written,
            // the chunk starts with the other 200, or fewer if the limit is smaller.
            m_chunk.append(bytes, from, std::min(bytes.size() - from, limit - m_chunk.size()));
        }
        if (m_chunk.empty()) return true;
    }
    const uint64_t before = m_pushed;
    ssize_t n = 0;
    if (m_session != nullptr) {
        n = gnutls_record_send(Session(m_session), m_chunk.data(), m_chunk.size());
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            m_retryChunk = true;
            short revents = 0;
            // Watching for input as well lets a close by the collector be noticed while the socket
            // takes no more data.
            if (WaitFd(POLLOUT | POLLIN, kSliceMs, &revents) && (revents & POLLIN) != 0) return ReadSome();
            return true;
        }
        if (n < 0) {
            Disconnect(std::string("the connection failed: ") + gnutls_strerror(static_cast<int>(n)), m_sawReset);
            return false;
        }
    } else {
        n = send(m_fd, m_chunk.data(), m_chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                short revents = 0;
                if (WaitFd(POLLOUT | POLLIN, kSliceMs, &revents) && (revents & POLLIN) != 0) return ReadSome();
                return true;
            }
            // A broken pipe is treated as a reset, so the acknowledged frames still kept are sent
            // again too.
            Disconnect(strerror(error), error == ECONNRESET || error == EPIPE);
            return false;
        }
        m_pushed += static_cast<uint64_t>(n);
    }
    m_retryChunk = false;
    // Which frames the written bytes finished. Through TLS a frame counts
    // as ending where the record that carried it ended.
    size_t left = static_cast<size_t>(n);
    uint64_t offset = before;
    // Example without TLS: 1000 bytes were pushed before, 100 bytes of the first frame among them,
    // and 900 are written now over frames of 300, 500 and 400 bytes. The first ends at 1200, the
    // second at 1700, and the third keeps m_partial = 200.
    while (left > 0 && m_written < m_out.size()) {
        Frame& frame = m_out[m_written];
        const size_t rest = frame.bytes.size() - m_partial;
        const size_t step = std::min(rest, left);
        left -= step;
        offset += step;
        if (step < rest) {
            m_partial += step;
            break;
        }
        frame.end = m_session != nullptr ? m_pushed : offset;
        ++m_written;
        m_partial = 0;
    }
    return true;
}

// Works out how far the peer's TCP has acknowledged the stream, marks the frames that end within
// that range, and drops old ones from the front of m_out.
void CSyslogSender::UpdateAcked() {
    if (m_fd < 0) return;
    int unacked = 0;
    if (ioctl(m_fd, SIOCOUTQ, &unacked) == 0 && unacked >= 0 && static_cast<uint64_t>(unacked) <= m_pushed) {
        // A connection that was reset has an empty queue but delivered
        // nothing more: trust the figure only while it is established (read
        // after the queue length, so that a reset in between is seen).
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            (info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT)) {
            // With 5000 bytes pushed and 1200 unacknowledged, the first 3800 have arrived, so
            // frames whose end is at most 3800 count as sent. The maximum keeps the mark from
            // moving back.
            m_acked = std::max(m_acked, m_pushed - static_cast<uint64_t>(unacked));
        }
    }
    const int64_t now = NowMs();
    size_t newly = 0;
    while (m_ackedCount < m_written && m_out[m_ackedCount].end <= m_acked) {
        m_out[m_ackedCount].ackedMs = now;
        m_keptBytes += m_out[m_ackedCount].bytes.size();
        ++m_ackedCount;
        ++newly;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_totals.sent += newly;
    // Acknowledged frames stay for a second in case of a reset, or less once they exceed 1 MiB
    // together. Taking one off the front shifts the others, so both marks go down with it; the
    // test on m_ackedCount protects frames not yet acknowledged.
    while (m_ackedCount > 0 && (m_out.front().ackedMs + kKeepAckedMs <= now || m_keptBytes > kKeepAckedBytes)) {
        m_keptBytes -= m_out.front().bytes.size();
        m_out.pop_front();
        --m_ackedCount;
        --m_written;
    }
}

void CSyslogSender::ReportDrops(bool force) {
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        dropped = m_totals.dropped;
    }
    const int64_t now = NowMs();
    if (dropped == m_dropsSaid || (!force && now - m_dropsSaidMs < 1000)) return;
    // The callback runs without m_lock, so it may call GetTotals. With 40 drops reported before
    // and 100 now, the line says 60 records, 100 in total.
    m_say("queue full (" + std::to_string(m_settings.queueLimit) + " messages): dropped " +
          std::to_string(dropped - m_dropsSaid) + " records, " + std::to_string(dropped) + " in total");
    m_dropsSaid = dropped;
    m_dropsSaidMs = now;
}

// The sender thread's loop. Each pass takes frames from the queue, decides whether to end or
// sleep, and then either connects or reads, writes and checks acknowledgements. Any step that
// loses the connection leaves m_fd at -1, and the next pass reconnects.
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
            // After a disconnect m_written is 0, so frames to be sent again count against the
            // limit as well, and new ones wait in the queue until those are through.
            while (!m_queue.empty() && m_out.size() - m_written < kMaxUnwritten) {
                m_out.push_back(Frame{std::move(m_queue.front())});
                m_queue.pop_front();
            }
            // Stopping drains only into a live connection, and not for long.
            if (m_stop && (m_fd < 0 || NowMs() >= m_drainUntilMs || (m_queue.empty() && m_out.size() == m_ackedCount))) {
                break;
            }
            idle = m_out.size() == m_written && !m_retryChunk;
            // Sleeps only with nothing to write; otherwise WriteSome does the waiting. The sleep
            // is short while acknowledgements are due, since those do not signal m_wake.
            if (m_fd >= 0 && idle && m_queue.empty()) {
                const bool waiting = m_written > m_ackedCount;
                m_wake.wait_for(hold, std::chrono::milliseconds(waiting ? kAckPollMs : kSliceMs),
                                [this] { return !m_queue.empty() || m_stop; });
            }
        }
        if (m_fd < 0) {
            if (wasConnected && NowMs() - connectedMs >= kStableMs) backoffMs = m_settings.backoffMinMs;
            std::string reason;
            if (Connect(&reason)) {
                m_say("connected to " + Where() + (m_settings.tls ? " (TLS)" : ""));
                lastFailure.clear();
                connectedMs = NowMs();
                wasConnected = true;
                continue;
            }
            // The same failure is reported once, not at every attempt; a successful connection
            // clears it, so a later outage is reported again.
            if (reason != lastFailure) {
                m_say("cannot connect to " + Where() + ": " + reason + "; trying again");
                lastFailure = reason;
            }
            wasConnected = false;
            std::unique_lock<std::mutex> hold(m_lock);
            const int64_t until = m_stop ? std::min(NowMs() + backoffMs, m_drainUntilMs) : NowMs() + backoffMs;
            m_wake.wait_for(hold, std::chrono::milliseconds(std::max<int64_t>(0, until - NowMs())),
                            [this] { return m_stop && NowMs() >= m_drainUntilMs; });
            // With the default settings the waits grow as 100, 200, 400, 800, 1600, 3200 and then
            // 5000 ms.
            backoffMs = std::min(backoffMs * 2, m_settings.backoffMaxMs);
            continue;
        }
        short revents = 0;
        // Reading comes first so that a close already waiting on the socket is seen before more
        // frames are written to it.
        if (WaitFd(POLLIN, 0, &revents) && !ReadSome()) continue;
        if (m_fd >= 0 && !idle && !WriteSome()) continue;
        UpdateAcked();
    }
    ReportDrops(true);
    if (m_fd >= 0) {
        if (m_session != nullptr) {
            // The TLS closing alert has to go out while session and socket are still open;
            // GNUTLS_SHUT_WR does not wait for the peer's own. m_out and its marks are left alone,
            // as Stop counts the unsent frames from them.
            gnutls_bye(Session(m_session), GNUTLS_SHUT_WR);
            gnutls_deinit(Session(m_session));
            m_session = nullptr;
        }
        shutdown(m_fd, SHUT_WR);
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace syslogmsg
