// A node-socket connection made on a thread of its own, so that whoever asks
// for it never waits on the peer.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "foundation/platform/QZWakeup.h"

namespace QZ {

class Socket;

// The thread connects within its time (the TCP handshake and the peer's
// answer to the transport's ping, as doConnect), calls onDone once as its
// last act, and ends.  Abort makes it give up at once; only a host name
// still being resolved ends in the resolver's own time.  One object, one
// thread, one connection.
class ConnectWorker {
 public:
  // Starts the thread.  onDone runs on it and must only pass the news on
  // (push a message into an engine's input queue, say): the owner may be
  // waiting in the destructor meanwhile.
  ConnectWorker(const std::string& host, int port, bool tls, double seconds, std::function<void()> onDone);
  // Aborts and waits for the thread; a connection made meanwhile is closed.
  ~ConnectWorker();
  ConnectWorker(const ConnectWorker&) = delete;
  ConnectWorker& operator=(const ConnectWorker&) = delete;

  // Any thread.
  void Abort();
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Once Done: the connected socket, which the caller now owns, or null
  // when none was made.  Waits for the thread to end; the owner's thread.
  Socket* Take();

 private:
  void Run(const std::string& host, int port, bool tls, double seconds);

  Wakeup abort_;                   // readable once aborted (any thread signals; nobody drains it)
  std::function<void()> onDone_;   // the thread's
  Socket* socket_ = nullptr;       // written by the thread before done_, then the owner's
  std::atomic<bool> done_{false};
  std::thread thread_;             // the owner's; started last
};

}  // namespace QZ
