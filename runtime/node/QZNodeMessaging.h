// The sending operations of a node: plain sends, requests with answer
// receivers, blocking sends and calls, emissions to subscribers and
// subscriptions to peers, and the guard that refuses blocking calls on the
// node's compute thread.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZMessage.h"

namespace QZ {

class Channel;
class EmitOptions;
class NodeId;
class NodeImpl;
class ResultsImpl;
class SendOptions;
class SignalerData;
class TraceContext;

// Held by NodeImpl as one member.  Every operation may be called from any
// thread; the blocking ones block only the calling thread and are refused
// on the node's compute thread, which has to handle the answers they wait
// for.  Results are 0 on success, negative on failure.
class NodeMessaging {
 public:
  using Callback = std::function<int(const Message&, Channel&)>;

  explicit NodeMessaging(NodeImpl& node) : node_(node) {}
  NodeMessaging(const NodeMessaging&) = delete;
  NodeMessaging& operator=(const NodeMessaging&) = delete;

  // A plain message (type 0), or with an interruption a request whose
  // answers reach the node's own callbacks.  E_INVALIDARG with a time-out
  // (>= 0); E_FAIL when the handle refuses (closed, or another node's).
  int SendBinary(const NodeId& to, const Binary& message, const SendOptions& options);
  // A request whose answers reach the node's OnBinary / OnText; nothing
  // waits.  E_INVALIDARG without interruption.
  int SendBinaryWithInterrupt(const NodeId& to, const Binary& message, const SendOptions& options);
  // Blocks until every answer was handled, or E_ABORT once the options'
  // time-out (ms; -1 none) passed; answers that come later are dropped.
  // E_FAIL when the request ended without its answers (the peer went away,
  // the engine closed).  E_INVALIDARG with an interruption.
  int SendBinaryAndWait(const NodeId& to, const Binary& message, const SendOptions& options);
  int SendTextAndWait(const NodeId& to, const Message& message, const SendOptions& options);
  // A message (type 8) the peer receives when this node's connection to it ends.
  int SendBinaryOnDisconnection(const NodeId& to, const Binary& message, const SendOptions& options);
  // Subscribes to (type 9) or unsubscribes from (type 10) what the peer emits under key.
  int Subscribe(const NodeId& to, const Binary& key, const TraceContext& trace);
  int Unsubscribe(const NodeId& to, const Binary& key, const TraceContext& trace);
  // To every subscriber of key without answers: 0, or S_FALSE when nobody
  // subscribed; E_FAIL once the engine stopped.
  int EmitBinary(const Message& key, const Binary& message, const EmitOptions& options);
  // The same as requests, blocking until every subscriber ended its answers
  // (which reach the node's callbacks).
  int EmitBinaryAndWait(const Message& key, const Binary& message, const EmitOptions& options);
  int EmitTextAndWait(const Message& key, const Message& message, const EmitOptions& options);
  // A request whose every answer reaches callback on the compute thread.
  int Call(const NodeId& to, const Binary& message, Callback callback, const SendOptions& options);
  // The same, blocking until the last answer was handled or the time-out
  // passed (and failing) as SendBinaryAndWait; the callback never runs
  // after this returned.
  int CallAndWait(const NodeId& to, const Binary& message, Callback callback, const SendOptions& options);

  // True on the node's compute thread, after publishing "should not use
  // <name> inside the Compute thread" (unless the node has no context or has
  // stopped).  Callers refuse the call then.
  bool PublishErrorIfInsideCompute(const char* name);
  // Waits on data without limit; 0.
  int AndWait(SignalerData& data);
  // A new sender state on the node's engine (holders 0, nothing sent).
  ResultsImpl* CreateResults();

 private:
  // Sends a request through a signaler on the node and waits for it.
  int SendAndWait(const NodeId& to, const Binary& message, const SendOptions& options, const char* name);
  // Waits for the receiver on data: rc when the request ended with its
  // answers, its failure when it ended without, E_ABORT after timeoutMs
  // (negative: no limit), and then abandons data.
  int Wait(SignalerData& data, int rc, int timeoutMs);

  NodeImpl& node_;
};

}  // namespace QZ
