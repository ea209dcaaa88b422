// Round trips over TCP on 127.0.0.1: the node socket's framing and output
// path beside a raw TCP ping-pong (TCP_NODELAY) and libzmq tcp, with an
// echo thread on the other end.  Sizes: 64 bytes and 1 KiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketPool.h"

#ifdef QZ_HAVE_ZMQ
#include <zmq.h>
#endif

using namespace QZ;

namespace {

// A connected pair of TCP descriptors on 127.0.0.1.
void tcpPair(int& a, int& b) {
    int port = 0;
    SocketInfo l = SocketPool::GetOrCreateInstance()->Take(port, true);
    Socket* s = new Socket();
    s->Connect("127.0.0.1", port, false);
    waitForData(l.fd, 5000);
    b = ::accept(l.fd, nullptr, nullptr);
    a = ::dup(s->GetFd());
    delete s;
    ::close(l.fd);
    int one = 1;
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool readAll(int fd, char* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_RawTcpPingPong(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int a, b;
    tcpPair(a, b);
    int flags = ::fcntl(a, F_GETFL);
    ::fcntl(a, F_SETFL, flags & ~O_NONBLOCK);
    std::thread echo([&] {
        std::vector<char> buf(size);
        while (readAll(b, buf.data(), size)) ::send(b, buf.data(), size, MSG_NOSIGNAL);
    });
    std::vector<char> msg(size, 'x');
    for (auto _ : state) {
        ::send(a, msg.data(), size, MSG_NOSIGNAL);
        readAll(a, msg.data(), size);
    }
    ::shutdown(a, SHUT_RDWR);
    echo.join();
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_RawTcpPingPong)->Arg(64)->Arg(1024)->UseRealTime();

void BM_NodeSocketRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int a, b;
    tcpPair(a, b);
    NodeSocket left(new Socket(a, nullptr)), right(new Socket(b, nullptr));
    const std::uint64_t header = std::uint64_t(0x80) << 56;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::string error;
        std::vector<std::unique_ptr<Output>> pending;
        while (!stop) {
            bool working = false;
            if (right.ReadStep(
                    [&](char* d, size_t n, size_t) {
                        Binary body(d + 1, n - 1, [d](void*) { deallocateArrayChar(d); });
                        pending.push_back(std::make_unique<Output>(Client(), header, body, nullptr));
                    },
                    error, working))
                break;
            while (!pending.empty() && right.Send(*pending.front())) pending.erase(pending.begin());
        }
    });
    std::string body(size, 'x');
    std::string error;
    for (auto _ : state) {
        Output out(Client(), header, Binary(body.data(), body.size(), nullptr), nullptr);
        while (!left.Send(out)) {
        }
        bool got = false;
        while (!got) {
            bool working = false;
            left.ReadStep([&](char* d, size_t, size_t) { deallocateArrayChar(d); got = true; }, error, working);
        }
    }
    stop = true;
    left.Close();
    echo.join();
}
BENCHMARK(BM_NodeSocketRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

#ifdef QZ_HAVE_ZMQ
void BM_ZmqTcpRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    void* ctx = zmq_ctx_new();
    void* rep = zmq_socket(ctx, ZMQ_REP);
    zmq_bind(rep, "tcp://127.0.0.1:*");
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, endpoint, &len);
    std::thread echo([&] {
        std::vector<char> buf(size + 1);
        for (;;) {
            int n = zmq_recv(rep, buf.data(), buf.size(), 0);
            if (n < 0) break;
            zmq_send(rep, buf.data(), static_cast<size_t>(n), 0);
        }
    });
    void* req = zmq_socket(ctx, ZMQ_REQ);
    zmq_connect(req, endpoint);
    std::vector<char> msg(size, 'x');
    for (auto _ : state) {
        zmq_send(req, msg.data(), size, 0);
        zmq_recv(req, msg.data(), size, 0);
    }
    zmq_close(req);
    zmq_ctx_shutdown(ctx);
    echo.join();
    zmq_close(rep);
    zmq_ctx_term(ctx);
}
BENCHMARK(BM_ZmqTcpRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();
#endif

}  // namespace
BENCHMARK_MAIN();
