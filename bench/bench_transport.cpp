// The transport floor: transports between two processes driven by busy
// polling, side by side: round trip (median and
// p99 in microseconds, as counters) and one-way throughput (items per
// second) of 64-byte and 1 KiB messages over shared memory, TCP, TLS,
// WebSocket and WebSocket with permessage-deflate, beside a raw TCP
// ping-pong with TCP_NODELAY and libzmq over ipc and tcp (REQ/REP round
// trips, PUSH/PULL throughput).
//
// Each benchmark forks a peer process before anything starts a thread.  Our
// transports are driven as an engine's I/O loop drives them: the sender
// queues messages in an output queue and writes up to 100 per step; both
// sides poll (an engine that has work does not sleep).  The peer echoes
// every message (round trip) or answers once per batch (throughput).  No
// node runs that way (bench_nodes measures the nodes as users run them):
// these figures are the floor of what the transports cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZClient.h"
#include "runtime/tests/TlsCertificates.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZSocketPool.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"
#include "bench/BenchPeers.h"

using namespace QZ;

namespace {

using QZBench::kBatch;
using QZBench::reportLatencies;
using QZBench::reportThroughput;
using QZBench::waitChild;
using QZBench::nowUs;

constexpr std::uint64_t kHeader = std::uint64_t(0x80) << 56;  // binary, 1-byte header on the wire

// One end of a connection of ours, driven by a polling loop.
struct End {
    Outputs outputs;
    Client client;
    std::function<bool(const std::function<void(char*, std::size_t)>&)> read;  // false: lost

    void Send(const char* p, std::size_t n) { outputs.Push(client, kHeader, toBinary(p, n)); }
    void Flush() { outputs.Send(100, nullptr); }
    bool Poll(const std::function<void(char*, std::size_t)>& onMessage) { return read(onMessage); }
};

std::function<bool(const std::function<void(char*, std::size_t)>&)> nodeSocketReader(NodeSocket& ns) {
    return [&ns](const std::function<void(char*, std::size_t)>& on) {
        std::string error;
        bool working = false;
        return !ns.ReadStep([&](char* d, std::size_t n, std::size_t) { on(d, n); }, error, working);
    };
}

std::function<bool(const std::function<void(char*, std::size_t)>&)> shmReader(Shm& shm) {
    return [&shm](const std::function<void(char*, std::size_t)>& on) {
        bool working = false;
        return !shm.Reader().ReadStep(on, working);
    };
}

// The peer: echoes every message, or answers once every kBatch messages;
// ends when the connection is lost.
[[noreturn]] void peerLoop(End& end, bool echo) {
    long count = 0;
    const char ack = 'k';
    for (;;) {
        bool got = false;
        bool alive = end.Poll([&](char* d, std::size_t n) {
            got = true;
            if (echo) {
                end.Send(d + 1, n - 1);  // the message without its 1-byte header
            } else if (++count % kBatch == 0) {
                end.Send(&ack, 1);
            }
            deallocateArrayChar(d);
        });
        end.Flush();
        if (!alive) ::_exit(0);
        // As an engine's I/O loop with work does: no sleep, but the
        // processor is left to others between steps.
        if (!got) ::sched_yield();
    }
}

void roundTrips(benchmark::State& state, End& end, std::size_t size) {
    std::string msg(size, 'x');
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        double t0 = nowUs();
        end.Send(msg.data(), msg.size());
        bool got = false;
        while (!got) {
            end.Flush();
            if (!end.Poll([&](char* d, std::size_t) {
                    deallocateArrayChar(d);
                    got = true;
                })) {
                state.SkipWithError("connection lost");
                return;
            }
            if (!got) ::sched_yield();
        }
        us.push_back(nowUs() - t0);
    }
    reportLatencies(state, us);
}

