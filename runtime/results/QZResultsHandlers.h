// The engine's table of pending requests: request id to answer receiver, and the ids it hands out.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "runtime/channels/QZClient.h"

namespace QZ {

class Binary;
class Channel;
class NodeIdImpl;
class Results;
class StringView;

// One pending request: the peer handle it went to (a counted reference; a
// request sent while the handle was pending follows it to the client it
// resolves to) and the receiver of its answers (one counted reference).
// Destruction gives back the receiver first, then the handle.
class ResultsHandler {
 public:
  ResultsHandler(NodeIdImpl& to, Results& results);
  ResultsHandler(ResultsHandler&& other) noexcept;
  ResultsHandler(const ResultsHandler&) = delete;
  ResultsHandler& operator=(const ResultsHandler&) = delete;
  ResultsHandler& operator=(ResultsHandler&&) = delete;
  ~ResultsHandler();

  // The handle's connected client is that client.
  bool IsEqual(const Client& client) const;
  // The very same handle.
  bool IsEqual(const NodeIdImpl& handle) const { return to_ == &handle; }
  Results* GetResults() const { return results_; }
  // Its answers may be handled by the thread that reads them: the receiver
  // takes answers on any thread, and none of them went through the compute
  // queue yet (after one did, the rest follow it there, in order).
  bool AnswersAtOnce() const { return atOnce_ && !queued_; }
  // Its end may be counted by the thread that reads it: the receiver takes
  // answers or its end on any thread, and no answer or end went through the
  // compute queue yet.
  bool EndsAtOnce() const { return endAtOnce_ && !queued_; }
  bool TakesEndOnAnyThread() const { return endAtOnce_; }
  void MarkQueued() { queued_ = true; }
  void Increment() { ++pending_; }
  // The responders still expected after this one ended.
  int Decrement() { return --pending_; }

 private:
  NodeIdImpl* to_;    // counted reference; null once moved from
  Results* results_;  // counted reference; null once moved from
  int pending_ = 1;   // responders that have not ended their answers; under the table's mutex
  bool atOnce_;        // the receiver's AnswersOnAnyThread, read at construction
  bool endAtOnce_;     // atOnce_ or the receiver's EndsOnAnyThread, read at construction
  bool queued_ = false;  // an answer or end went to the compute queue; under the table's mutex
};

// One per engine.  Add runs on any sending thread; the routing of answers,
// Increment, Decrement and ClientRemoved on the compute thread, except the
// answers of receivers that take them on any thread (TakeAtOnce on the
// thread that read them) and the ends of receivers that take their end on
// any thread (EndAtOnce, likewise); Close where the engine closes.  No receiver code ever runs under the mutex: handlers
// leave the table under it and are destroyed after it is released, and
// answers are handed over after the lookup released it.
class ResultsHandlers {
 public:
  // One past the largest request id: ids run 0 .. 0xFFFFFE and wrap to 0,
  // so every id fits the header's 24-bit field.
  static constexpr int kIdModulo = 0xFFFFFF;

  ResultsHandlers() = default;
  ResultsHandlers(const ResultsHandlers&) = delete;
  ResultsHandlers& operator=(const ResultsHandlers&) = delete;
  ~ResultsHandlers() { Close(); }

  // Registers a receiver for a request to a peer and returns its request id:
  // the next id in turn, passing over any id whose request still waits for
  // answers, so no two pending requests ever share an id.
  int Add(NodeIdImpl& to, Results& results);
  // One more responder expected (a reply sent back on the channel of an answer).
  void Increment(int id);
  // One responder ended its answers; the handler goes with its last responder.
  // Unknown ids are ignored.
  void Decrement(int id);
  // The same for an end of answers that arrived from a peer: counted only
  // when `from` is the client the request went to, ignored otherwise.
  void Decrement(int id, const Client& from);
  // The receiver's result, or S_FALSE when no request of `from` waits under
  // that id (request ids are sequential: another peer may name one).
  int OnBinary(int id, const Client& from, const Binary& body, Channel& channel);
  // On the thread that read it, for a receiver that takes answers on any
  // thread: the receiver of an answer of id from `from`, with one reference
  // taken for the caller, or null when the answer goes through the compute
  // queue (no such receiver; or not allowed, from another client than the
  // request went to, or an earlier answer of id queued: then every later
  // one is queued too, so that none passes an earlier one).
  Results* TakeAtOnce(int id, const Client& from, bool allowed);
  // The same for an end of answers, also for a receiver that takes only its
  // end on any thread: true when it was counted here (the handler goes with
  // its last responder), false when it is to be queued.
  bool EndAtOnce(int id, const Client& from, bool allowed);
  int OnText(int id, const Client& from, const StringView& text, Channel& channel);
  // Drops every request sent to that peer (it went away or was invalidated);
  // their receivers get E_FAIL as failure unless they had one.
  void ClientRemoved(const Client& client);
  // Drops every request sent through that very handle (its selection was
  // disconnected), failed as above; requests of other handles on the same
  // peer stay.
  void Remove(const NodeIdImpl& handle);
  // The request can no longer be answered (its selection failed): its
  // receiver gets rc as its failure and loses the request at once, whatever
  // responders remain.
  void Fail(int id, int rc);
  // Drops every request (the engine is closing), failed as above.
  void Close();

  // The receiver waiting under id, or null (no reference taken; for tests).
  Results* Find(int id);
  std::size_t Size();
  // Where the id counter stands; the next request gets the first free id from there.
  void SetNextId(int id);

 private:
  // The receiver under id of a request sent to `from`, with one reference
  // taken for the caller, or null.
  Results* Take(int id, const Client& from);
  // Under mutex_: the handler of id when an answer (end false) or end from
  // `from` may be handled at once; handlers_.end() otherwise, after marking a
  // handler that takes answers or its end on any thread as queued.
  std::unordered_map<int, ResultsHandler>::iterator FindAtOnce(int id, const Client& from, bool allowed, bool end);
  // Takes every handler that matches out of the table; they are destroyed
  // (releasing their receivers) after the lock is released.
  template <class Match>
  void RemoveIf(const Match& match);

  std::mutex mutex_;
  std::unordered_map<int, ResultsHandler> handlers_;  // under mutex_
  int nextId_ = 0;                                    // under mutex_
};

}  // namespace QZ
