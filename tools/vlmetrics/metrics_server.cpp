#include "tools/vlmetrics/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "tools/common/platform.h"

namespace vlmetrics {

namespace {

// Connections served at once. The library may hold a few more for the
// moment the ones closed to make room take to end.
constexpr unsigned kSlots = 16;
constexpr unsigned kLibraryLimit = 4 * kSlots;
// Connections waiting to be accepted: room for every one an attacker may
// hold besides the slots, so that a scraper's connection waits its turn
// there instead of having its handshake dropped and retried seconds later.
constexpr int kBacklog = 1024;
constexpr unsigned kIdleSeconds = 5;
// A head's time, below the idle time: a head that goes quiet is closed by
// its bound, never by the library's idle timeout, so that every head the
// library closes itself is one it refused.
constexpr long kHeadMs = 4000;
// How long a new connection has to show its head before it may be closed
// to make room: far longer than a client that sends its request at once
// needs, short enough that a queue of attackers moves on.
constexpr long kGraceMs = 250;
// How often heads are looked at while connections may come, and while
// every slot is taken and young.
constexpr int kWatchMs = 200;
constexpr int kWaitMs = 20;
constexpr size_t kConnectionMemory = 16 * 1024;

constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 12\r\n\r\nBad Request\n";

// The bytes written to the socket and received on it so far (a FIN counts
// one); false when the kernel does not tell.
bool SocketBytes(int fd, std::uint64_t* written, std::uint64_t* received) {
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return false;
    }
    *written = info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
    *received = info.tcpi_bytes_received;
    return true;
}

// The index page, linking to the metrics at `path` (which holds no byte
// that needs escaping in an attribute: the command line checks it).
std::string IndexPage(const std::string& path) {
    return "<!DOCTYPE html>\n<html><head><title>vlmetrics</title></head>\n"
           "<body><h1>vlmetrics</h1><p><a href=\"" +
           path + "\">Metrics</a></p></body></html>\n";
}
constexpr char kNotFound[] = "Not Found\n";

// Splits "HOST:PORT" or "[HOST]:PORT"; false when there is no port.
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) return false;
    *port = address.substr(colon + 1);
    *host = address.substr(0, colon);
    if (host->empty()) *host = "0.0.0.0";  // ":PORT": every IPv4 address
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    } else if (host->find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    if (host->empty()) return false;
    for (const char c : *port) {
        if (c < '0' || c > '9') return false;
    }
    return port->size() <= 5 && std::stoi(*port) <= 65535;
}

std::string ShowAddress(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

MHD_Result Queue(MHD_Connection* connection, unsigned status, const char* type, const std::string& body) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

struct CMetricsServer::Link {
    MHD_Connection* connection = nullptr;  // once the library took it up
    int socket = -1;                       // the library's descriptor, as accepted
    int fd = -1;  // a duplicate of the connection's socket: ours to shut down, never reused meanwhile
    long headStart = 0;  // tools::NowMs()
    bool headDone = false;
    bool evicted = false;
    bool counted = false;  // whether the byte counts below are known
    std::uint64_t writtenAtHead = 0;
    std::uint64_t receivedAtHead = 0;

    void BeginHead() {
        headStart = tools::NowMs();
        headDone = false;
        counted = fd >= 0 && SocketBytes(fd, &writtenAtHead, &receivedAtHead);
    }
};

struct CMetricsServerAccess {
    static CMetricsServer::Link* LinkOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<CMetricsServer::Link*>(info->socket_context) : nullptr;
    }
    static void OnConnection(void* self, MHD_Connection* connection, void** context,
                             MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<CMetricsServer*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->Started(connection, context);
        else if (code == MHD_CONNECTION_NOTIFY_CLOSED)
            server->Closed(*context);
    }
    static void OnCompleted(void* self, MHD_Connection* connection, void** /*state*/,
                            MHD_RequestTerminationCode /*code*/) {
        static_cast<CMetricsServer*>(self)->RequestDone(connection);
    }

    static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*upload*/, size_t* /*uploadSize*/,
                             void** /*state*/) {
        // Answered at the first call, before any body is read: nothing
        // served here takes one, and the library closes a connection whose
        // body was left unread.
        auto* server = static_cast<CMetricsServer*>(self);
        server->HeadDone(connection);
        return static_cast<MHD_Result>(server->Respond(connection, url, method));
    }
};

