// The output queue of an engine's owner: messages waiting to be written to their clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/uio.h>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZOutputQueue.h"

namespace QZ {

class Engine;
class MonitorMessage;
class NodeSocket;
class Random;
struct Extensions;

// The writer's progress on one output: kept apart from the queued record,
// which stays one cache line, and held by the output itself only once a
// write left its frame begun or replaced its body; otherwise the writer
// works in a scratch record of its own (the writing thread only).
struct OutputWrite {
  std::uint64_t piecesSent = 0;  // 0: prefix being written; n: slice n - 1 of the body
  std::uint64_t progress = 0;    // bytes of the current piece written
  Binary queuedBody;             // the body as queued, once the body was replaced
  bool hasQueuedBody = false;
  bool compressed = false;       // the body holds the compressed header and body
  bool prepared = false;
  std::uint8_t prefixLength = 0;
  char prefix[18];               // frame header (with its masking key) and message header

  // Ready for an output that has no progress of its own.
  void Reset() {
    piecesSent = 0;
    progress = 0;
    prepared = false;
  }
  bool Started() const { return piecesSent != 0 || progress != 0; }
};

// One queued message for one client.
class Output {
 public:
  Output(Client to, std::uint64_t header, const Binary& body, std::shared_ptr<Extensions> extensions)
      : to(std::move(to)), header(header), body(body), extensions(std::move(extensions)) {}

  // In-process delivery: the target engine's main input path, as coming from client as.
  void Send(Engine& target, const Client& as);
  // Framed delivery to a byte sink: writes as much of the frame as write
  // takes (write returns the bytes it took) and goes on from there at the
  // next call; true once the last byte is out.  compressor: the connection's
  // node socket when permessage-deflate is active, else null.  Messages of
  // up to 8192 bytes with their frame header go out in one write; larger
  // bodies are written in place, slice by slice.
  // masker: the connection's random source when its frames are masked (the
  // client side of a WebSocket), else null; a masked payload is written
  // from a masked copy.
  bool Send(const std::function<std::size_t(const char*, std::size_t)>& write, NodeSocket* compressor,
            Random* masker = nullptr);
  // Puts the extension block (flags, trace context) in front of the body.
  void buildExtendedMessageIfNecessary();
  // After the last byte went out: a monitored message to a user client whose
  // body the write changed gets its size on the wire recorded by monitor;
  // then onSent (when set) sees the body as queued and the size written.
  void OnBinarySent(const Client& client, const std::function<void(const Binary&, std::size_t)>& onSent,
                    MonitorMessage* monitor);

  // Gathered writes (several outputs in one system call).  Gather appends
  // to iov[n..max) the bytes of the frame not written yet, from the current
  // progress, and adds their count to bytes; false when iov ran out of room
  // first (what fitted was appended).  Advance records that up to left
  // bytes of those were written: it takes what this output needs from left
  // and answers true once its last byte is out.  scratch: the writer's
  // record for this output during this write (the iovecs may point into
  // it), the same for Gather and the Advance that follows; an output keeps
  // its progress itself once it is begun.  Both share the progress with
  // Send(write, compressor), so the two forms may alternate.
  bool Gather(OutputWrite& scratch, NodeSocket* compressor, iovec* iov, int& n, int max, std::size_t& bytes,
              Random* masker = nullptr);
  bool Advance(OutputWrite& scratch, std::size_t& left);
  // True once a byte of the frame has been taken: the rest of the frame
  // must follow before anything else is written on the connection.
  bool Started() const { return write_ && write_->Started(); }
  // The output's own progress record, null while it has none.
  const OutputWrite* Progress() const { return write_.get(); }

  Client to;
  std::uint64_t header;
  Binary body;
  std::shared_ptr<Extensions> extensions;

