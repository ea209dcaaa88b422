// Small plain messages of one peer gathered into one input on their way to
// the compute thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QZ {

class Client;
class Engine;
class NodeInterpreter;

// The I/O thread copies each whole message it reads into one shared block
// instead of allocating it alone, and queues the block as one input; the
// compute thread then dispatches the block's messages one by one, in order,
// exactly as if each had been queued alone (Engine::Dispatch).  One
// allocation, one queue push and one wake-up stand for a block of
// messages, where each message alone costs several allocations that the
// other thread frees.  The compute thread gives each handler a copy of its
// body in a block of its own (an allocation and a free on the same thread),
// or, for a node that asked for it, a view into the run's block.
//
// Only plain binary messages travel in a run: type 0, neither monitored nor
// extended, and at most kMaxMessage bytes; anything else goes alone, after
// the run collected before it, so the order of a peer's messages holds.
// Runs are made for an engine that takes them (Engine::SetInputRuns, the
// default) while its message monitor is off.
//
// Used on one I/O thread, inside one Listen of one peer; the destructor
// queues what was collected.
class InputRun {
 public:
  static constexpr std::size_t kMaxMessage = 16 * 1024;
  static constexpr std::size_t kMaxBlock = 256 * 1024;
  // A run's body: whole messages back to back, each after its byte count
  // (uint32, host order, kPrefix bytes).
  static constexpr std::size_t kPrefix = 4;

  InputRun(Engine& engine, const Client& client, NodeInterpreter* interpreter);
  ~InputRun() { Flush(); }
  InputRun(const InputRun&) = delete;
  InputRun& operator=(const InputRun&) = delete;

  // Copies the whole message [data, data + size) (message header, then
  // body) into the run when it may travel in one: true.  False when it must
  // go alone (Deliver).  `ahead` is how many bytes the transport holds
  // ready, this message included: a new block is sized for them, so that a
  // trickle of messages does not hold large blocks.
  bool Add(const char* data, std::size_t size, std::size_t ahead);
  // A message that goes alone (an array from allocateArrayChar that the
  // engine adopts, as Engine::PushInput takes it), queued after the run.
  void Deliver(char* data, std::size_t size, std::size_t receptionSize);
  // Queues what the run holds.
  void Flush();

 private:
  Engine& engine_;
  const Client& client_;
  NodeInterpreter* interpreter_;
  const bool enabled_;
  char* block_ = nullptr;  // allocateArrayChar; a BinaryImpl in front of `bytes`
  std::size_t used_ = 0, capacity_ = 0;
};

}  // namespace QZ
