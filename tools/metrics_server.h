// CMetricsServer: the HTTP side of vlmetrics, on libmicrohttpd.
//
// Serves exactly two things: GET of the metrics path, /metrics unless told
// otherwise (the text the render function writes, as the exposition
// format's content type) and GET / (a small page linking to the metrics).
// HEAD of either answers as GET without the body. Every other method or
// path gets 404. The library
// answers a malformed request with 400 and closes the connection; a request
// head larger than the connection's memory (16 KiB) gets 431 and is closed;
// at most 16 connections are served at once, and one idle for 5 s is
// closed, so no client can hold the server or grow it.
//
// One thread of the library serves every connection; the render function
// runs on it, one request at a time.
//
// Thread safety: Listen, Start and Stop from one thread; the scrape count
// from any.
#ifndef VL_TOOLS_METRICS_SERVER_H_
#define VL_TOOLS_METRICS_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

class CMetricsServer {
public:
    // Writes the body of one /metrics answer; called on the server thread.
    using Render = std::function<void(std::string* body)>;

    CMetricsServer() = default;
    ~CMetricsServer();  // Stop
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // Binds a listening TCP socket to `address`, "HOST:PORT" or
    // "[IPv6]:PORT" (HOST a name or a numeric address; PORT 0 picks a free
    // one). Returns an empty text on success, otherwise why it failed (an
    // address in use, not allowed or not of this machine, or one that does
    // not parse or resolve).
    std::string Listen(const std::string& address);

    // The bound address as "HOST:PORT" (the port picked for 0 included),
    // after a successful Listen.
    const std::string& Address() const { return m_address; }

    // Starts serving on the listening socket, the metrics at `path` (which
    // begins with "/"; "/" itself hides the index page). False when the
    // library could not start its thread.
    bool Start(Render render, const std::string& path = "/metrics");

    // Stops serving and closes the socket; waits for a request in progress.
    void Stop();

    // Requests for the metrics (GET or HEAD) answered so far.
    std::uint64_t Scrapes() const { return m_scrapes.load(std::memory_order_relaxed); }

private:
    friend struct CMetricsServerAccess;

    // Queues the answer to one request; the library's MHD_YES or MHD_NO.
    int Respond(MHD_Connection* connection, const char* url, const char* method);

    int m_socket = -1;
    std::string m_address;
    MHD_Daemon* m_daemon = nullptr;
    Render m_render;
    std::string m_path;
    std::string m_indexPage;
    std::atomic<std::uint64_t> m_scrapes{0};
};

#endif  // VL_TOOLS_METRICS_SERVER_H_