CMetricsServer::~CMetricsServer() { Stop(); }

std::string CMetricsServer::Listen(const std::string& address) {
    std::string host, port;
    if (!SplitAddress(address, &host, &port)) {
        return "'" + address + "' is not an address to listen on (HOST:PORT, [IPv6]:PORT, :PORT)";
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) return "cannot resolve '" + host + "': " + gai_strerror(resolved);
    const std::string shown = ShowAddress(found->ai_addr);
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        const int error = errno;
        freeaddrinfo(found);
        return "cannot make a socket for " + shown + ": " + strerror(error);
    }
    // A restarted exporter can take its port back while old connections
    // linger; on Linux this never lets two listeners share a port.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int error = 0;
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) error = errno;
    freeaddrinfo(found);
    if (error != 0) {
        close(fd);
        switch (error) {
            case EADDRINUSE:
                return "address " + shown + " is already in use";
            case EACCES:
            case EPERM:
                return "not allowed to listen on " + shown + " (ports below 1024 need privileges)";
            case EADDRNOTAVAIL:
                return "cannot listen on " + shown + ": not an address of this machine";
            default:
                return "cannot listen on " + shown + ": " + strerror(error);
        }
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_address = ShowAddress(reinterpret_cast<const sockaddr*>(&bound));
    m_socket = fd;
    return "";
}

bool CMetricsServer::Start(Render render, const std::string& path) {
    if (m_socket < 0 || m_daemon != nullptr) return false;
    m_render = std::move(render);
    m_path = path;
    m_indexPage = IndexPage(path);
    m_stopping = false;
    // The listening socket stays ours: Serve accepts and hands each
    // connection to the library, so that it decides who gets a slot.
    m_daemon = MHD_start_daemon(
        // Turbo: besides reading and writing before polling, the library
        // then closes a connection without shutting down its sending side
        // first, so that Closed can still answer a head it dropped.
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
        nullptr, nullptr, &CMetricsServerAccess::Answer, this, MHD_OPTION_CONNECTION_LIMIT, kLibraryLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_CONNECTION, &CMetricsServerAccess::OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &CMetricsServerAccess::OnCompleted, this, MHD_OPTION_END);
    if (m_daemon == nullptr) return false;
    try {
        m_serve = std::thread([this] { Serve(); });
    } catch (...) {
        Stop();
        return false;
    }
    return true;
}

void CMetricsServer::Started(MHD_Connection* connection, void** context) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard<std::mutex> hold(m_linksLock);
    for (Link* link : m_links) {
        if (link->connection == nullptr && info != nullptr && link->socket == info->connect_fd) {
            link->connection = connection;
            *context = link;
            return;
        }
    }
    *context = nullptr;  // not one Serve handed over: served, outside the slots' reckoning
}

CMetricsServer::Link* CMetricsServer::Oldest(long now) const {
    // The head that began first, or, when every head is whole, the answer
    // that began first (a reader that does not read). A connection gets a
    // moment to show its head before it can be judged: one accepted just
    // before its request arrived is not closed for attackers that came
    // after it.
    Link* oldest = nullptr;
    for (Link* link : m_links) {
        if (link->evicted || link->fd < 0 || now - link->headStart < kGraceMs) continue;
        if (oldest == nullptr || (oldest->headDone && !link->headDone) ||
            (oldest->headDone == link->headDone && link->headStart < oldest->headStart)) {
            oldest = link;
        }
    }
    return oldest;
}

