// Two nodes in two processes, as users run them: a server node listening on
// shared memory, TCP, TLS or WebSocket in a peer process, and a client node
// here that connects to its address (ConnectNode) and then either waits for
// each 64-byte message in turn (SendBinaryAndWait: round trips, median and
// p99 in microseconds as counters) or sends kBatch of them (SendBinary)
// followed by one waiting send (one-way throughput, items per second), or
// kStream of them back to back before that one waiting send (the sender's
// peak resident size reported beside it).
// Beside them in the same run, with the same placement (this process on one
// processor, the peer on another): raw TCP and Unix-socket ping-pongs and
// libzmq REQ/REP and PUSH/PULL over ipc and tcp, all with blocking peers.
//
// QZ_BENCH_CPUS="a,b" chooses the two processors (default "2,3"); "a,b,w"
// gives each side w processors from a and from b.  The peer
// node runs in a fresh image of this program (fork and exec), so that it
// starts from a clean process whatever the benchmarks before it left.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPeers.h"
#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/TlsCertificates.h"
#include "runtime/transport/QZTls.h"

namespace {

using QZBench::kBatch;
using QZBench::Pinning;

enum class Kind { Shm, Tcp, Tls, Ws };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Shm: return "shm";
    case Kind::Tcp: return "tcp";
    case Kind::Tls: return "tls";
    case Kind::Ws: return "ws";
  }
  return "";
}

Pinning pinning() {
  static const Pinning p = [] {
    Pinning r{2, 3};
    if (const char* cpus = std::getenv("QZ_BENCH_CPUS")) {
      if (std::sscanf(cpus, "%d,%d,%d", &r.self, &r.peer, &r.width) < 2) r = Pinning{};
    }
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    if (r.width < 1 || r.self + r.width > n || r.peer + r.width > n) r = Pinning{};
    return r;
  }();
  return p;
}

QZTest::TlsCertificates& certificates() {
  static QZTest::TlsCertificates c;
  return c;
}

QZ::Binary payload(std::size_t n) {
  char* p = new char[n];
  std::memset(p, 'x', n);
  return QZ::Binary(p, n, QZ::Deleter(QZ::deallocateArrayChar));
}

// Takes every message and ends its channel at once: a waiting send returns
// when that end comes back.
class Sink : public QZ::Node {
 public:
  using QZ::Node::Node;
  int OnBinary(const QZ::Binary&, QZ::Channel&) override { return 0; }
};

// The peer process: a server node listening on kind, its address written
// to urlFd; it stops when stopFd reaches its end.
[[noreturn]] void servePeer(Kind kind, int urlFd, int stopFd, const std::string& certDir) {
  Pinning::Pin(pinning().peer, pinning().width);
  QZ::NodeSettings settings;
  switch (kind) {
    case Kind::Shm:
      settings.SetConnectionType(QZ::ConnectionSharedMemory);
      break;
    case Kind::Tls:
      settings.SetCertificate((certDir + "/server.pem").c_str()).SetPrivateKey((certDir + "/server.key").c_str());
      [[fallthrough]];
    case Kind::Tcp:
      settings.SetConnectionType(QZ::ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
      break;
    case Kind::Ws:
      settings.SetConnectionType(QZ::ConnectionWebSocket).SetWebSocketRange("0").SetOnlyLocal();
      break;
  }
  {
    QZ::Context context{QZ::Context::noHypervisor{}};
    QZ::NodesLauncher launcher(context);
    auto* server = new Sink("benchserver", settings);
    std::string url;
    if (launcher.Launch(*server)) {
      const QZ::ConnectionType type = kind == Kind::Shm  ? QZ::ConnectionSharedMemory
                                      : kind == Kind::Ws ? QZ::ConnectionWebSocket
                                                         : QZ::ConnectionSocket;
      url = server->GetUrl(type).ToString();
    }
    url += '\n';
    (void)!::write(urlFd, url.data(), url.size());
    ::close(urlFd);
    char byte;
    while (::read(stopFd, &byte, 1) > 0) {
    }
    server->Stop();
    launcher.WaitAll();
  }
  ::_exit(0);
}

// The peer node of one benchmark, in a process of its own.
class PeerNode {
 public:
  explicit PeerNode(Kind kind) {
    const std::string certDir = kind == Kind::Tls ? certificates().dir : "-";
    int urlPipe[2], stopPipe[2];
    if (::pipe2(urlPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The ends the peer keeps lose their close-on-exec flag.
      const int urlFd = ::dup(urlPipe[1]), stopFd = ::dup(stopPipe[0]);
      const std::string exe = "/proc/self/exe";
      const std::string a1 = "--serve-node", a2 = kindName(kind), a3 = std::to_string(urlFd),
                        a4 = std::to_string(stopFd), a5 = certDir;
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(a1.c_str()), const_cast<char*>(a2.c_str()),
                      const_cast<char*>(a3.c_str()),  const_cast<char*>(a4.c_str()), const_cast<char*>(a5.c_str()),
                      nullptr};
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
    ::close(urlPipe[1]);
    ::close(stopPipe[0]);
    stop_ = stopPipe[1];
    char c;
    while (::read(urlPipe[0], &c, 1) == 1 && c != '\n') url_ += c;
    ::close(urlPipe[0]);
  }
  ~PeerNode() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) QZBench::waitChild(pid_);
  }
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;
  const std::string& Url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string url_;
};

