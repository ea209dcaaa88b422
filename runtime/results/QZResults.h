// Answer receivers of sent requests and the reference-counted sender state behind each of them.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/results/QZResultsHandlers.h"
#include "runtime/results/QZSignalerData.h"

namespace QZ {

class Binary;
class Channel;
class Client;
class EmitOptions;
class Engine;
class Node;
class NodeId;
class NodeImpl;
class Results;
class SendOptions;
class StringView;

// Sender state of one receiver: the engine it sends on (a counted
// reference), its holders and whether something went out through it since
// its last join.  Any thread.
class ResultsImpl {
 public:
  explicit ResultsImpl(Engine* engine);  // takes a reference on the engine (may be null)
  ResultsImpl(const ResultsImpl&) = delete;
  ResultsImpl& operator=(const ResultsImpl&) = delete;
  ~ResultsImpl();

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // True when the owner is to be destroyed now: its last holder let go and
  // either nothing went out through it or its engine has stopped.  After a
  // send the last release instead queues the owner's Join on the engine's
  // compute thread, which releases it once more afterwards.
  bool Release(Results& owner);

  // A request (type 3) to the peer whose answers go to owner, with a new
  // request id from the engine's handlers (a pending peer keeps it until it
  // is known).  The engine's send result; from 0 on, owner counts as sent.
  int SendBinary(const NodeId& to, const Binary& message, Results& owner, int& requestId,
                 const SendOptions& options);
  // The same to a connected client, through a handle made on it.
  int SendRequest(const Client& to, const Binary& message, Results& owner, int& requestId,
                  const SendOptions& options);
  // The message to every subscriber of key, each answering to owner; 0, or
  // S_FALSE when nobody subscribed.  Only a result of exactly 0 counts as sent.
  int EmitBinary(const Binary& key, const Binary& message, Results& owner, const EmitOptions& options);

  Engine* GetEngine() const { return engine_; }
  void MarkSent() { sent_.store(true); }
  bool IsSent() const { return sent_.load(); }
  std::int32_t GetRefs() const { return refs_.load(); }
  void SetFailure(int rc) { failure_.store(rc); }
  // Records rc unless an earlier failure was recorded.
  void SetFailureIfNone(int rc) {
    int none = 0;
    failure_.compare_exchange_strong(none, rc);
  }
  int GetFailure() const { return failure_.load(); }

 private:
  Engine* engine_;                    // counted reference; set at construction
  std::atomic<std::int32_t> refs_{0};  // holders: the multiplexer that sends, one per pending request, others
  std::atomic<bool> sent_{false};
  // A request that ended without its answers: its selection failed, its
  // peer went away, or the engine closed with the request pending.
  std::atomic<int> failure_{0};
};

// Base of every answer receiver.  Allocated singly on the heap; destroys
// itself when its last holder lets go.  OnBinary, OnText and Join run on the
// compute thread of the engine that sent for it.
class Results {
 public:
  // A receiver whose requests go out on the node's engine.
  explicit Results(Node& node);
  explicit Results(NodeImpl& node);
  // The same on an engine (null: it can never send).
  explicit Results(Engine* engine);
  // On a sender state made by its engine's owner (a hypervisor); takes it over.
  explicit Results(ResultsImpl* impl);
  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;

  virtual int OnBinary(const Binary& body, Channel& channel);
  virtual int OnText(const StringView& text, Channel& channel);
  // Called once after the last answer of everything sent through it.
  virtual int Join();
  // True for a receiver whose OnBinary, OnText, Join and destruction may run
  // on whichever thread reads its answers (the engine's I/O thread, or the
  // sender's thread on an in-process link) instead of the compute thread:
  // it touches only state of its own that its caller reads after a signal.
  // Its answers then skip the compute queue; its Join runs where its last
  // holder lets go and must not send.  Read once, when a request is sent.
  virtual bool AnswersOnAnyThread() const { return false; }
  // True for a receiver whose Join and destruction (not its answers) may run
  // on whichever thread reads the end of its request: a request that ends
  // before any of its answers went through the compute queue then wakes its
  // caller without passing through the compute thread.  Its Join must not
  // send.  Implied by AnswersOnAnyThread.  Read once, when a request is sent.
  virtual bool EndsOnAnyThread() const { return false; }

  void AddRef() { impl_->AddRef(); }
  void Release();
  // The failure a request of this receiver ended with instead of its
  // answers (its peer's selection failed, its peer went away, its engine
  // closed); 0 when none did.
  void SetFailure(int rc) { impl_->SetFailure(rc); }
  void SetFailureIfNone(int rc) { impl_->SetFailureIfNone(rc); }
  int GetFailure() const { return impl_->GetFailure(); }

  friend ResultsImpl* getImpl(const Results& results) { return results.impl_; }

 protected:
  virtual ~Results() = 0;

 private:
  ResultsImpl* impl_;  // owned
};

// Runs the join input that ResultsImpl::Release queued (its body holds the
// receiver): Join, then the release that destroys the receiver.  On the
// compute thread, or where a callback-mode engine closes.
void runQueuedJoin(const Binary& body);

}  // namespace QZ
