/*
 * Sends requests and emits topics on behalf of one receiver, which is passed along with each
 * message so that the answers find it. The engine is reached through the receiver, so without one
 * nothing can be sent. The text and interrupt variants only convert their arguments and end in
 * SendBinary or EmitBinary, where the checks are made.
 */
#include "runtime/pools/QZMultiplexer.h"

#include "foundation/QZResult.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/results/QZResults.h"

namespace QZ {

Multiplexer::Multiplexer(Results* results) : results_(results) {
  if (results) results->AddRef();
}

Multiplexer::Multiplexer(const Multiplexer& other) : results_(other.results_.load()) {
  if (Results* r = results_.load()) r->AddRef();
}

Multiplexer& Multiplexer::operator=(const Multiplexer& other) {
  if (this == &other) return *this;
  Results* incoming = other.results_.load();
  // The new receiver gains its reference before the old one loses its own, so two handles on the
  // same receiver never bring its count to zero here.
  if (incoming) incoming->AddRef();
  if (Results* old = results_.exchange(incoming)) old->Release();
  return *this;
}

Multiplexer::~Multiplexer() {
  if (Results* r = results_.load()) r->Release();
}

int Multiplexer::SendBinary(const NodeId& peer, const Binary& payload, const SendOptions& options) {
  // Only a negative time-out passes; 0 is refused as well, since it still counts as a time-out.
  if (options.timeout >= 0) return E_INVALIDARG;
  InterruptionImpl* interruption = getImpl(options.interruption);
  if (interruption && interruption->IsUsed()) return E_FAIL;  // one interruption serves one message
  Results* results = results_.load();
  if (!results) return E_FAIL;
  Engine* engine = getImpl(*results)->GetEngine();
  if (!engine || engine->IsStopped()) return E_FAIL;
  int requestId = 0;
  // A request (type 3) under a new request id; the engine marks the receiver
  // as having sent and binds the interruption to the request id once the
  // request went out.
  return engine->Send(*getImpl(peer), payload, *results, requestId, options);
}

int Multiplexer::SendText(const NodeId& peer, const Message& payload, const SendOptions& options) {
  return SendBinary(peer, payload.AsBinary(), options);
}

int Multiplexer::SendBinaryWithInterrupt(const NodeId& peer, const Binary& payload, Interruption& interruption) {
  // The -1 is what gets past the time-out check in SendBinary.
  return SendBinary(peer, payload, SendOptions(-1, interruption, TraceContext::none));
}

int Multiplexer::SendTextWithInterrupt(const NodeId& peer, const Message& payload, Interruption& interruption) {
  return SendBinaryWithInterrupt(peer, payload.AsBinary(), interruption);
}

int Multiplexer::EmitBinary(const Message& topic, const Binary& payload, const EmitOptions& options) {
  Results* results = results_.load();
  if (!results) return E_FAIL;
  // The receiver appears twice: its implementation carries out the emit, and the handle itself is
  // passed as the target of the answers.
  return getImpl(*results)->EmitBinary(topic.AsBinary(), payload, *results, options);
}

int Multiplexer::EmitText(const Message& topic, const Message& payload, const EmitOptions& options) {
  return EmitBinary(topic, payload.AsBinary(), options);
}

}  // namespace QZ
