/*
 * Carries a node's outgoing traffic by two routes: plain messages go straight to the destination
 * handle's Send, while requests with answers go through a Multiplexer that holds the receiver of
 * those answers. A blocking request checks its options and its thread, sends inside a block that
 * ends the multiplexer, and only then waits on a SignalerData shared with the receiver. Emissions
 * are passed to the engine's subscribers. The Node methods at the end forward to the same
 * operations, with text turned into binary on the way.
 */
#include "runtime/node/QZNodeMessaging.h"

#include <memory>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZLambdaResults.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZSignaler.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {
namespace {

// What a request of a waiting call goes out with: no wait of its own, no
// interruption, the caller's trace context.
SendOptions requestOptions(const SendOptions& options) {
  // The caller's time-out is spent in Wait, not in the request: with options.timeout 500 the
  // request leaves with -1 and Wait is given 500. SendAndWait and CallAndWait have turned
  // interruptions away before this, so none is lost here.
  return SendOptions(-1, Interruption::none, options.traceContext);
}

}  // namespace

int NodeMessaging::SendBinary(const NodeId& to, const Binary& message, const SendOptions& options) {
  // Tested before the interruption, so options with both a time-out and an interruption give
  // E_INVALIDARG and nothing is sent.
  if (options.HasTimeout()) return E_INVALIDARG;
  if (options.IsInterruptible()) return SendBinaryWithInterrupt(to, message, options);
  Engine& engine = node_.GetEngine();
  return getImpl(to)->Send(toHeader(isBinary(message)), message, &engine, options) ? S_OK : E_FAIL;
}

int NodeMessaging::SendBinaryWithInterrupt(const NodeId& to, const Binary& message, const SendOptions& options) {
  // Repeated although SendBinary has tested it, because the public WithInterrupt forms come here
  // directly.
  if (!options.IsInterruptible()) return E_INVALIDARG;
  Node* node = node_.GetNode();
  if (!node) return E_FAIL;
  // Nothing waits on the data: the answers go to the node's own callbacks.
  Multiplexer multiplexer(new Signaler(*node, std::make_shared<SignalerData>()));
  return multiplexer.SendBinary(to, message, options);
}

int NodeMessaging::SendBinaryAndWait(const NodeId& to, const Binary& message, const SendOptions& options) {
  return SendAndWait(to, message, options, "SendBinaryAndWait");
}

int NodeMessaging::SendTextAndWait(const NodeId& to, const Message& message, const SendOptions& options) {
  return SendAndWait(to, message.AsBinary(), options, "SendTextAndWait");
}

int NodeMessaging::SendAndWait(const NodeId& to, const Binary& message, const SendOptions& options,
                               const char* name) {
  if (options.IsInterruptible()) return E_INVALIDARG;
  if (PublishErrorIfInsideCompute(name)) return E_FAIL;
  Node* node = node_.GetNode();
  if (!node) return E_FAIL;
  // Shared, not local: after a time-out this method returns while the receiver may still hold the
  // data and signal it.
  auto data = std::make_shared<SignalerData>();
  int rc;
  {
    // The multiplexer lets go here: from then on the request's handler is
    // the receiver's last holder, and its end wakes the wait below.
    Multiplexer multiplexer(new Signaler(*node, data));
    const LoneExchange exchange;  // this thread waits for the answers next
    rc = multiplexer.SendBinary(to, message, requestOptions(options));
  }
  // A failed send must not reach the wait, which has no limit when the time-out is -1.
  if (rc < 0) return rc;
  return Wait(*data, rc, options.timeout);
}

int NodeMessaging::Wait(SignalerData& data, int rc, int timeoutMs) {
  // Negative time-outs are folded into -1, so -5 also waits without limit, while 0 is passed on as
  // 0.
  const int waited = node_.GetEngine().AndWait(node_, data, rc, timeoutMs < 0 ? -1 : timeoutMs);
  // Timed out: answers that still come are dropped from now on.  When the
  // signal beat the abandon, the request ended after all.
  if (waited == E_ABORT && data.Abandon()) return E_ABORT;
  // A negative value left by the receiver replaces the result of the send: with rc 0, a value of
  // -1 gives -1, while 0 or a positive value gives 0.
  const int failure = data.GetValue();
  return failure < 0 ? failure : rc;
}