// The client side: a node of this process connected to the peer node.
struct ClientNode {
  QZ::Context context{QZ::Context::noHypervisor{}};
  QZ::NodesLauncher launcher{context};
  Sink* node = new Sink("benchclient");
  QZ::NodeId peer;
  bool ready = false;

  explicit ClientNode(const std::string& url) {
    if (url.empty() || !launcher.Launch(*node)) return;
    if (node->ConnectNode(QZ::Url(std::string_view(url)), peer) != S_OK) return;
    for (int i = 0; i < 5000 && peer.GetStatus() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ready = peer.GetStatus() == 1;
  }
  ~ClientNode() {
    node->Stop();
    launcher.WaitAll();
  }
};

bool prepare(benchmark::State& state, Kind kind) {
  if (kind == Kind::Tls) {
    // The client trusts the test CA; the peer loads the server's files.
    static const bool ok = certificates().ok && QZ::sslInit() && QZ::sslTrust(certificates().caCert.c_str());
    if (!ok) {
      state.SkipWithError("TLS test certificates unavailable");
      return false;
    }
  }
  return true;
}

void nodesRoundTrip(benchmark::State& state, Kind kind) {
  if (!prepare(state, kind)) return;
  const Pinning pin = pinning();
  pin.PinSelf();
  PeerNode peer(kind);
  ClientNode client(peer.Url());
  if (!client.ready) return state.SkipWithError(("no connection to " + peer.Url()).c_str());
  const QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < 1000; ++i) client.node->SendBinaryAndWait(client.peer, msg);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = QZBench::nowUs();
    if (client.node->SendBinaryAndWait(client.peer, msg) != S_OK) {
      state.SkipWithError("send failed");
      break;
    }
    us.push_back(QZBench::nowUs() - t0);
  }
  QZBench::reportLatencies(state, us);
}

