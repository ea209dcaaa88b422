// The bound on what peers that proved nothing make a listener hold of the
// messages they are still sending: so many bytes per connection, and so many
// in all over the connections that share one bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace QZ {

class Client;

// Shared by the connectors of one owner and the connections they accept.
// The trust test is the owner's (the layer above decides who proved
// itself); it runs on the I/O thread reading a connection and must read
// only what is safe there.
class InflightBound {
 public:
  using Trust = std::function<bool(const Client&)>;

  InflightBound(std::size_t perPeer, std::size_t inAll, Trust trusts)
      : perPeer_(perPeer), inAll_(inAll), trusts_(std::move(trusts)) {}
  InflightBound(const InflightBound&) = delete;
  InflightBound& operator=(const InflightBound&) = delete;

  std::size_t PerPeer() const { return perPeer_; }
  std::size_t InAll() const { return inAll_; }
  // Whether client's messages go unbounded here (up to the process-wide
  // message size): the owner trusts it.  I/O thread.
  bool Trusts(const Client& client) const { return trusts_ && trusts_(client); }
  // Counts bytes more against the bound in all; false, counting nothing,
  // when they would pass it.  Any thread.
  bool Charge(std::size_t bytes);
  void Release(std::size_t bytes) { charged_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes counted now (any thread; for tests and reports).
  std::size_t Charged() const { return charged_.load(std::memory_order_relaxed); }

 private:
  const std::size_t perPeer_;
  const std::size_t inAll_;
  const Trust trusts_;
  std::atomic<std::size_t> charged_{0};  // any thread
};

}  // namespace QZ