int NodeMessaging::SendBinaryOnDisconnection(const NodeId& to, const Binary& message, const SendOptions& options) {
  if (options.HasTimeout()) return E_INVALIDARG;
  Engine& engine = node_.GetEngine();
  const SendOptions plain(-1, Interruption::none, options.traceContext);
  return getImpl(to)->Send(toHeader(isBinary(message), 8), message, &engine, plain) ? S_OK : E_FAIL;
}

// The key takes the direct route without a receiver, so S_OK means the handle took the message,
// not that the peer has registered the subscription. The header's binary flag is fixed to false
// instead of being read from the key.
int NodeMessaging::Subscribe(const NodeId& to, const Binary& key, const TraceContext& trace) {
  Engine& engine = node_.GetEngine();
  return getImpl(to)->Send(toHeader(false, 9), key, &engine, SendOptions(-1, Interruption::none, trace)) ? S_OK
                                                                                                          : E_FAIL;
}

int NodeMessaging::Unsubscribe(const NodeId& to, const Binary& key, const TraceContext& trace) {
  Engine& engine = node_.GetEngine();
  return getImpl(to)->Send(toHeader(false, 10), key, &engine, SendOptions(-1, Interruption::none, trace)) ? S_OK
                                                                                                           : E_FAIL;
}

int NodeMessaging::EmitBinary(const Message& key, const Binary& message, const EmitOptions& options) {
  Engine& engine = node_.GetEngine();
  if (engine.IsStopped()) return E_FAIL;
  return engine.GetSubscribers().EmitBinary(engine, key.AsBinary(), message, options);
}

int NodeMessaging::EmitBinaryAndWait(const Message& key, const Binary& message, const EmitOptions& options) {
  if (PublishErrorIfInsideCompute("EmitBinaryAndWait")) return E_FAIL;
  Node* node = node_.GetNode();
  Engine& engine = node_.GetEngine();
  if (!node || engine.IsStopped()) return E_FAIL;
  return engine.GetSubscribers().EmitBinaryAndWait(*node, key.AsBinary(), message, options);
}

int NodeMessaging::EmitTextAndWait(const Message& key, const Message& message, const EmitOptions& options) {
  // Goes to the subscribers itself instead of through EmitBinaryAndWait, so the published error
  // names the method the caller used.
  if (PublishErrorIfInsideCompute("EmitTextAndWait")) return E_FAIL;
  Node* node = node_.GetNode();
  Engine& engine = node_.GetEngine();
  if (!node || engine.IsStopped()) return E_FAIL;
  return engine.GetSubscribers().EmitBinaryAndWait(*node, key.AsBinary(), message.AsBinary(), options);
}

int NodeMessaging::Call(const NodeId& to, const Binary& message, Callback callback, const SendOptions& options) {
  if (options.HasTimeout()) return E_INVALIDARG;
  if (!node_.GetNode()) return E_FAIL;
  // Allowed on the compute thread, since the method returns without waiting for answers. The
  // options pass unchanged, so an interruption is accepted here, whereas CallAndWait refuses it.
  Multiplexer multiplexer(new LambdaResults(&node_.GetEngine(), std::move(callback)));
  return multiplexer.SendBinary(to, message, options);
}

int NodeMessaging::CallAndWait(const NodeId& to, const Binary& message, Callback callback,
                               const SendOptions& options) {
  if (options.IsInterruptible()) return E_INVALIDARG;
  if (PublishErrorIfInsideCompute("CallAndWait")) return E_FAIL;
  if (!node_.GetNode()) return E_FAIL;
  auto data = std::make_shared<SignalerData>();
  int rc;
  {
    // The third argument ties the receiver to data, which Wait watches below. The block has to end
    // first: a multiplexer still alive during the wait would keep holding the receiver, whose end
    // gives the wake-up.
    Multiplexer multiplexer(new LambdaResults(&node_.GetEngine(), std::move(callback), data));
    rc = multiplexer.SendBinary(to, message, requestOptions(options));
  }
  if (rc < 0) return rc;
  return Wait(*data, rc, options.timeout);
}

bool NodeMessaging::PublishErrorIfInsideCompute(const char* name) {
  Engine& engine = node_.GetEngine();
  if (!engine.IsInsideCompute()) return false;
  if (node_.GetContext() && !engine.IsStopped())
    node_.PublishError(std::string("should not use ") + name + " inside the Compute thread");
  // Still true when nothing was published, so a call on a node without context or with a stopped
  // engine is refused just the same.
  return true;
}