void CMetricsServer::Serve() {
    std::unique_lock<std::mutex> hold(m_linksLock);
    while (!m_stopping) {
        const long now = tools::NowMs();
        std::size_t live = 0;
        for (Link* link : m_links) {
            if (!link->evicted && !link->headDone && now - link->headStart >= kHeadMs) Evict(link);
            live += link->evicted ? 0 : 1;
        }
        // Every slot taken and none to free yet: whoever comes waits in
        // the listening backlog, in the order they came.
        if (live >= kSlots && Oldest(now) == nullptr) {
            m_wake.wait_for(hold, std::chrono::milliseconds(kWaitMs));
            continue;
        }
        hold.unlock();
        pollfd ready{m_socket, POLLIN, 0};
        const bool coming = poll(&ready, 1, kWatchMs) > 0;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = coming ? accept4(m_socket, reinterpret_cast<sockaddr*>(&address), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC)
                              : -1;
        hold.lock();
        if (fd < 0) continue;
        Link* link = new (std::nothrow) Link;
        if (link != nullptr) {
            link->socket = fd;
            link->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            link->headStart = tools::NowMs();
            link->counted = link->fd >= 0;  // nothing was written or received before the connection's start
            try {
                m_links.push_back(link);
            } catch (...) {
                if (link->fd >= 0) close(link->fd);
                delete link;
                link = nullptr;
            }
        }
        if (link == nullptr) {
            close(fd);
            continue;
        }
        live = 0;
        for (const Link* other : m_links) live += other->evicted ? 0 : 1;
        if (live > kSlots) {
            Link* room = Oldest(tools::NowMs());
            if (room != nullptr && room != link) Evict(room);
        }
        hold.unlock();
        // The library closes the socket when it cannot take it.
        const bool added =
            MHD_add_connection(m_daemon, fd, reinterpret_cast<const sockaddr*>(&address), length) == MHD_YES;
        hold.lock();
        if (!added && link->connection == nullptr) {
            m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
            if (link->fd >= 0) close(link->fd);
            delete link;
        }
    }
}

void CMetricsServer::Evict(Link* link) {
    if (link->fd >= 0) shutdown(link->fd, SHUT_RDWR);
    link->evicted = true;
}

void CMetricsServer::HeadDone(MHD_Connection* connection) {
    Link* link = CMetricsServerAccess::LinkOf(connection);
    if (link == nullptr) return;
    std::lock_guard<std::mutex> hold(m_linksLock);
    link->headDone = true;
}

void CMetricsServer::RequestDone(MHD_Connection* connection) {
    Link* link = CMetricsServerAccess::LinkOf(connection);
    if (link == nullptr) return;
    std::lock_guard<std::mutex> hold(m_linksLock);
    link->BeginHead();
}

void CMetricsServer::Closed(void* context) {
    Link* link = static_cast<Link*>(context);
    if (link == nullptr) return;
    bool refused = false;
    {
        std::lock_guard<std::mutex> hold(m_linksLock);
        m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
        // The library closed a head that it did not refuse in words (it
        // wrote nothing, a FIN at most) although the client sent some of
        // it: a request line it could not read at all.
        std::uint64_t written = 0, received = 0;
        refused = !m_stopping && !link->evicted && !link->headDone && link->counted &&
                  SocketBytes(link->fd, &written, &received) && written <= link->writtenAtHead + 1 &&
                  received > link->receivedAtHead + 1;
    }
    if (refused) send(link->fd, kBadRequest, sizeof kBadRequest - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (link->fd >= 0) close(link->fd);
    delete link;
    m_wake.notify_all();  // a slot is free
}

void CMetricsServer::Stop() {
    if (m_serve.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_linksLock);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_serve.join();
    }
    {
        std::lock_guard<std::mutex> hold(m_linksLock);
        m_stopping = true;
    }
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    // Links the library never took up (it ends every other one above).
    std::lock_guard<std::mutex> hold(m_linksLock);
    for (Link* link : m_links) {
        if (link->fd >= 0) close(link->fd);
        delete link;
    }
    m_links.clear();
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

int CMetricsServer::Respond(MHD_Connection* connection, const char* url, const char* method) {
    // The library leaves the body out of the answer to a HEAD, keeping its
    // length in the head.
    const bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (get && url == m_path) {
        m_scrapes.fetch_add(1, std::memory_order_relaxed);
        std::string body;
        try {
            m_render(&body);
        } catch (...) {
            return MHD_NO;  // out of memory: close the connection
        }
        return Queue(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", body);
    }
    if (get && strcmp(url, "/") == 0)
        return Queue(connection, MHD_HTTP_OK, "text/html; charset=utf-8", m_indexPage);
    return Queue(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", kNotFound);
}

}  // namespace vlmetrics