 private:
  // The progress record to work with: the output's own, else scratch
  // (reset for this output when fresh is set).
  OutputWrite& State(OutputWrite& scratch, bool fresh);
  // Gives the output a record of its own, from scratch, once the write
  // left a plain output begun.
  void Keep(OutputWrite& scratch);
  // Extension block, compression, masking and frame prefix, once per output.
  OutputWrite& Prepare(OutputWrite& scratch, NodeSocket* compressor, Random* masker);

  // Set once a write began the frame or replaced the body (writing thread only).
  std::unique_ptr<OutputWrite> write_;
};

// A transport that writes several outputs of one client in one go (one
// gathered system call, or one TLS record run).
class BatchSender {
 public:
  virtual ~BatchSender() = default;
  // Writes as much as it can of outputs[0..count) in order; the number
  // finished (the first unfinished one keeps its progress).  progressed:
  // set when any byte went out.
  virtual std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed) = 0;
  // True when a pushing thread may write an output of that header itself
  // while nothing is queued before it (a shared-memory ring; a plain TCP
  // socket for requests, answers and ends); false when the I/O loop writes
  // it.
  virtual bool WritesAtOnce(std::uint64_t /*header*/) const { return false; }
};

// While one lives, outputs pushed by this thread are queued for the I/O
// loop, never written at once: the thread delivers a message (in-process)
// or reads a socket, and may hold a writer's or that transport's lock.
class DeliveryScope {
 public:
  DeliveryScope();
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// While one lives, this thread is in a lone exchange: a caller about to wait
// for what its request brings back, or a compute thread handling its only
// queued input.  Its requests, answers and ends to a plain TCP peer may then
// be written at once; otherwise the I/O loop gathers them with the others
// (many senders, or a busy compute thread, write fewer system calls so).
class LoneExchange {
 public:
  LoneExchange();
  ~LoneExchange();
  LoneExchange(const LoneExchange&) = delete;
  LoneExchange& operator=(const LoneExchange&) = delete;
  static bool Active();
};

// Any thread pushes; the I/O thread writes with Send.  Outputs to an
// in-process or shared-memory peer, and requests, answers and ends over a
// plain TCP socket, are written at once on the pushing thread when nothing
// is queued before them, so an exchange between two engines does not wait
// for either I/O loop; other socket outputs (a stream of plain messages),
// and what queues behind, are written by the I/O loop, many outputs per
// system call.
class Outputs {
 public:
  explicit Outputs(bool hold = false);
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs();

  // to is taken by value: a caller that lets go of its handle moves it in.
  void Push(Client to, std::uint64_t header, const Binary& body, std::shared_ptr<Extensions> extensions = nullptr);
  // Whether Push may deliver an output of header to to on the pushing
  // thread (an in-process peer, or a transport that writes it at once);
  // otherwise it is only queued, and a caller may push while holding its
  // own locks.
  static bool MayDeliverAtOnce(const Client& to, std::uint64_t header);
  void PushFront(const Client& to, std::uint64_t header, const Binary& body,
                 std::shared_ptr<Extensions> extensions = nullptr);
  // Writes queued outputs in order, at most max of them (-1: no limit).  An
  // output its transport cannot finish stays queued and its client is
  // skipped for the rest of the call.  True when at least one was finished.
  // Each written output is then reported (Output::OnBinarySent) with no
  // lock of the queue held.
  bool Send(int max, const std::function<void(const Binary&, std::size_t)>& onSent,
            MonitorMessage* monitor = nullptr);
  void WaitRelease();
  void Release();
  std::size_t Size();
  // Whether outputs wait to be written (queued or in the intake), without
  // the lock: a hint that may be stale by the time it is read.
  bool Pending() const { return queued_.load(std::memory_order_acquire) != 0 || !IntakeEmpty(); }
  // Called after every output that is queued (not delivered at once); set
  // once by the engine before the queue is shared.
  void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }
  // Bounds the bytes queued for one client (0: no bound).  A client past the
  // bound does not read what it is sent: the writer closes its connection
  // (its next read reports it lost) and tells onOverflow, on the writing
  // thread, with the bytes that were waiting.  Set once before the queue is
  // shared.
  void SetClientBound(std::uint64_t bytes, std::function<void(const Client&, std::uint64_t)> onOverflow) {
    bound_ = bytes;
    onOverflow_ = std::move(onOverflow);
  }