void oneWay(benchmark::State& state, End& end, std::size_t size) {
    std::string msg(size, 'x');
    for (auto _ : state) {
        int sent = 0;
        bool acked = false;
        auto onAck = [&](char* d, std::size_t) {
            deallocateArrayChar(d);
            acked = true;
        };
        while (sent < kBatch) {
            // Like a compute thread that keeps the queue fed while the I/O
            // loop writes up to 100 outputs per step.
            for (int i = 0; i < 100 && sent < kBatch; ++i, ++sent) end.Send(msg.data(), msg.size());
            end.Flush();
            end.Poll(onAck);
        }
        while (!acked) {
            end.Flush();
            if (!end.Poll(onAck)) {
                state.SkipWithError("connection lost");
                return;
            }
            if (!acked) ::sched_yield();
        }
    }
    reportThroughput(state, size);
}

// ---- the kinds of connection ----

enum class Kind { Tcp, Tls, Ws, WsDeflate, Shm };

QZTest::TlsCertificates& certs() {
    static QZTest::TlsCertificates c;
    return c;
}

bool tlsReady() {
    static const bool ok = certs().ok && sslInit() && sslLoad(certs().serverCert.c_str(), certs().serverKey.c_str()) &&
                           sslTrust(certs().caCert.c_str());
    return ok;
}

// The transport accepted by a listener (and upgraded, for WebSocket).
IPC* acceptOne(SocketConnector& connector, Clients& clients, bool web) {
    for (int i = 0; i < 20000; ++i) {
        connector.Accept(clients, 0);
        IPC* found = nullptr;
        clients.Visit([&](Client& c) {
            found = c->GetTransport();
            return true;
        });
        if (found && web) {
            auto* ws = static_cast<WebSocket*>(found);
            if (ws->HandshakeStep()) return nullptr;
            if (!ws->IsUpgraded()) found = nullptr;
        }
        if (found) return found;
        ::usleep(500);
    }
    return nullptr;
}

void runPair(benchmark::State& state, Kind kind, bool throughput) {
    state.SetLabel("transport floor (busy polling)");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool tls = kind == Kind::Tls;
    const bool web = kind == Kind::Ws || kind == Kind::WsDeflate;
    if (tls && !tlsReady()) {
        state.SkipWithError("TLS test certificates unavailable");
        return;
    }
    std::unique_ptr<SocketConnector> connector;
    unsigned seed = 0;
    std::unique_ptr<Shm> shm;
    int port = 0;
    if (kind == Kind::Shm) {
        shm.reset(Shm::Create(&seed));
    } else if (web) {
        connector.reset(WebSocketConnector::Create(port, false, true));
    } else {
        connector.reset(SocketConnector::Create(port, tls, true));
    }
    if (!shm && !connector) {
        state.SkipWithError("no listener");
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        End end;
        IPC* ipc = nullptr;
        if (kind == Kind::Shm) {
            Shm* opened = Shm::Open(&seed);
            if (!opened) ::_exit(1);
            end.read = shmReader(*opened);
            ipc = opened;
        } else if (web) {
            WebConnectOptions options;
            if (kind == Kind::WsDeflate) options.headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
            Socket* s = doWebConnect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
            if (!s) ::_exit(1);
            auto* ws = new WebSocket(s, true);
            // The client compresses too: both directions carry deflated frames.
            if (kind == Kind::WsDeflate) ws->GetNodeSocket().DeflateInit(15, false);
            end.read = nodeSocketReader(ws->GetNodeSocket());
            ipc = ws;
        } else {
            auto* s = new Socket();
            if (!s->Connect("127.0.0.1", port, tls)) ::_exit(1);
            auto* ns = new NodeSocket(s);
            end.read = nodeSocketReader(*ns);
            ipc = ns;
        }
        end.client = Client(ClientId::From(0, 1), ipc);
        peerLoop(end, !throughput);
    }
    {
        End end;
        Clients clients;
        if (kind == Kind::Shm) {
            end.read = shmReader(*shm);
            end.client = Client(ClientId::From(0, 1), shm.release());
        } else {
            IPC* ipc = acceptOne(*connector, clients, web);
            if (!ipc) {
                state.SkipWithError("no connection");
                ::kill(pid, SIGKILL);
                waitChild(pid);
                return;
            }
            NodeSocket& ns = web ? static_cast<WebSocket*>(ipc)->GetNodeSocket() : *static_cast<NodeSocket*>(ipc);
            end.read = nodeSocketReader(ns);
            clients.Visit([&](Client& c) {
                end.client = c;
                return true;
            });
        }
        if (throughput)
            oneWay(state, end, size);
        else
            roundTrips(state, end, size);
        end.client->Close();
        clients.Close();
    }
    if (kind == Kind::Shm) {
        // A ring has no end-of-stream without the heartbeat switch: stop the
        // peer directly.
        ::kill(pid, SIGKILL);
    }
    waitChild(pid);
}

