/*
 * Opens non-blocking TCP connections to the collector and carries bytes over them, directly or
 * through a GnuTLS session. ConnectTcp returns a descriptor that goes to a plain transport or into
 * the TLS handshake, and the transport then owns and closes it. Both kinds add what the socket
 * takes to m_pushed, so stream offsets and the acknowledged count are in socket bytes, TLS
 * overhead included. Send and Receive report a status, a reason and whether a reset was seen; the
 * sender uses that last flag to choose which frames to write again.
 */
#include "tools/vlsyslog/syslog_transport.h"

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
#include <cstring>

namespace vlsyslog {

namespace {

// Bytes given to one write: a TLS record holds at most 16 KiB.
constexpr size_t kPlainChunk = 64 * 1024;
constexpr size_t kTlsChunk = 16 * 1024;

bool IsAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

gnutls_session_t Session(void* p) { return static_cast<gnutls_session_t>(p); }

const char* const kClosedByCollector = "the collector closed the connection";

}  // namespace

// The result may hold POLLERR or POLLHUP, which poll reports unasked. A timeout and a failed or
// interrupted poll both give 0, so callers simply look again.
short WaitForSocket(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) > 0 ? p.revents : 0;
}

// Runs after the derived destructor, so a TLS session is released before its descriptor closes.
CTransport::~CTransport() {
    if (m_fd >= 0) close(m_fd);
}

// Subtracts the socket's unacknowledged bytes from those it took: 5000 pushed with 1200
// outstanding gives 3800. A count above m_pushed is refused, since the unsigned subtraction would
// wrap. On false, *bytes is untouched and the sender keeps its earlier figure.
bool CTransport::Acknowledged(uint64_t* bytes) const {
    int unacked = 0;
    if (ioctl(m_fd, SIOCOUTQ, &unacked) != 0 || unacked < 0 || static_cast<uint64_t>(unacked) > m_pushed) {
        return false;
    }
    // A connection that was reset has an empty queue but delivered nothing
    // more: trust the figure only while it is established (read after the
    // queue length, so that a reset in between is seen).
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)) {
        return false;
    }
    *bytes = m_pushed - static_cast<uint64_t>(unacked);
    return true;
}

// Closes only the sending direction: data already queued still goes out ahead of the FIN, and the
// descriptor stays open until destruction.
void CTransport::Finish() { shutdown(m_fd, SHUT_WR); }

CTransport::Io CPlainTransport::Send(const char* data, size_t size) {
    Io io;
    // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which ends the
    // process by default. The socket may take fewer than size bytes; io.bytes tells the caller how
    // many.
    const ssize_t n = send(m_fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            io.status = Status::kAgain;
        } else {
            io.status = Status::kFailed;
            io.reason = strerror(error);
            // Linux reports EPIPE instead of ECONNRESET when the reset follows the collector's own
            // close, so both count.
            io.reset = error == ECONNRESET || error == EPIPE;
        }
        return io;
    }
    m_pushed += static_cast<uint64_t>(n);
    io.bytes = static_cast<size_t>(n);
    return io;
}

// Bytes from the collector are read and discarded; the call serves to notice a close or a reset.
// An orderly close leaves reset unset, so acknowledged frames are not written again.
CTransport::Io CPlainTransport::Receive() {
    Io io;
    char buffer[4096];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) return io;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return io;
    if (n == 0) {
        io.status = Status::kClosed;
        io.reason = kClosedByCollector;
    } else {
        const int error = errno;
        io.status = Status::kFailed;
        io.reason = strerror(error);
        io.reset = error == ECONNRESET;
    }
    return io;
}

size_t CPlainTransport::ChunkLimit() const { return kPlainChunk; }

// GnuTLS calls this with encrypted bytes, the handshake's included, so m_pushed counts those too.
// The reset is remembered here because GnuTLS hands its callers its own error codes, not errno.
long CTlsTransport::PushBytes(void* self, const void* data, size_t size) {
    auto* t = static_cast<CTlsTransport*>(self);
    const ssize_t n = send(t->m_fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
        t->m_pushed += static_cast<uint64_t>(n);
    } else if (n < 0) {
        if (errno == ECONNRESET) t->m_sawReset = true;
        // GnuTLS takes the error from here; this is how EAGAIN becomes GNUTLS_E_AGAIN.
        gnutls_transport_set_errno(Session(t->m_session), errno);
    }
    return n;
}

long CTlsTransport::PullBytes(void* self, void* data, size_t size) {
    auto* t = static_cast<CTlsTransport*>(self);
    const ssize_t n = recv(t->m_fd, data, size, 0);
    if (n < 0) {
        if (errno == ECONNRESET) t->m_sawReset = true;
        gnutls_transport_set_errno(Session(t->m_session), errno);
    }
    return n;
}

int CTlsTransport::PullTimeout(void* self, unsigned int ms) {
    auto* t = static_cast<CTlsTransport*>(self);
    return WaitForSocket(t->m_fd, POLLIN, static_cast<int>(ms)) != 0 ? 1 : 0;
}

