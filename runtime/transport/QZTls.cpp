/*
 * Keeps one OpenSSL context for the process and runs the handshakes, reads, writes and closing of
 * sockets on it. The functions that need the context get it through context(), which runs the
 * one-time setup and gives null when that failed or when sslLoad has turned TLS off. sslAccept and
 * sslConnect make a handle per connection, and a handshake they leave unfinished goes on inside
 * sslRead and sslWrite. The result of a TLS call must go to sslWouldBlock or sslWantsRead before
 * the same thread makes another OpenSSL call.
 */
#include "runtime/transport/QZTls.h"

#include <arpa/inet.h>
#include <csignal>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

// Certificate bundles, first found and loaded wins; directories are given
// as CA directories.
const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

// The process-wide context.  Created once under initOnce; freed only by a
// failed sslLoad (then never again used) and at process exit.
struct SSLLib {
    // Atomic because context() reads it without loadMutex while sslLoad may exchange it for null.
    std::atomic<SSL_CTX*> ctx{nullptr};
    std::mutex loadMutex;     // guards loaded/loadResult and the freeing of ctx
    bool loaded = false;
    bool loadResult = false;
    ~SSLLib() {
        if (SSL_CTX* c = ctx.exchange(nullptr)) SSL_CTX_free(c);
    }
};

SSLLib& lib() {
    static SSLLib instance;
    return instance;
}

std::once_flag initOnce;

// Runs once even when it fails: if the context cannot be created, ctx stays null and sslInit
// returns false from then on. The context is stored as the last step, so other threads see it
// fully configured or not at all. It is stored even if no bundle loaded; peers then fail
// verification until sslTrust adds certificates.
void setUp() {
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    if (!c) return;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Writes resume from the same bytes at another address (the output queue
    // rebuilds small frames), and report partial progress.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (const char* candidate : kBundles) {
        struct stat st;
        if (::stat(candidate, &st) != 0) continue;
        bool dir = S_ISDIR(st.st_mode);
        // A file goes in the second argument and a directory in the third. A directory is only
        // registered here; OpenSSL looks up its certificates by hashed name during verification.
        if (SSL_CTX_load_verify_locations(c, dir ? nullptr : candidate, dir ? candidate : nullptr) == 1) break;
        ERR_clear_error();
    }
    lib().ctx.store(c);
}

SSL_CTX* context() {
    sslInit();
    return lib().ctx.load();
}