void BM_RoundTrip_Shm(benchmark::State& s) { runPair(s, Kind::Shm, false); }
void BM_RoundTrip_Tcp(benchmark::State& s) { runPair(s, Kind::Tcp, false); }
void BM_RoundTrip_Tls(benchmark::State& s) { runPair(s, Kind::Tls, false); }
void BM_RoundTrip_WebSocket(benchmark::State& s) { runPair(s, Kind::Ws, false); }
void BM_RoundTrip_WebSocketDeflate(benchmark::State& s) { runPair(s, Kind::WsDeflate, false); }
void BM_OneWay_Shm(benchmark::State& s) { runPair(s, Kind::Shm, true); }
void BM_OneWay_Tcp(benchmark::State& s) { runPair(s, Kind::Tcp, true); }
void BM_OneWay_Tls(benchmark::State& s) { runPair(s, Kind::Tls, true); }
void BM_OneWay_WebSocket(benchmark::State& s) { runPair(s, Kind::Ws, true); }
void BM_OneWay_WebSocketDeflate(benchmark::State& s) { runPair(s, Kind::WsDeflate, true); }

// ---- the peers, unpinned ----

void BM_RoundTrip_RawTcp(benchmark::State& s) { QZBench::rawTcpRoundTrip(s, {}); }
#ifdef QZ_HAVE_ZMQ
void BM_RoundTrip_ZmqIpc(benchmark::State& s) { QZBench::zmqRoundTrip(s, true); }
void BM_RoundTrip_ZmqTcp(benchmark::State& s) { QZBench::zmqRoundTrip(s, false); }
void BM_OneWay_ZmqIpc(benchmark::State& s) { QZBench::zmqOneWay(s, true); }
void BM_OneWay_ZmqTcp(benchmark::State& s) { QZBench::zmqOneWay(s, false); }
#endif

#define QZ_PAIR_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(1024)->UseRealTime()
QZ_PAIR_BENCH(BM_RoundTrip_RawTcp);
#ifdef QZ_HAVE_ZMQ
QZ_PAIR_BENCH(BM_RoundTrip_ZmqIpc);
QZ_PAIR_BENCH(BM_RoundTrip_ZmqTcp);
#endif
QZ_PAIR_BENCH(BM_RoundTrip_Shm);
QZ_PAIR_BENCH(BM_RoundTrip_Tcp);
QZ_PAIR_BENCH(BM_RoundTrip_Tls);
QZ_PAIR_BENCH(BM_RoundTrip_WebSocket);
QZ_PAIR_BENCH(BM_RoundTrip_WebSocketDeflate);
#ifdef QZ_HAVE_ZMQ
QZ_PAIR_BENCH(BM_OneWay_ZmqIpc);
QZ_PAIR_BENCH(BM_OneWay_ZmqTcp);
#endif
QZ_PAIR_BENCH(BM_OneWay_Shm);
QZ_PAIR_BENCH(BM_OneWay_Tcp);
QZ_PAIR_BENCH(BM_OneWay_Tls);
QZ_PAIR_BENCH(BM_OneWay_WebSocket);
QZ_PAIR_BENCH(BM_OneWay_WebSocketDeflate);

}  // namespace
BENCHMARK_MAIN();
