// CMetricsServer: the HTTP side of vlmetrics, on libmicrohttpd.
//
// Serves exactly two things: GET of the metrics path, /metrics unless told
// otherwise (the text the render function writes, as the exposition
// format's content type) and GET / (a small page linking to the metrics).
// HEAD of either answers as GET without the body. Every other method or
// path gets 404. A malformed request is answered 400 and the connection
// closed (by the library, and here for the request lines it drops without
// a word); a request head larger than the connection's memory (16 KiB)
// gets 431 and is closed.
//
// No client can hold the server or grow it: at most 16 connections are
// served at once; a request head (request line and headers) must be whole
// within 4 s of when it began (the connection's start, or the end of the
// request before it on the connection), however it trickles; when every
// slot is taken, a new connection makes room by closing the one whose head
// began first; and a connection idle for 5 s is closed. So a scrape is
// answered at once however many slow or idle connections others hold.
//
// One thread of the library serves every connection; the render function
// runs on it, one request at a time. A thread of this class accepts the
// connections, hands them to the library and closes the heads that took
// too long.
//
// Thread safety: Listen, Start and Stop from one thread; the scrape count
// from any.
#ifndef VL_TOOLS_VLMETRICS_METRICS_SERVER_H_
#define VL_TOOLS_VLMETRICS_METRICS_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace vlmetrics {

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

    // One connection the library serves, as the slots and time bounds see it.
    struct Link;

    // Queues the answer to one request; the library's MHD_YES or MHD_NO.
    int Respond(MHD_Connection* connection, const char* url, const char* method);

    // The library's connection notices: a connection began (it takes a slot,
    // making room when every one is taken) or ended (a head the library
    // dropped without an answer gets its 400 here).
    void Started(MHD_Connection* connection, void** context);
    void Closed(void* context);
    // A request's head is whole / a request was answered (the next head
    // begins).
    void HeadDone(MHD_Connection* connection);
    void RequestDone(MHD_Connection* connection);
    // Accepts the connections and hands them to the library, making room
    // when every slot is taken, and closes the heads that took too long;
    // until Stop.
    void Serve();
    // The connection to close to make room, or null when none may go yet.
    // Under m_linksLock.
    Link* Oldest(long now) const;
    // Closes the connection of `link` (the library then ends it). Under
    // m_linksLock.
    void Evict(Link* link);

    int m_socket = -1;
    std::string m_address;
    MHD_Daemon* m_daemon = nullptr;
    Render m_render;
    std::string m_path;
    std::string m_indexPage;
    std::atomic<std::uint64_t> m_scrapes{0};

    std::mutex m_linksLock;  // guards what follows and every Link
    std::condition_variable m_wake;
    std::vector<Link*> m_links;
    bool m_stopping = false;
    std::thread m_serve;
};

}  // namespace vlmetrics

#endif  // VL_TOOLS_VLMETRICS_METRICS_SERVER_H_