// perIteration messages an iteration: perIteration - 1 sent with SendBinary,
// then one waiting send.  The back-to-back form (kStream messages without
// any pause) reports the sender's peak resident size beside the figure.
void nodesOneWay(benchmark::State& state, Kind kind, int perIteration = kBatch) {
  if (!prepare(state, kind)) return;
  const Pinning pin = pinning();
  pin.PinSelf();
  PeerNode peer(kind);
  ClientNode client(peer.Url());
  if (!client.ready) return state.SkipWithError(("no connection to " + peer.Url()).c_str());
  const QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  client.node->SendBinaryAndWait(client.peer, msg);
  const QZBench::PeakRss rss;
  for (auto _ : state) {
    for (int i = 0; i < perIteration - 1; ++i) client.node->SendBinary(client.peer, msg);
    // Messages keep their order: this one's end comes after all of the batch.
    if (client.node->SendBinaryAndWait(client.peer, msg) != S_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  if (perIteration == QZBench::kStream) rss.Report(state);
  QZBench::reportThroughput(state, static_cast<std::size_t>(state.range(0)), perIteration);
}

void BM_Nodes_RoundTrip_Shm(benchmark::State& s) { nodesRoundTrip(s, Kind::Shm); }
void BM_Nodes_RoundTrip_Tcp(benchmark::State& s) { nodesRoundTrip(s, Kind::Tcp); }
void BM_Nodes_RoundTrip_Tls(benchmark::State& s) { nodesRoundTrip(s, Kind::Tls); }
void BM_Nodes_RoundTrip_WebSocket(benchmark::State& s) { nodesRoundTrip(s, Kind::Ws); }
void BM_Nodes_OneWay_Shm(benchmark::State& s) { nodesOneWay(s, Kind::Shm); }
void BM_Nodes_OneWay_Tcp(benchmark::State& s) { nodesOneWay(s, Kind::Tcp); }
void BM_Nodes_OneWay_Tls(benchmark::State& s) { nodesOneWay(s, Kind::Tls); }
void BM_Nodes_OneWay_WebSocket(benchmark::State& s) { nodesOneWay(s, Kind::Ws); }

void BM_Nodes_Stream_Shm(benchmark::State& s) { nodesOneWay(s, Kind::Shm, QZBench::kStream); }
void BM_Nodes_Stream_Tcp(benchmark::State& s) { nodesOneWay(s, Kind::Tcp, QZBench::kStream); }

void BM_Raw_RoundTrip_Tcp(benchmark::State& s) { QZBench::rawTcpRoundTrip(s, pinning()); }
void BM_Raw_RoundTrip_TcpSpinning(benchmark::State& s) { QZBench::rawTcpRoundTrip(s, pinning(), true); }
void BM_Raw_RoundTrip_Unix(benchmark::State& s) { QZBench::rawUnixRoundTrip(s, pinning()); }
#ifdef QZ_HAVE_ZMQ
void BM_Zmq_RoundTrip_Ipc(benchmark::State& s) { QZBench::zmqRoundTrip(s, true, pinning()); }
void BM_Zmq_RoundTrip_Tcp(benchmark::State& s) { QZBench::zmqRoundTrip(s, false, pinning()); }
void BM_Zmq_OneWay_Ipc(benchmark::State& s) { QZBench::zmqOneWay(s, true, pinning()); }
void BM_Zmq_OneWay_Tcp(benchmark::State& s) { QZBench::zmqOneWay(s, false, pinning()); }
void BM_Zmq_Stream_Ipc(benchmark::State& s) { QZBench::zmqOneWay(s, true, pinning(), QZBench::kStream); }
void BM_Zmq_Stream_Tcp(benchmark::State& s) { QZBench::zmqOneWay(s, false, pinning(), QZBench::kStream); }
#endif

#define QZ_NODES_BENCH(name) BENCHMARK(name)->Arg(64)->UseRealTime()
QZ_NODES_BENCH(BM_Raw_RoundTrip_Tcp);
QZ_NODES_BENCH(BM_Raw_RoundTrip_TcpSpinning);
QZ_NODES_BENCH(BM_Raw_RoundTrip_Unix);
#ifdef QZ_HAVE_ZMQ
QZ_NODES_BENCH(BM_Zmq_RoundTrip_Ipc);
QZ_NODES_BENCH(BM_Zmq_RoundTrip_Tcp);
#endif
QZ_NODES_BENCH(BM_Nodes_RoundTrip_Shm);
QZ_NODES_BENCH(BM_Nodes_RoundTrip_Tcp);
QZ_NODES_BENCH(BM_Nodes_RoundTrip_Tls);
QZ_NODES_BENCH(BM_Nodes_RoundTrip_WebSocket);
#ifdef QZ_HAVE_ZMQ
QZ_NODES_BENCH(BM_Zmq_OneWay_Ipc);
QZ_NODES_BENCH(BM_Zmq_OneWay_Tcp);
#endif
QZ_NODES_BENCH(BM_Nodes_OneWay_Shm);
QZ_NODES_BENCH(BM_Nodes_OneWay_Tcp);
QZ_NODES_BENCH(BM_Nodes_OneWay_Tls);
QZ_NODES_BENCH(BM_Nodes_OneWay_WebSocket);
#define QZ_STREAM_BENCH(name) BENCHMARK(name)->Arg(64)->Iterations(3)->UseRealTime()
#ifdef QZ_HAVE_ZMQ
QZ_STREAM_BENCH(BM_Zmq_Stream_Ipc);
QZ_STREAM_BENCH(BM_Zmq_Stream_Tcp);
#endif
QZ_STREAM_BENCH(BM_Nodes_Stream_Shm);
QZ_STREAM_BENCH(BM_Nodes_Stream_Tcp);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--serve-node") == 0) {
    const std::string k = argv[2];
    const Kind kind = k == "shm" ? Kind::Shm : k == "tls" ? Kind::Tls : k == "ws" ? Kind::Ws : Kind::Tcp;
    servePeer(kind, std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
