// The input queue of an engine: every input from its producers to the single compute thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZConcurrentQueue.h"

namespace QZ {

struct Extensions;

// One queued input: owned by the queue until popped, then by the consumer.
struct Input {
  Input(const Client& client, std::uint64_t header, const Binary& body, std::shared_ptr<Extensions> extensions)
      : client(client), header(header), body(body), extensions(std::move(extensions)) {}

  // An internal control message from the engine's internal client (type 2),
  // handled at once when pushed.
  static Input CreateInternalImmediate(const Binary& body);

  Client client;
  std::uint64_t header;
  Binary body;
  std::shared_ptr<Extensions> extensions;
  bool run = false;  // body holds a run of whole messages of client (InputRun)
};

// Blocking queue of inputs.  Any number of producers, one consumer.
class Inputs {
 public:
  Inputs() : queue_(true) {}
  ~Inputs();  // stops the queue and destroys what is left
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // Append an input; a refused push (queue closed) destroys it.  True when queued.
  bool Emplace(const Client& client, std::uint64_t header, const Binary& body,
               std::shared_ptr<Extensions> extensions = nullptr);
  bool EmplaceFront(const Client& client, std::uint64_t header, const Binary& body);
  // Append a run of messages (InputRun) as one input.
  bool EmplaceRun(const Client& client, Binary&& run);
  // The next input or null; blocks while empty until the queue is closed.
  // The caller owns (and deletes) the input.
  void Pop(Input*& input);
  std::size_t Size() { return queue_.Size(); }
  // Bytes held by the queued inputs: their bodies plus kInputOverhead each
  // (any thread; a snapshot).
  std::size_t Bytes() const {
    const std::size_t popped = popped_.load();
    return pushed_.load() - popped;
  }
  static constexpr std::size_t kInputOverhead = 128;
  bool Empty() { return queue_.Empty(); }
  void Close() { queue_.Stop(); }
  // True while the consumer sleeps in Pop (a snapshot).
  bool ConsumerSleeps() { return queue_.ConsumerSleeps(); }

  // While one lives, what its thread pushes into inputs wakes the consumer
  // once, at its end, rather than at each push: a reader that hands over a
  // burst of messages does not switch to the consumer and back for every
  // one of them (a thread woken on the same processor runs at once).
  // Scopes nest; other threads' pushes wake the consumer as usual.
  class Burst {
   public:
    explicit Burst(Inputs& inputs);
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    Inputs& inputs_;
    Inputs* outer_;
    bool outerPushed_;
  };

 private:
  // Queues input (owned from here on), counting its bytes.
  bool push(Input* input, bool front);

  details::ConcurrentQueue queue_;
  // Bytes ever pushed (any producer) and ever popped (the consumer), on
  // lines of their own: a busy producer and consumer do not share one.
  alignas(64) std::atomic<std::size_t> pushed_{0};
  alignas(64) std::atomic<std::size_t> popped_{0};
};

}  // namespace QZ