// Bypasses Wait: a failure stored in data is not read, and data is not abandoned.
int NodeMessaging::AndWait(SignalerData& data) { return node_.GetEngine().AndWait(node_, data, 0, -1); }

ResultsImpl* NodeMessaging::CreateResults() { return new ResultsImpl(&node_.GetEngine()); }

// ---- The public node's forms ----

int Node::SendBinary(const NodeId& to, const Binary& message, const SendOptions& options) {
  return impl_->GetMessaging().SendBinary(to, message, options);
}
int Node::SendText(const NodeId& to, const Message& message, const SendOptions& options) {
  // Text has no send path of its own: AsBinary gives the payload, and SendBinary works out the
  // header's flag from it with isBinary.
  return impl_->GetMessaging().SendBinary(to, message.AsBinary(), options);
}
int Node::SendBinaryAndWait(const NodeId& to, const Binary& message, const SendOptions& options) {
  return impl_->GetMessaging().SendBinaryAndWait(to, message, options);
}
int Node::SendTextAndWait(const NodeId& to, const Message& message, const SendOptions& options) {
  return impl_->GetMessaging().SendTextAndWait(to, message, options);
}
int Node::SendBinaryAndWaitWithTimeout(const NodeId& to, const Binary& message, int timeoutMs) {
  return impl_->GetMessaging().SendBinaryAndWait(to, message, SendOptions(timeoutMs));
}
int Node::SendTextAndWaitWithTimeout(const NodeId& to, const Message& message, int timeoutMs) {
  return impl_->GetMessaging().SendTextAndWait(to, message, SendOptions(timeoutMs));
}
int Node::SendBinaryWithInterrupt(const NodeId& to, const Binary& message, Interruption& interruption) {
  // An interruption that leaves the options not interruptible gives E_INVALIDARG here, not the
  // plain send that SendBinary would make.
  return impl_->GetMessaging().SendBinaryWithInterrupt(to, message, SendOptions(-1, interruption));
}
int Node::SendTextWithInterrupt(const NodeId& to, const Message& message, Interruption& interruption) {
  return impl_->GetMessaging().SendBinaryWithInterrupt(to, message.AsBinary(), SendOptions(-1, interruption));
}
int Node::SendBinaryOnDisconnection(const NodeId& to, const Binary& message, const SendOptions& options) {
  return impl_->GetMessaging().SendBinaryOnDisconnection(to, message, options);
}
int Node::SendTextOnDisconnection(const NodeId& to, const Message& message, const SendOptions& options) {
  return impl_->GetMessaging().SendBinaryOnDisconnection(to, message.AsBinary(), options);
}
int Node::EmitBinary(const Message& key, const Binary& message, const EmitOptions& options) {
  return impl_->GetMessaging().EmitBinary(key, message, options);
}
int Node::EmitText(const Message& key, const Message& message, const EmitOptions& options) {
  return impl_->GetMessaging().EmitBinary(key, message.AsBinary(), options);
}
int Node::EmitBinaryAndWait(const Message& key, const Binary& message, const EmitOptions& options) {
  return impl_->GetMessaging().EmitBinaryAndWait(key, message, options);
}
int Node::EmitTextAndWait(const Message& key, const Message& message, const EmitOptions& options) {
  return impl_->GetMessaging().EmitTextAndWait(key, message, options);
}
int Node::Subscribe(const NodeId& to, const Message& key, const TraceContext& trace) {
  return impl_->GetMessaging().Subscribe(to, key.AsBinary(), trace);
}
int Node::Unsubscribe(const NodeId& to, const Message& key, const TraceContext& trace) {
  return impl_->GetMessaging().Unsubscribe(to, key.AsBinary(), trace);
}
int Node::Call(const NodeId& to, const Binary& message, std::function<int(const Message&, Channel&)> callback,
               const SendOptions& options) {
  return impl_->GetMessaging().Call(to, message, std::move(callback), options);
}
int Node::CallAndWait(const NodeId& to, const Binary& message, std::function<int(const Message&, Channel&)> callback,
                      const SendOptions& options) {
  // The callback runs on the compute thread while the caller is blocked here, so the caller must
  // not hold a lock that the callback takes.
  return impl_->GetMessaging().CallAndWait(to, message, std::move(callback), options);
}

}  // namespace QZ
