#include "tools/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// These go through a variadic call, which converts nothing to the type the library reads: unsigned
// int for the first two, size_t for the memory limit. Changing a type here breaks that call
// silently.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kIdleSeconds = 5;
constexpr size_t kConnectionMemory = 16 * 1024;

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
    // The "?" remains when inet_ntop cannot format the address.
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

// The body is copied into the response because callers pass a local or a temporary string that is
// gone before the library sends it.
MHD_Result Queue(MHD_Connection* connection, unsigned status, const char* type, const std::string& body) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Drops only this function's reference; a queued response keeps its own until it is sent, so
    // this is right whether or not queueing worked.
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

// A friend of the server, so that a plain function with the library's callback signature can reach
// the private Respond.
struct CMetricsServerAccess {
    static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*upload*/, size_t* /*uploadSize*/,
                             void** /*state*/) {
        // Answered at the first call, before any body is read: nothing
        // served here takes one, and the library closes a connection whose
        // body was left unread.
        return static_cast<MHD_Result>(static_cast<CMetricsServer*>(self)->Respond(connection, url, method));
    }
};

// Ends the daemon's thread before m_render, which it calls, is destroyed.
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
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) error = errno;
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
    m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr,
                                &CMetricsServerAccess::Answer, this, MHD_OPTION_LISTEN_SOCKET,
                                static_cast<MHD_socket>(m_socket), MHD_OPTION_CONNECTION_LIMIT,
                                kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
    return m_daemon != nullptr;
}

void CMetricsServer::Stop() {
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);  // closes the listening socket too
        m_daemon = nullptr;
        // Forgetting the number keeps the next block from closing a descriptor that is already
        // closed and perhaps reused.
        m_socket = -1;
    }
    // Covers a Listen that no running daemon followed. With neither present, Stop does nothing, so
    // it can be repeated.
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
