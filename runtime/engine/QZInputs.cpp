/*
 * Inputs travel through the queue as raw heap pointers: push frees one the queue refuses, and Pop
 * passes a queued one to its caller. The difference between the two byte counters covers what is
 * waiting. While a Burst is open, its thread's pushes to that queue are quiet, and one wake
 * follows at its end if anything was queued.
 */
#include "runtime/engine/QZInputs.h"

#include "foundation/header/QZHeader.h"
#include "runtime/transport/QZFrame.h"

namespace QZ {
namespace {

// The inputs of this thread's innermost burst, and whether it pushed.
thread_local Inputs* burstInputs = nullptr;
thread_local bool burstPushed = false;

}  // namespace

// Saves the thread's enclosing burst for the destructor to restore, so bursts nest but must end in
// reverse order on their own thread.
Inputs::Burst::Burst(Inputs& inputs) : inputs_(inputs), outer_(burstInputs), outerPushed_(burstPushed) {
  burstInputs = &inputs;
  burstPushed = false;
}

Inputs::Burst::~Burst() {
  if (burstPushed) inputs_.queue_.Wake();
  burstInputs = outer_;
  burstPushed = outerPushed_;
}

Input Input::CreateInternalImmediate(const Binary& body) {
  return Input(Client::Internal(), toHeader(false, 2), body, nullptr);
}

// After Stop, pops until the first null, whose delete does nothing.
Inputs::~Inputs() {
  queue_.Stop();
  void* item = nullptr;
  do {
    queue_.Pop(item);
    delete static_cast<Input*>(item);
  } while (item);
}

bool Inputs::Emplace(const Client& client, std::uint64_t header, const Binary& body,
                     std::shared_ptr<Extensions> extensions) {
  return push(new Input(client, header, body, std::move(extensions)), false);
}

bool Inputs::EmplaceRun(const Client& client, Binary&& run) {
  auto* input = new Input(client, toHeader(true), std::move(run), nullptr);
  input->run = true;
  return push(input, false);
}

bool Inputs::EmplaceFront(const Client& client, std::uint64_t header, const Binary& body) {
  return push(new Input(client, header, body, nullptr), true);
}

bool Inputs::push(Input* input, bool front) {
  // Read before queueing, as the reader may pop and free the input at once; counting first also
  // keeps popped_ from passing pushed_.
  const std::size_t bytes = input->body.GetSize() + kInputOverhead;
  pushed_.fetch_add(bytes);
  bool queued;
  if (burstInputs == this) {
    queued = queue_.PushQuiet(input, front);
    burstPushed = burstPushed || queued;
  } else {
    queued = front ? queue_.PushFront(input) : queue_.Push(input);
  }
  if (queued) return true;
  popped_.fetch_add(bytes);  // counted as pushed and popped
  delete input;
  return false;
}

void Inputs::Pop(Input*& input) {
  void* item = nullptr;
  queue_.Pop(item);
  input = static_cast<Input*>(item);
  if (input) popped_.fetch_add(input->body.GetSize() + kInputOverhead);
}

}  // namespace QZ