std::unique_ptr<CTlsTransport> CTlsTransport::Handshake(int fd, const Peer& peer, int timeoutMs, int sliceMs,
                                                        const std::function<int64_t()>& nowMs,
                                                        const std::function<bool()>& giveUp, std::string* reason) {
    // Owning fd from the start means that every failed return below closes it.
    std::unique_ptr<CTlsTransport> t(new CTlsTransport(fd));
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
        *reason = "cannot set up a TLS session";
        return nullptr;
    }
    t->m_session = session;
    gnutls_set_default_priority(session);
    // GnuTLS keeps this pointer without copying the credentials, so they must outlive the session;
    // the sender drops its link before freeing them.
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, peer.credentials);
    const std::string& host = *peer.host;
    // Server name indication carries DNS names only, so a literal address is left out.
    if (!IsAddress(host)) gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    // The certificate must chain to a trusted authority and name the host
    // (a DNS name, or an IP address for an address).
    if (peer.verify) gnutls_session_set_verify_cert(session, host.c_str(), 0);
    gnutls_transport_set_ptr(session, t.get());
    gnutls_transport_set_push_function(session, reinterpret_cast<gnutls_push_func>(&CTlsTransport::PushBytes));
    gnutls_transport_set_pull_function(session, reinterpret_cast<gnutls_pull_func>(&CTlsTransport::PullBytes));
    gnutls_transport_set_pull_timeout_function(
        session, reinterpret_cast<gnutls_pull_timeout_func>(&CTlsTransport::PullTimeout));

    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        const int result = gnutls_handshake(session);
        if (result == GNUTLS_E_SUCCESS) return t;
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(result)) {
            if (nowMs() >= deadline || giveUp()) {
                *reason = "the TLS handshake did not finish in time";
                return nullptr;
            }
            // Direction 1 means that GnuTLS was stopped while writing. Waiting one slice at a time
            // keeps the deadline and giveUp checked.
            WaitForSocket(fd, gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN, sliceMs);
            continue;
        }
        if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_datum_t text{};
            std::string why = "it cannot be verified";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                why.assign(reinterpret_cast<const char*>(text.data), text.size);
                // The status text is allocated by GnuTLS and must be freed here once copied.
                gnutls_free(text.data);
                while (!why.empty() && (why.back() == ' ' || why.back() == '\0')) why.pop_back();
            }
            *reason = "refused the collector's certificate: " + why +
                      " (--ca-file names the authority that signed it)";
        } else {
            *reason = std::string("the TLS handshake failed: ") + gnutls_strerror(result);
        }
        return nullptr;
    }
}

CTlsTransport::~CTlsTransport() {
    if (m_session != nullptr) gnutls_deinit(Session(m_session));
}

CTransport::Io CTlsTransport::Send(const char* data, size_t size) {
    Io io;
    const ssize_t n = gnutls_record_send(Session(m_session), data, size);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        // GnuTLS still holds the unfinished record, so the next Send must repeat the same data;
        // the sender keeps its chunk for that.
        m_again = true;
        io.status = Status::kAgain;
        return io;
    }
    if (n < 0) {
        io.status = Status::kFailed;
        io.reason = std::string("the connection failed: ") + gnutls_strerror(static_cast<int>(n));
        io.reset = m_sawReset;
        return io;
    }
    m_again = false;
    // Counts plain bytes, whereas m_pushed has grown by the larger encrypted record.
    io.bytes = static_cast<size_t>(n);
    return io;
}

CTransport::Io CTlsTransport::Receive() {
    Io io;
    char buffer[4096];
    const ssize_t n = gnutls_record_recv(Session(m_session), buffer, sizeof buffer);
    if (n > 0 || n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return io;
    // Non-fatal results, such as a warning alert, leave the connection in use.
    if (n < 0 && !gnutls_error_is_fatal(static_cast<int>(n))) return io;
    io.status = n == 0 ? Status::kClosed : Status::kFailed;
    io.reason = n == 0 ? std::string(kClosedByCollector)
                       : std::string("the connection failed: ") + gnutls_strerror(static_cast<int>(n));
    io.reset = m_sawReset;
    return io;
}

size_t CTlsTransport::ChunkLimit() const { return kTlsChunk; }

void CTlsTransport::Finish() {
    // The TLS closing alert must precede the shutdown, after which nothing can be written.
    // GNUTLS_SHUT_WR does not wait for the collector's answer.
    gnutls_bye(Session(m_session), GNUTLS_SHUT_WR);
    CTransport::Finish();
}

// Tries the resolved addresses in order until one connects, each with its own timeoutMs. On -1,
// *reason describes the last failure.
int ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int sliceMs,
               const std::function<bool()>& giveUp, std::string* reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        *reason = std::string("cannot resolve the host: ") + gai_strerror(resolved);
        return -1;
    }
    *reason = "no address";
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *reason = strerror(errno);
            continue;
        }
        int error = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // Stands if no answer comes: with 5000 ms and slices of 100, after 50 waits.
                // Otherwise SO_ERROR overwrites it, with 0 for success.
                error = ETIMEDOUT;
                for (int waited = 0; waited < timeoutMs && !giveUp(); waited += sliceMs) {
                    if (WaitForSocket(fd, POLLOUT, sliceMs) != 0) {
                        socklen_t length = sizeof error;
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                        break;
                    }
                }
            }
        }
        if (error != 0) {
            *reason = strerror(error);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    const int on = 1;
    // Nagle's algorithm would hold a small frame back while earlier bytes await acknowledgement.
    // Keepalive lets an idle connection discover a vanished peer.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return fd;
}

}  // namespace vlsyslog
