// Answer receivers of sent requests, the engine's table of them, and the signal a waiting caller blocks on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/platform/QZSemaphore.h"
#include "runtime/channels/QZClient.h"

namespace QZ {

class Binary;
class Channel;
class Engine;
class StringView;

// Base of every answer receiver.  The last release after a successful send
// queues Join on the engine's compute thread (a type-6 input), after which
// the receiver is released again and destroyed; without a send it is
// destroyed at once.
class Results {
 public:
  explicit Results(Engine* engine) : engine_(engine) {}
  virtual ~Results() = default;
  virtual int OnBinary(const Binary& body, Channel& channel);
  virtual int OnText(const StringView& text, Channel& channel);
  virtual int Join();

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  void MarkSent() { sent_.store(true); }
  // The request ended without its answers (0 when it did not fail).
  void SetFailure(int rc) { failure_.store(rc); }
  int GetFailure() const { return failure_.load(); }

 private:
  std::atomic<std::int32_t> refCount_{1};
  std::atomic<bool> sent_{false};
  std::atomic<int> failure_{0};
  bool joinQueued_ = false;  // set by the releasing thread before the join input exists
  Engine* engine_;
};

// The results handlers of the requests an engine sent, by request id.
// Receivers are called outside the mutex.
class ResultsHandlers {
 public:
  ~ResultsHandlers() { Close(); }
  // Registers receiver for a request to client; returns the request id
  // (24 bits, wrapping modulo 0xFFFFFF).
  int Add(const Client& to, Results& receiver);
  void Increment(int id);
  // One responder finished answering; the handler goes with its last responder.
  void Decrement(int id);
  // The request can no longer be answered: its receiver gets rc as its
  // failure and is released (joined) at once, whatever responders remain.
  void Fail(int id, int rc);
  // S_FALSE when no handler has that id.
  int OnBinary(int id, const Binary& body, Channel& channel);
  int OnText(int id, const StringView& text, Channel& channel);
  void ClientRemoved(const Client& client);
  void Close();
  std::size_t Size();

 private:
  struct Handler {
    Client to;
    Results* receiver;  // counted reference
    int expected;       // ends of answers still awaited
  };
  Results* Find(int id);

  std::mutex mutex_;
  std::map<int, Handler> handlers_;  // under mutex_
  int counter_ = 0;                  // under mutex_
};

// The semaphore and value on which a thread waits for an answer.
class SignalerData {
 public:
  void Signal(int v) {
    value_.store(v);
    semaphore_.Signal();
  }
  void Wait() { semaphore_.Wait(); }
  // False when ms milliseconds passed without a signal.
  bool TimedWait(int ms) { return semaphore_.TimedWait(ms) == 0; }
  int GetValue() const { return value_.load(); }

 private:
  Semaphore semaphore_;
  std::atomic<std::int32_t> value_{0};
};

}  // namespace QZ
