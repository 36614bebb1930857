// CSyslogSender: the connection to one syslog collector, with a bounded
// queue in front of it and a thread of its own that writes.
//
// Push hands it a framed message from any thread and never waits for the
// network: a full queue drops the message and counts it. The sender thread
// connects (TCP, or TLS with GnuTLS), writes the queued frames, reconnects
// when the connection drops or cannot be made, and says so through the
// `say` callback, one line each (connects, disconnects, failures to
// connect, drops at most once a second).
//
// Nothing is sent half. A frame counts as sent once the collector's TCP
// has acknowledged all its bytes, and as delivered once the connection
// stayed up a second after that (by then a live collector has read it).
// When a connection drops, every frame it had not acknowledged is sent
// again whole on the next connection; when the collector reset it (it
// closed without reading what it had received), the frames it acknowledged
// and that were not yet delivered are sent again too, once for that reset.
// A collector may therefore see a message twice, never a part of one.
//
// Every reconnect makes progress. A connection that delivered something is
// followed by the next at once. One that delivered nothing is a failed
// attempt, like a connection that cannot be made: the next waits, from
// 0.1 s doubling to 5 s, and the lines about such connections are one a
// second at most (the next line counts those held back). A collector that
// resets again before anything was delivered reads only part of each
// connection: from then on a connection carries at most half of what the
// last one reset had undelivered, halved again on each such reset and
// grown by what is delivered, so that each connection brings it something
// new; a collector that reads a little of each connection gets every
// message in the end.
//
// The sender reads the time from a tools::CClock and opens its connections
// itself, unless Seams give it another clock or another way to connect (the
// tests hold the clock and hand it one end of a socket pair).
//
// Thread safety: Push and GetTotals from any thread; Start and Stop from
// one thread (the owner's), Start once, Stop once after it.
#ifndef VL_TOOLS_VLSYSLOG_SYSLOG_SENDER_H_
#define VL_TOOLS_VLSYSLOG_SYSLOG_SENDER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/common/clock.h"
#include "tools/vlsyslog/syslog_out_queue.h"
#include "tools/vlsyslog/syslog_transport.h"

namespace vlsyslog {

class CSyslogSender {
public:
    struct Settings {
        std::string host;  // a name or an address, without brackets
        std::string port;  // decimal
        bool tls = false;
        std::string caFile;  // empty: the system's trusted authorities
        bool verify = true;  // the peer's certificate and its name (host)
        size_t queueLimit = 10000;
        int backoffMinMs = 100;
        int backoffMaxMs = 5000;
    };

    struct Totals {
        uint64_t queued = 0;   // frames Push took
        uint64_t sent = 0;     // frames the collector acknowledged
        uint64_t dropped = 0;  // frames Push refused, the queue being full
        uint64_t resent = 0;   // frames written again after a connection dropped
        uint64_t unsent = 0;   // after Stop: frames still queued or not acknowledged
    };

    using Say = std::function<void(const std::string&)>;

    struct Seams {
        tools::CClock* clock = nullptr;  // null: tools::SteadyClock(); must outlive the sender
        // Opens a connection in place of TCP (and TLS) to host:port: the
        // transport, or null with the reason in *reason. Called on the
        // sender thread.
        std::function<std::unique_ptr<CTransport>(std::string* reason)> connect;
    };

    CSyslogSender(const Settings& settings, Say say);
    CSyslogSender(const Settings& settings, Say say, Seams seams);
    ~CSyslogSender();  // stops the thread without waiting to drain
    CSyslogSender(const CSyslogSender&) = delete;
    CSyslogSender& operator=(const CSyslogSender&) = delete;

    // Loads the TLS credentials and starts the sender thread. False with
    // the reason in *error when the CA file cannot be used.
    bool Start(std::string* error);

    // Queues `frame`; false when the queue is full and it was dropped.
    bool Push(std::string&& frame);

    // Lets the sender write out what is queued for up to drainMs, then
    // ends the connection and the thread. Totals are final afterwards.
    void Stop(int drainMs);

    Totals GetTotals();

private:
    void Run();
    bool Connect(std::string* reason);
    void Disconnect(const std::string& reason, bool reset);
    size_t WriteRoom() const;
    bool WriteSome();
    bool ReadSome();
    void UpdateAcked();
    int64_t IdleWaitMs(int64_t now) const;
    void SayFailing(const std::string& line);
    std::string HeldBack();
    void ReportDrops(bool force);
    bool StopNow();
    int64_t Now() { return m_clock->NowMs(); }
    std::string Where() const;

    const Settings m_settings;
    const Say m_say;
    tools::CClock* const m_clock;
    const std::function<std::unique_ptr<CTransport>(std::string*)> m_connect;

    std::mutex m_lock;  // guards the members up to m_thread
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    Totals m_totals;
    bool m_stop = false;
    int64_t m_drainUntilMs = 0;

    std::thread m_thread;

    // Sender thread only (Stop reads m_out once that thread ended).
    COutQueue m_out;
    void* m_cred = nullptr;             // gnutls_certificate_credentials_t
    std::unique_ptr<CTransport> m_link; // the connection, when there is one
    uint64_t m_acked = 0;               // bytes of it the collector acknowledged
    size_t m_delivered = 0;             // frames it delivered
    std::string m_chunk;                // bytes of the write in progress
    // Bytes written and not yet delivered that a connection may hold: no
    // bound until a reset.
    size_t m_budget = SIZE_MAX;
    int m_barrenResets = 0;       // resets in a row of connections that delivered nothing
    int m_backoffMs = 0;
    bool m_linkFailed = false;    // the last connection delivered nothing: wait first
    bool m_failedBefore = false;  // and so the lines about the next are limited
    bool m_failingSaid = false;
    int64_t m_failingSaidMs = 0;
    uint64_t m_failingHeld = 0;   // lines held back since the last said
    uint64_t m_dropsSaid = 0;
    int64_t m_dropsSaidMs = 0;
};

}  // namespace vlsyslog

#endif  // VL_TOOLS_VLSYSLOG_SYSLOG_SENDER_H_
