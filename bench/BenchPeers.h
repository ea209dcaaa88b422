// The peers our transports and nodes are measured beside, shared by the
// two-process benchmarks: a raw TCP ping-pong (TCP_NODELAY), a raw
// Unix-socket ping-pong, and libzmq REQ/REP round trips and PUSH/PULL
// throughput over ipc and tcp, all with blocking calls on both ends.  Each
// forks its peer; a Pinning puts this process and the peer on the processors
// it names (-1: left alone), so that every pair of a run is placed alike.
#pragma once

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketPool.h"

#ifdef QZ_HAVE_ZMQ
#include <zmq.h>
#endif

namespace QZBench {

// Messages per one-way iteration: the receiver acknowledges each batch.
constexpr int kBatch = 2000;

inline double nowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median and 99th percentile, in microseconds, as counters.
inline void reportLatencies(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

inline void reportThroughput(benchmark::State& state, std::size_t size, std::int64_t perIteration = kBatch) {
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.SetBytesProcessed(state.iterations() * perIteration * static_cast<std::int64_t>(size));
}

// Messages of one back-to-back iteration: sent without any wait, then one
// acknowledgement.
constexpr int kStream = 1000000;

// The resident size of this process in MB: the current one ("VmRSS:") or
// the peak since the last resetPeakRss ("VmHWM:").
inline double residentMB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::atof(line + n);
  std::fclose(f);
  return kb / 1024.0;
}

// Starts a new peak of the resident size (Linux: "5" to clear_refs).
inline void resetPeakRss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// The sender's memory beside a back-to-back figure: its peak resident size
// during the run and how far that peak rose above the size before it.
struct PeakRss {
  PeakRss() {
    // What the benchmarks before this one freed goes back to the system
    // first, so that the peak is this run's own.
    ::malloc_trim(0);
    resetPeakRss();
    before = residentMB("VmRSS:");
  }
  void Report(benchmark::State& state) const {
    const double peak = residentMB("VmHWM:");
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_rise_MB"] = peak - before;
  }
  double before = 0;
};

inline void waitChild(pid_t pid) {
  int status;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Where the measuring process and its peer run.
// Each side gets `width` consecutive processors from its first one.
struct Pinning {
  int self = -1;
  int peer = -1;
  int width = 1;

  static void Pin(int cpu, int width = 1) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < width; ++i) CPU_SET(cpu + i, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  // The calling thread (and the threads it starts from now on).
  void PinSelf() const { Pin(self, width); }
  // In the forked peer.
  void PinPeer() const { Pin(peer, width); }
};

// Reads n bytes; a spinning reader polls with non-blocking reads instead of
// sleeping in the kernel, the way our engines wait while they are busy.
inline bool readAll(int fd, char* p, std::size_t n, bool spin = false) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, spin ? MSG_DONTWAIT : 0);
    if (r < 0 && spin && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Round trips of size bytes over a connected stream socket; the peer echoes
// on its end until the connection ends.
inline void streamPingPong(benchmark::State& state, int fd, std::size_t size, bool spin = false) {
  std::vector<char> msg(size, 'x');
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = nowUs();
    ::send(fd, msg.data(), size, MSG_NOSIGNAL);
    if (!readAll(fd, msg.data(), size, spin)) {
      state.SkipWithError("connection lost");
      break;
    }
    us.push_back(nowUs() - t0);
  }
  reportLatencies(state, us);
}

[[noreturn]] inline void streamEcho(int fd, std::size_t size, bool spin = false) {
  std::vector<char> buf(size);
  while (readAll(fd, buf.data(), size, spin)) ::send(fd, buf.data(), size, MSG_NOSIGNAL);
  ::_exit(0);
}

// spin: both ends poll instead of blocking in recv.
inline void rawTcpRoundTrip(benchmark::State& state, const Pinning& pin, bool spin = false) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  int port = 0;
  QZ::SocketInfo listener = QZ::SocketPool::GetOrCreateInstance()->Take(port, true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin.PinPeer();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    streamEcho(fd, size, spin);
  }
  pin.PinSelf();
  QZ::waitForData(listener.fd, 10000);
  const int fd = ::accept(listener.fd, nullptr, nullptr);
  ::close(listener.fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  streamPingPong(state, fd, size, spin);
  ::close(fd);
  waitChild(pid);
}

inline void rawUnixRoundTrip(benchmark::State& state, const Pinning& pin) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return state.SkipWithError("no socketpair");
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin.PinPeer();
    ::close(fds[0]);
    streamEcho(fds[1], size);
  }
  pin.PinSelf();
  ::close(fds[1]);
  streamPingPong(state, fds[0], size);
  ::close(fds[0]);
  waitChild(pid);
}