 private:
  bool Queue(Output&& output, bool front);
  // Puts output in main_ (or held_ while holding), under mutex_.
  void PlaceLocked(Output&& output, bool front);
  // The intake: a pushing thread that finds it free puts its output there
  // without mutex_ (false: taken by another thread, or full).  Whoever holds
  // mutex_ moves what it holds, in order, into main_ before looking at
  // main_ or adding to it, so each thread's outputs keep their order.
  bool TryIntake(Output& output);
  void SpliceLocked();
  bool IntakeEmpty() const {
    return intakeTail_.load(std::memory_order_acquire) == intakeHead_.load(std::memory_order_acquire);
  }
  // The writing part of Send: moves the outputs it finished into written.
  bool SendPass(int max, std::vector<Output>& written);
  // Entries of main_ per client (under mutex_).
  void Count(ClientImpl* client, std::ptrdiff_t delta);
  // Queued bytes per client, kept only under a client bound (under mutex_).
  void AddBytes(const Output& output);
  void RemoveBytes(const Output& output);
  // Closes the clients that went past the bound (writing thread, without
  // either lock).
  void CloseOverflowed();
  std::size_t Queued(ClientImpl* client) const;

  static constexpr std::uint64_t kIntakeSlots = 1024;
  struct IntakeSlot;
  // Slot i % kIntakeSlots of the intake.  Slots [intakeHead_, intakeTail_)
  // hold outputs: the tail moves (and slots fill) only while a thread holds
  // intakeBusy_, the head (and slots empty) only under mutex_.
  std::unique_ptr<IntakeSlot[]> intake_;
  std::atomic<bool> intakeBusy_{false};
  alignas(64) std::atomic<std::uint64_t> intakeTail_{0};
  alignas(64) std::atomic<std::uint64_t> intakeHead_{0};

  alignas(64) std::mutex mutex_;
  OutputQueue main_;  // under mutex_
  // main_'s size, written under mutex_ at every change: senders and the I/O
  // loop look at it without the lock.
  std::atomic<std::size_t> queued_{0};
  // Entries of each client in main_, so that a pass stops walking once only
  // the entries of clients it skipped are left.
  std::unordered_map<ClientImpl*, std::size_t> perClient_;
  // The entry of perClient_ counted last (under mutex_; null once erased).
  ClientImpl* lastCounted_ = nullptr;
  std::size_t* lastCount_ = nullptr;
  std::vector<Output> held_;  // under mutex_: hypervisor outputs while holding
  // The vector Send moves written outputs into, kept between calls so that
  // its room is reused (under mutex_; empty while a Send has it).
  std::vector<Output> written_;
  bool holding_;            // under mutex_
  // Serialises writers (Send and the immediate in-process path) so that the
  // outputs of one client leave in order.  Never held while waiting on
  // another engine's writer: the immediate path only try-locks it.
  std::mutex sendMutex_;
  // Scratch of SendPass (under sendMutex_), kept so that a pass allocates
  // nothing once they have grown.
  std::vector<ClientImpl*> passSkipped_;
  std::vector<OutputQueue::Position> passBatch_;
  std::vector<Output*> passOutputs_;
  std::function<void()> notify_;
  struct ClientBytes {
    std::uint64_t bytes = 0;
    bool over = false;  // past the bound: queued in overflowed_ once
  };
  std::uint64_t bound_ = 0;                                        // set before sharing
  std::function<void(const Client&, std::uint64_t)> onOverflow_;  // set before sharing
  std::unordered_map<ClientImpl*, ClientBytes> bytes_;            // under mutex_
  std::vector<std::pair<Client, std::uint64_t>> overflowed_;      // under mutex_
};

}  // namespace QZ
