/*
 * Runs one blocking connect on a private thread and hands the socket over through a plain pointer.
 * Run stores the pointer before it sets the done flag, and both Take and the destructor join the
 * thread before touching it, so the pointer needs no lock.
 */
#include "runtime/transport/QZConnectWorker.h"

#include <utility>

#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZWebConnect.h"

namespace QZ {

ConnectWorker::ConnectWorker(const std::string& host, int port, bool tls, double seconds,
                             std::function<void()> onDone)
    : onDone_(std::move(onDone)) {
  thread_ = std::thread([this, host, port, tls, seconds] { Run(host, port, tls, seconds); });
}

ConnectWorker::~ConnectWorker() {
  Abort();
  if (thread_.joinable()) thread_.join();
  delete socket_;
}

void ConnectWorker::Abort() { abort_.Signal(); }

void ConnectWorker::Run(const std::string& host, int port, bool tls, double seconds) {
  // Without its abort descriptor the connect is still bounded by seconds.
  socket_ = doConnect(host, port, tls, ConnectBound::Within(seconds, abort_.ReadableFd()));
  done_.store(true, std::memory_order_release);
  if (onDone_) onDone_();
}

Socket* ConnectWorker::Take() {
  // Called before Done, this blocks until the connect ends. A second call returns null.
  if (thread_.joinable()) thread_.join();
  Socket* socket = socket_;
  socket_ = nullptr;
  return socket;
}

}  // namespace QZ