// The whole file, bytes unchanged.
bool readBytes(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool isIpAddress(const char* host) {
    // Sixteen bytes hold an IPv6 address; an IPv4 one uses the first four.
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

bool sslInit() {
    // Concurrent first callers wait here until setUp has ended, so none sees a null context merely
    // because setup is still running.
    std::call_once(initOnce, setUp);
    return lib().ctx.load() != nullptr;
}

bool sslLoad(const char* certificate, const char* key) {
    SSL_CTX* c = context();
    SSLLib& l = lib();
    std::lock_guard<std::mutex> lock(l.loadMutex);
    if (l.loaded) return l.loadResult;
    // Set before the attempt, so a failure is final too. A null certificate also counts as the one
    // attempt and ends with TLS off.
    l.loaded = true;
    bool ok = false;
    if (c && certificate) {
        if (key && *key) {
            // The last check catches a key that does not belong to the certificate, although both
            // files loaded.
            ok = SSL_CTX_use_certificate_file(c, certificate, SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_check_private_key(c) == 1;
        } else {
            std::string data;
            if (readBytes(certificate, data)) {
                // d2i_PKCS12 advances the pointer it is given, so it gets a separate one and the
                // string's own data pointer stays put.
                const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
                PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
                if (p12) {
                    EVP_PKEY* pkey = nullptr;
                    X509* cert = nullptr;
                    if (PKCS12_parse(p12, nullptr, &pkey, &cert, nullptr) && cert && pkey) {
                        ok = SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, pkey) == 1;
                    }
                    // The context took its own references to both objects, so the local ones are
                    // released here on success and failure alike. The free functions accept null,
                    // which covers a failed parse.
                    X509_free(cert);
                    EVP_PKEY_free(pkey);
                    PKCS12_free(p12);
                }
            }
        }
    }
    ERR_clear_error();
    // Connections already created hold their own reference to the context, so it lives on until
    // the last of them is freed.
    if (!ok) {
        // No half-configured server: without its key, TLS is off for good.
        if (SSL_CTX* old = l.ctx.exchange(nullptr)) SSL_CTX_free(old);
    }
    l.loadResult = l.ctx.load() != nullptr;
    return l.loadResult;
}

bool sslTrust(const char* path) {
    SSL_CTX* c = context();
    if (!c || !path) return false;
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    bool dir = S_ISDIR(st.st_mode);
    bool ok = SSL_CTX_load_verify_locations(c, dir ? nullptr : path, dir ? path : nullptr) == 1;
    ERR_clear_error();
    return ok;
}

ssl_st* sslAccept(int fd) {
    SSL_CTX* c = context();
    if (!c) return nullptr;
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has gone could otherwise
    // raise SIGPIPE and end the process.
    ignoreSigPipe();
    SSL* s = SSL_new(c);
    if (!s) return nullptr;
    SSL_set_fd(s, fd);
    ERR_clear_error();
    int r = SSL_accept(s);
    if (r == 1 || sslWouldBlock(s, r)) return s;
    // Freeing the handle does not close fd, because SSL_set_fd leaves the descriptor with the
    // caller. On a null result the caller still has to close it.
    SSL_free(s);
    ERR_clear_error();
    return nullptr;
}

ssl_st* sslConnect(int fd, const char* host) {
    SSL_CTX* c = context();
    if (!c) return nullptr;
    ignoreSigPipe();
    SSL* s = SSL_new(c);
    if (!s) return nullptr;
    SSL_set_fd(s, fd);
    // An OpenSSL client does not insist on a valid peer certificate by default; this makes a bad
    // chain fail the handshake. Without a host only the chain is checked, not whom it names.
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    bool ok = true;
    if (host && *host) {
        if (isIpAddress(host)) {
            // An address is checked against the certificate's IP entries and
            // never sent as a server name.
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host) == 1;
        } else {
            // Two separate settings: the first sends the name so that the server can pick its
            // certificate, the second makes verification compare the name with that certificate.
            ok = SSL_set_tlsext_host_name(s, host) == 1 && SSL_set1_host(s, host) == 1;
        }
    }
    // If the expected name could not be set, the handshake is not started, since it would run
    // without the name check.
    if (ok) {
        ERR_clear_error();
        int r = SSL_connect(s);
        if (r == 1 || sslWouldBlock(s, r)) return s;
    }
    SSL_free(s);
    ERR_clear_error();
    return nullptr;
}

int sslRead(int fd, ssl_st* tls, char* buf, int size) {
    if (!tls) return static_cast<int>(::recv(fd, buf, static_cast<size_t>(size), 0));
    ERR_clear_error();
    return SSL_read(tls, buf, size);
}

int sslWrite(int fd, ssl_st* tls, const char* data, int size) {
    // With MSG_NOSIGNAL a closed peer gives an error result instead of a signal.
    if (!tls) return static_cast<int>(::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL));
    ERR_clear_error();
    // May take fewer than size bytes, as partial writes are enabled. After a would-block result
    // the retry must offer the same bytes, though they may have moved.
    return SSL_write(tls, data, size);
}

bool sslWouldBlock(ssl_st* tls, int result) {
    // A plain connection gets false here whatever its result, so its caller has to look at errno.
    if (!tls) return false;
    int e = SSL_get_error(tls, result);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool sslWantsRead(ssl_st* tls, int result) {
    return tls && SSL_get_error(tls, result) == SSL_ERROR_WANT_READ;
}

bool sslHandshakeDone(ssl_st* tls) { return tls && SSL_is_init_finished(tls); }

bool sslHasBuffered(ssl_st* tls) { return tls && SSL_pending(tls) > 0; }

int sslClose(int fd, ssl_st* tls) {
    if (tls) {
        // Order matters: the close notice needs both the handle and an open descriptor, so fd is
        // closed last.
        ERR_clear_error();
        // A broken or unfinished connection has nothing to shut down; an
        // orderly one sends its close notice (no wait for the peer's).
        if (SSL_is_init_finished(tls) && SSL_shutdown(tls) == 0) SSL_shutdown(tls);
        SSL_free(tls);
        ERR_clear_error();
    }
    return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace QZ