#ifdef QZ_HAVE_ZMQ
inline std::string zmqEndpoint(bool ipc, int index) {
  if (ipc) return "ipc:///tmp/qzbench-" + std::to_string(::getpid()) + "-" + std::to_string(index);
  return "tcp://127.0.0.1:" + std::to_string(39000 + (::getpid() % 2000) * 2 + index);
}

inline void zmqRoundTrip(benchmark::State& state, bool ipc, const Pinning& pin = {}) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string ep = zmqEndpoint(ipc, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin.PinPeer();
    void* ctx = zmq_ctx_new();
    void* rep = zmq_socket(ctx, ZMQ_REP);
    zmq_connect(rep, ep.c_str());
    std::vector<char> buf(size + 1);
    for (;;) {
      const int n = zmq_recv(rep, buf.data(), buf.size(), 0);
      if (n <= 0) break;  // an empty message ends the peer
      zmq_send(rep, buf.data(), static_cast<std::size_t>(n), 0);
    }
    zmq_close(rep);
    zmq_ctx_term(ctx);
    ::_exit(0);
  }
  pin.PinSelf();
  void* ctx = zmq_ctx_new();
  void* req = zmq_socket(ctx, ZMQ_REQ);
  zmq_bind(req, ep.c_str());
  std::vector<char> msg(size, 'x');
  std::vector<double> us;
  for (auto _ : state) {
    const double t0 = nowUs();
    zmq_send(req, msg.data(), size, 0);
    zmq_recv(req, msg.data(), size, 0);
    us.push_back(nowUs() - t0);
  }
  reportLatencies(state, us);
  zmq_send(req, "", 0, 0);
  waitChild(pid);
  int zero = 0;
  zmq_setsockopt(req, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(req);
  zmq_ctx_term(ctx);
}

// PUSH/PULL, acknowledged once per kBatch over a second PUSH/PULL pair.
// perIteration messages per iteration, the receiver acknowledging the last
// of each.
inline void zmqOneWay(benchmark::State& state, bool ipc, const Pinning& pin = {}, int perIteration = kBatch) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string data = zmqEndpoint(ipc, 0), back = zmqEndpoint(ipc, 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin.PinPeer();
    void* ctx = zmq_ctx_new();
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    void* ack = zmq_socket(ctx, ZMQ_PUSH);
    zmq_connect(pull, data.c_str());
    zmq_connect(ack, back.c_str());
    std::vector<char> buf(size + 1);
    long count = 0;
    for (;;) {
      const int n = zmq_recv(pull, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (++count % perIteration == 0) zmq_send(ack, "k", 1, 0);
    }
    int zero = 0;
    zmq_setsockopt(ack, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(pull);
    zmq_close(ack);
    zmq_ctx_term(ctx);
    ::_exit(0);
  }
  pin.PinSelf();
  void* ctx = zmq_ctx_new();
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  void* ack = zmq_socket(ctx, ZMQ_PULL);
  zmq_bind(push, data.c_str());
  zmq_bind(ack, back.c_str());
  std::vector<char> msg(size, 'x');
  char k;
  const PeakRss rss;
  for (auto _ : state) {
    for (int i = 0; i < perIteration; ++i) zmq_send(push, msg.data(), size, 0);
    zmq_recv(ack, &k, 1, 0);
  }
  if (perIteration == kStream) rss.Report(state);
  reportThroughput(state, size, perIteration);
  zmq_send(push, "", 0, 0);
  waitChild(pid);
  int zero = 0;
  zmq_setsockopt(push, ZMQ_LINGER, &zero, sizeof zero);
  zmq_setsockopt(ack, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(push);
  zmq_close(ack);
  zmq_ctx_term(ctx);
}
#endif

}  // namespace QZBench
