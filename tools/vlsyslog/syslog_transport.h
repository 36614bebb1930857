// CTransport: one connection's byte stream to the syslog collector, plain
// TCP (CPlainTransport) or TLS over it (CTlsTransport, GnuTLS), behind one
// interface, so that the sender's queue and cursors never ask which.
//
// The socket is non-blocking and owned by the transport (closed by its
// destructor). Send and Receive never wait; the caller polls Fd() for
// POLLOUT or POLLIN between calls. Acknowledged reads what the collector's
// TCP has acknowledged, which is how the sender knows a frame arrived (the
// protocol itself has no acknowledgement).
//
// Thread safety: one thread at a time (the sender's).
#ifndef VL_TOOLS_VLSYSLOG_SYSLOG_TRANSPORT_H_
#define VL_TOOLS_VLSYSLOG_SYSLOG_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlsyslog {

class CTransport {
public:
    enum class Status {
        kDone,    // Send: `bytes` taken; Receive: read (and dropped) what came
        kAgain,   // nothing now: wait for the socket and call again
        kClosed,  // the collector closed the connection
        kFailed,  // the connection failed (`reason`)
    };
    struct Io {
        Status status = Status::kDone;
        size_t bytes = 0;
        std::string reason;  // kClosed, kFailed: what to tell the operator
        bool reset = false;  // kClosed, kFailed: the collector reset the connection
    };

    virtual ~CTransport();
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    int Fd() const { return m_fd; }
    // Bytes the socket took on this connection (TLS: with its records' own).
    uint64_t Pushed() const { return m_pushed; }

    // Hands at most `size` bytes to the connection.
    virtual Io Send(const char* data, size_t size) = 0;
    // Reads what the collector sent, if anything, and drops it (a collector
    // has nothing to say).
    virtual Io Receive() = 0;
    // True when the last Send gave kAgain and must be given the same bytes
    // again before any other.
    virtual bool WantsWrite() const = 0;
    // The most bytes one Send should be given (a TLS record holds 16 KiB).
    virtual size_t ChunkLimit() const = 0;
    // True when a frame counts as ending where the write that carried it
    // ended in the socket's stream (TLS records), not at its own last byte.
    virtual bool EndsAtWrite() const = 0;
    // Of Pushed(), the bytes the collector's TCP acknowledged: false when
    // that is not known now (the connection is no longer established).
    virtual bool Acknowledged(uint64_t* bytes) const;
    // Ends the connection in order (TLS: close notify), then no more writes.
    virtual void Finish();

protected:
    explicit CTransport(int fd) : m_fd(fd) {}

    int m_fd;
    uint64_t m_pushed = 0;
};

class CPlainTransport : public CTransport {
public:
    // Takes `fd`, a connected non-blocking stream socket.
    explicit CPlainTransport(int fd) : CTransport(fd) {}

    Io Send(const char* data, size_t size) override;
    Io Receive() override;
    bool WantsWrite() const override { return false; }
    size_t ChunkLimit() const override;
    bool EndsAtWrite() const override { return false; }
};

class CTlsTransport : public CTransport {
public:
    struct Peer {
        const std::string* host;  // the name or address the certificate must hold
        void* credentials;        // gnutls_certificate_credentials_t
        bool verify;              // check the certificate and its name
    };

    // Shakes hands over `fd` (taken in every case) until done, `giveUp`
    // holds, or `timeoutMs` passed (nowMs tells), waiting for the socket
    // sliceMs at a time. Null with the reason in *reason when it failed.
    static std::unique_ptr<CTlsTransport> Handshake(int fd, const Peer& peer, int timeoutMs, int sliceMs,
                                                    const std::function<int64_t()>& nowMs,
                                                    const std::function<bool()>& giveUp, std::string* reason);
    ~CTlsTransport() override;

    Io Send(const char* data, size_t size) override;
    Io Receive() override;
    bool WantsWrite() const override { return m_again; }
    size_t ChunkLimit() const override;
    bool EndsAtWrite() const override { return true; }
    void Finish() override;

private:
    explicit CTlsTransport(int fd) : CTransport(fd) {}

    static long PushBytes(void* self, const void* data, size_t size);
    static long PullBytes(void* self, void* data, size_t size);
    static int PullTimeout(void* self, unsigned int ms);

    void* m_session = nullptr;  // gnutls_session_t
    bool m_again = false;
    bool m_sawReset = false;
};

// Connects a non-blocking TCP socket to host:port, trying each address in
// turn, each for up to about timeoutMs unless `giveUp` holds (looked at
// every sliceMs). Returns the socket, or -1 with the reason in *reason.
int ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int sliceMs,
               const std::function<bool()>& giveUp, std::string* reason);

// Waits up to timeoutMs for `events` on fd; the events that came, 0 on a
// time-out.
short WaitForSocket(int fd, short events, int timeoutMs);

}  // namespace vlsyslog

#endif  // VL_TOOLS_VLSYSLOG_SYSLOG_TRANSPORT_H_
