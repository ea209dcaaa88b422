// One connected, non-blocking TCP descriptor with an optional TLS connection:
// the byte pipe under every TCP and WebSocket connection.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <string>

struct ssl_st;

namespace QZ {

// Adds O_NONBLOCK to the descriptor's status flags.
void enableNonBlockingMode(int fd);
// The highest TCP port.
constexpr int kHighestTcpPort = 65535;

// getaddrinfo for host and the decimal port; temporary failures (EAI_AGAIN,
// EAI_MEMORY) are retried after 5 s pauses, ten attempts at most.  The
// caller frees the list with freeaddrinfo; null on failure, and for a port
// outside 0..kHighestTcpPort, which the resolver would take modulo 65536.
addrinfo* getAddrInfo(const char* host, int port, addrinfo& hints);
// True when fd is readable within timeoutMs (0: do not wait).
bool waitForData(int fd, int timeoutMs);
// Nothing to do on this platform.
void initWinsock();

// Bounds an outgoing connection that its caller may have to give up: each
// wait of the connect (resolution retries, the TCP handshake, the peer's
// first answer) ends by the deadline, and at once when abortFd turns
// readable.  The default adds nothing to the usual waits.
struct ConnectBound {
    double deadline = 0;  // steady-clock seconds; 0: none
    int abortFd = -1;     // readable once the connect is to stop; -1: none

    // A bound that ends seconds from now.
    static ConnectBound Within(double seconds, int abortFd);
    // Milliseconds a wait may take: usualMs, cut to what is left before the
    // deadline; 0 once it passed or the connect was stopped.
    int Left(int usualMs) const;
    // Waits up to ms for events on fd, waking when the connect is stopped;
    // the poll result (0 also when stopped).
    int Wait(int fd, short events, int ms) const;
    bool Stopped() const;
};

// No lock of its own: its owner (node socket, WebSocket) serialises access.
class Socket {
public:
    // Bound on how long FullSend waits for the peer to make room before the
    // write counts as failed.
    static constexpr int kDefaultFullSendTimeoutMs = 10000;
    // Bound on a TLS handshake, from the adoption of an accepted connection
    // or the start of a client handshake: a peer that has not finished it
    // by then is treated as gone by the next Send or Receive, so that a
    // silent client cannot hold a connection of a TLS listener for ever.
    static constexpr int kDefaultTlsHandshakeTimeoutMs = 10000;

    Socket() = default;
    // Adopts a connected descriptor (as accepted) and an optional TLS handle,
    // and sets the connection options.
    Socket(int fd, ssl_st* tls);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Opens an outgoing connection; with ssl, a verified client TLS
    // connection to host.  Blocks its caller with bounded waits.
    bool Connect(const std::string& host, int port, bool ssl);
    // The same within bound: false once it passed or stopped the connect.
    bool Connect(const std::string& host, int port, bool ssl, const ConnectBound& bound);
    // Starts a client TLS connection on the connected descriptor unless one
    // exists; false when it could not be started.
    bool SSLConnect(const std::string& host);
    // Bytes written (possibly fewer than len, 0 when the socket is full), or
    // -1 on error.  Never waits.
    int Send(const char* data, std::size_t len);
    // Gathered write of plain connections (no TLS handle): bytes written
    // (0 when the socket is full), or -1 on error.  Never waits.
    long SendV(const struct iovec* iov, int count);
    // Writes all of data, waiting for room (poll) up to the FullSend bound
    // without progress; true when everything was written.
    bool FullSend(const void* data, std::size_t len);
    // Bytes read (> 0), 0 when nothing can be read now, -1 when the peer
    // closed or an error occurred.
    int Receive(char* buf, std::size_t len);
    // Local address of the connection in text form.
    std::string GetIP() const;
    // Address of the other end of the connection.
    std::string GetPeerIP() const;
    // Shuts TLS down and closes the descriptor; the result of close.
    int Close();
    void Register(int) {}

    int GetFd() const { return fd_; }
    ssl_st* GetTls() const { return tls_; }
    // Process-wide bound of FullSend, for tests and settings (ms, > 0).
    static void SetFullSendTimeout(int ms);
    // Process-wide bound of TLS handshakes, for tests and settings (ms, > 0).
    static void SetTlsHandshakeTimeout(int ms);

private:
    int fd_ = -1;
    ssl_st* tls_ = nullptr;
    bool wantsRead_ = false;  // the last blocked TLS write waits for the peer's data
    // Steady-clock time (s) by which the TLS handshake must have finished;
    // 0 once it has, or without TLS.
    double handshakeDeadline_ = 0;
    void StartHandshakeClock();
    bool HandshakeExpired();
};

}  // namespace QZ
