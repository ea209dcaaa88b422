// Raw peers of a logger node's listeners that write ready-made message bytes
// in large blocks, as a busy engine's output queue does: a blocking TCP
// connection, and a shared-memory connection that writes its ring directly.
// Used by the back-pressure tests and the logger-node benchmark.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZIShm.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZShm.h"

namespace QZTest {

// The bytes one message takes on the wire (frame header, message header,
// body), as an engine writes it to a socket or a ring.
inline std::string wireBytes(const QZ::Binary& body, bool binary = true) {
  std::string bytes;
  QZ::Output out(QZ::Client(), QZ::toHeader(binary), body, nullptr);
  out.Send(
      [&](const char* data, std::size_t n) {
        bytes.append(data, n);
        return n;
      },
      nullptr);
  return bytes;
}

// A blocking TCP connection to 127.0.0.1:port.
class RawTcpSender {
 public:
  explicit RawTcpSender(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawTcpSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawTcpSender(const RawTcpSender&) = delete;
  RawTcpSender& operator=(const RawTcpSender&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Blocks until every byte is written; false when the connection failed.
  bool Write(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// A shared-memory connection to a listener (its rendezvous seed).  Bytes go
// straight into the ring under the writer's rules (QZ::OShm); a write waits
// while the ring is full.
class RawShmSender {
 public:
  explicit RawShmSender(unsigned listenerSeed) {
    char* r = static_cast<char*>(rendezvous_.Open(listenerSeed));
    if (!r) return;
    auto* state = reinterpret_cast<std::uint32_t*>(r);
    auto* posted = reinterpret_cast<std::uint32_t*>(r + 4);
    // Other senders may hold the rendezvous: wait for it (up to 20 s).
    for (int attempt = 0; attempt < 20000; ++attempt) {
      unsigned seed = 0;
      std::unique_ptr<QZ::Shm> shm(QZ::Shm::Create(&seed));
      if (!shm) return;
      // A second mapping of the segment gives the ring's address; it must
      // be made before the listener opens the segment and removes its name.
      auto segment = std::make_unique<QZ::FileMapping>();
      char* base = static_cast<char*>(segment->Open(seed));
      if (!base) return;
      std::uint32_t expected = QZ::ShmConnector::kFree;
      if (!__atomic_compare_exchange_n(state, &expected, QZ::ShmConnector::kClaimed, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      __atomic_store_n(posted, seed, __ATOMIC_RELEASE);
      __atomic_store_n(state, QZ::ShmConnector::kPosted, __ATOMIC_RELEASE);
      for (int i = 0; i < 5000 && __atomic_load_n(state, __ATOMIC_ACQUIRE) == QZ::ShmConnector::kPosted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != QZ::ShmConnector::kFree) return;
      shm_ = std::move(shm);
      segment_ = std::move(segment);
      ring_ = base + QZ::OShm::kRingSize;  // the creating side writes the second ring
      return;
    }
  }
  RawShmSender(const RawShmSender&) = delete;
  RawShmSender& operator=(const RawShmSender&) = delete;

  bool Connected() const { return ring_ != nullptr; }
  // Writes whole frames (wireBytes output, one after the other).  As the
  // engine's writer does, no frame starts within the last bytes of the ring
  // (from QZ::IShm::kWrapAt): there both sides go on at the start of the
  // data, and a reader that ends a message there looks for the next one at
  // the start.  Waits while the ring is full;
  // false when no byte could be written for timeoutSeconds.
  bool Write(const char* data, std::size_t n, double timeoutSeconds = 60) {
    QZ::OShm& writer = shm_->Writer();
    auto idleSince = std::chrono::steady_clock::now();
    std::size_t nextFrame = 0;  // offset from data of the next frame header not yet passed
    for (int spins = 0; n > 0;) {
      const int available = writer.GetAvailable();  // may move the write offset to the start
      if (available < QZ::OShm::kMinRoom) {
        if (++spins < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (std::chrono::duration<double>(std::chrono::steady_clock::now() - idleSince).count() > timeoutSeconds)
            return false;
        }
        continue;
      }
      std::size_t take = std::min(n, static_cast<std::size_t>(available));
      const std::size_t offset = static_cast<std::size_t>(writer.GetWriteOffset());
      while (nextFrame < take) {
        if (offset + nextFrame >= QZ::IShm::kWrapAt) {
          take = nextFrame;  // publish up to here: the writer goes on at the start
          break;
        }
        int first = 0;
        std::size_t length = 0;
        bool masked = false;
        const int header = QZ::readFrame(data + nextFrame, first, length, masked,
                                         static_cast<int>(std::min<std::size_t>(n - nextFrame, 10)));
        if (header <= 0) return false;  // not a frame
        nextFrame += static_cast<std::size_t>(header) + length;
      }
      if (take == 0) {  // at the end of the ring: once the reader is there too, the writer starts over
        std::this_thread::yield();
        continue;
      }
      nextFrame -= take;
      std::memcpy(ring_ + writer.GetWriteOffset(), data, take);
      writer.AdvanceIndex(static_cast<int>(take));
      data += take;
      n -= take;
      spins = 0;
      idleSince = std::chrono::steady_clock::now();
    }
    return true;
  }

 private:
  QZ::FileMapping rendezvous_;
  std::unique_ptr<QZ::Shm> shm_;
  std::unique_ptr<QZ::FileMapping> segment_;
  char* ring_ = nullptr;
};

}  // namespace QZTest
