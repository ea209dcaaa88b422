// TLS for TCP and WebSocket connections, through OpenSSL.  One process-wide
// context serves both the server side of accepted connections and the client
// side of outgoing ones.  The read, write and close calls also serve plain
// connections (null handle) so that a socket has one code path.
#pragma once

struct ssl_st;

namespace QZ {

// Sets the layer up once per process (any thread): a context trusting the
// first certificate bundle found on the host.  True when the context exists.
bool sslInit();
// Installs the certificate and private key of the server side, once per
// process: PEM files when key is not empty, else a password-less PKCS#12
// file (DER) holding both.  A failure turns TLS off for the whole process,
// so that a listener asked for TLS never serves in clear with no key; later
// calls return the first result.
bool sslLoad(const char* certificate, const char* key);
// Adds the certificates of a PEM file (or of a hashed directory) to the
// trusted ones of the context, beside the host's bundle.  False when TLS is
// unavailable or nothing could be loaded.
bool sslTrust(const char* path);

// Server handshake started on an accepted non-blocking descriptor; it ends
// during the first reads and writes.  Null when TLS is unavailable or the
// handshake failed at once.  The client is not asked for a certificate.
ssl_st* sslAccept(int fd);
// Client handshake started on a connected non-blocking descriptor.  The
// peer's chain is verified against the trusted certificates and, when host
// is given, its certificate must name host (a DNS name, or an IP address
// when host is one); a failed check fails the handshake or the first read
// or write after it.  Null when TLS is unavailable or the handshake failed.
ssl_st* sslConnect(int fd, const char* host);

// recv/send without a handle; otherwise the TLS read/write with the error
// queue cleared first, so that sslWouldBlock refers to this call.
int sslRead(int fd, ssl_st* tls, char* buf, int size);
int sslWrite(int fd, ssl_st* tls, const char* data, int size);
// True when the result of the last read or write on tls only means that the
// connection wants to read (2) or write (3).
bool sslWouldBlock(ssl_st* tls, int result);
// True when that wait is for the peer's data (a TLS write may need a read).
bool sslWantsRead(ssl_st* tls, int result);
// True once the handshake of tls has finished.
bool sslHandshakeDone(ssl_st* tls);
// True when tls holds received bytes that a read would return without
// touching the socket (a poll on the descriptor does not see them).
bool sslHasBuffered(ssl_st* tls);
// Shuts the TLS connection down and frees it, then closes fd when >= 0;
// the result of close (0 when fd < 0).
int sslClose(int fd, ssl_st* tls);

}  // namespace QZ
