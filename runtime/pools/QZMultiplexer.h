// Sends requests to many peers, or emits to subscribers, with every answer
// going to one asynchronous receiver.  Holds one reference on the receiver
// for its whole life, so the receiver is joined only after the multiplexer
// let go and the last responder ended.
#pragma once

#include <atomic>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZMessage.h"

namespace QZ {

class EmitOptions;
class Interruption;
class NodeId;
class Results;
class SendOptions;

// One handle object is used by one thread at a time; copies may live anywhere.
class Multiplexer {
 public:
  explicit Multiplexer(Results* results = nullptr);  // adds a reference (results may be null)
  Multiplexer(const Multiplexer& other);
  Multiplexer& operator=(const Multiplexer& other);
  ~Multiplexer();

  // A request to peer whose answers reach the receiver.  E_INVALIDARG with
  // a time-out (>= 0): a multiplexer never waits; E_FAIL when the options'
  // interruption already served a message or without receiver; otherwise
  // the send's result (a pending peer keeps the message until it is known).
  int SendBinary(const NodeId& peer, const Binary& payload, const SendOptions& options);
  int SendText(const NodeId& peer, const Message& payload, const SendOptions& options);
  int SendBinaryWithInterrupt(const NodeId& peer, const Binary& payload, Interruption& interruption);
  int SendTextWithInterrupt(const NodeId& peer, const Message& payload, Interruption& interruption);
  // The payload to every subscriber of topic, their answers to the
  // receiver; E_FAIL without receiver, S_FALSE when nobody subscribed.
  int EmitBinary(const Message& topic, const Binary& payload, const EmitOptions& options);
  int EmitText(const Message& topic, const Message& payload, const EmitOptions& options);

  Results* GetResults() const { return results_.load(); }

 private:
  std::atomic<Results*> results_;  // one reference, or null
};

}  // namespace QZ
