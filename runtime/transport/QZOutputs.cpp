#include "runtime/transport/QZOutputs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/platform/QZRandom.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZMonitorMessage.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZNodeSocket.h"

namespace QZ {

void Output::Send(Engine& target, const Client& as) {
  target.PushInput(as, header, body, extensions, nullptr);
}

void Output::buildExtendedMessageIfNecessary() {
  if (!extensions) return;
  BinaryWriter w((extensions->flags & 1) ? 39 : 1);
  w.ReserveSlices(2);
  w.WriteUint8(extensions->flags);
  if (extensions->flags & 1) TraceContextImpl::Write(w, extensions->traceContext);
  if (body.GetSize()) w.WriteBuffer(body, BinaryCopyMode::Slice);
  body = w.CreateBinary();
  extensions.reset();
}

namespace {

std::size_t sliceCount(const Binary& b) { return getNbSlices(b); }

// Slice i of a body (the body itself when it is one block).
void sliceAt(const Binary& b, std::size_t i, const char*& data, std::size_t& size) {
  if (const std::vector<Binary>* slices = getSlices(b)) {
    const Binary& s = (*slices)[i];
    data = static_cast<const char*>(s.GetData());
    size = s.GetSize();
  } else {
    data = static_cast<const char*>(b.GetData());
    size = b.GetSize();
  }
}

// Moves a progress counted over the whole small frame (piecesSent 0,
// progress past the prefix) onto the slice it falls in.
void normalizeOutputProgress(OutputWrite& w, const Binary& body) {
  if (w.piecesSent != 0 || !w.prepared || w.progress < w.prefixLength) return;
  std::uint64_t offset = w.progress - w.prefixLength;
  w.piecesSent = 1;
  w.progress = 0;
  const std::size_t count = sliceCount(body);
  while (offset > 0 && w.piecesSent - 1 < count) {
    const char* p;
    std::size_t size;
    sliceAt(body, static_cast<std::size_t>(w.piecesSent - 1), p, size);
    if (offset >= size) {
      offset -= size;
      ++w.piecesSent;
    } else {
      w.progress = offset;
      offset = 0;
    }
  }
}

}  // namespace

OutputWrite& Output::State(OutputWrite& scratch, bool fresh) {
  if (write_) return *write_;
  if (fresh) scratch.Reset();
  return scratch;
}

void Output::Keep(OutputWrite& scratch) {
  if (write_ || !scratch.Started()) return;
  write_ = std::make_unique<OutputWrite>(std::move(scratch));
}

OutputWrite& Output::Prepare(OutputWrite& scratch, NodeSocket* compressor, Random* masker) {
  // A body that the write replaces (extension block, compression, masking)
  // is replaced once: such an output keeps its record from the start.
  if (!write_ && (compressor || extensions || masker)) write_ = std::make_unique<OutputWrite>();
  OutputWrite& w = write_ ? *write_ : scratch;
  if (w.prepared) return w;
  if (!w.hasQueuedBody && ((compressor && !w.compressed) || extensions || masker)) {
    w.queuedBody = body;
    w.hasQueuedBody = true;
  }
  buildExtendedMessageIfNecessary();
  std::size_t messageHeader = 0;
  if (compressor) {
    if (!w.compressed) {
      compressor->Deflate(header, body);
      w.compressed = true;
    }
  } else {
    messageHeader = Header::size(header);
  }
  const std::size_t payload = messageHeader + body.GetSize();
  char* masked = masker && payload ? allocateArrayChar(payload) : nullptr;
  if (masker && (masked || payload == 0)) {
    // The whole payload (message header and body) is masked, so it goes
    // out from one masked copy.
    unsigned char key[4];
    const std::uint32_t r = static_cast<std::uint32_t>((*masker)());
    std::memcpy(key, &r, 4);
    if (masked) {
      if (messageHeader) {
        char h[8];
        Header::encode(header, h);
        std::memcpy(masked, h, messageHeader);
      }
      std::size_t at = messageHeader;
      for (auto it = body.begin(); it != body.end(); ++it) {
        std::memcpy(masked + at, it->GetData(), it->GetSize());
        at += it->GetSize();
      }
      applyMask(masked, payload, key);
      body = Binary(masked, payload, [](void* p) { deallocateArrayChar(p); });
    }
    w.prefixLength = static_cast<std::uint8_t>(makeMaskedFrame(w.prefix, payload, compressor != nullptr, key));
    w.prepared = true;
    return w;
  }
  // Without memory for a masked copy the frame goes out unmasked, which a
  // lenient server still takes.
  std::size_t n = makeFrame(w.prefix, messageHeader + body.GetSize(), compressor != nullptr);
  if (messageHeader) {
    char h[8];
    Header::encode(header, h);
    std::memcpy(w.prefix + n, h, messageHeader);
    n += messageHeader;
  }
  w.prefixLength = static_cast<std::uint8_t>(n);
  w.prepared = true;
  return w;
}

bool Output::Send(const std::function<std::size_t(const char*, std::size_t)>& write, NodeSocket* compressor,
                  Random* masker) {
  constexpr std::size_t kSmallFrame = 8192;
  OutputWrite scratch;
  OutputWrite& w = Prepare(scratch, compressor, masker);
  const std::size_t bodySize = body.GetSize();
  if (w.piecesSent == 0) {
    const std::size_t n = w.prefixLength;
    if (bodySize > 0 && n + bodySize <= kSmallFrame) {
      char buf[kSmallFrame];
      std::memcpy(buf, w.prefix, n);
      std::size_t at = n;
      // Slices by index: an iterator would count a reference per slice.
      const std::size_t count = sliceCount(body);
      for (std::size_t i = 0; i < count; ++i) {
        const char* p;
        std::size_t size;
        sliceAt(body, i, p, size);
        std::memcpy(buf + at, p, size);
        at += size;
      }
      std::size_t taken = write(buf + w.progress, at - w.progress);
      w.progress += taken;
      if (w.progress == at) return true;
      Keep(scratch);
      return false;
    }
    if (w.progress < n) {
      std::size_t taken = write(w.prefix + w.progress, n - w.progress);
      w.progress += taken;
      if (w.progress < n) {
        Keep(scratch);
        return false;
      }
    }
    w.piecesSent = 1;
    w.progress = 0;
  }
  if (bodySize == 0) return true;
  const std::size_t count = sliceCount(body);
  for (std::size_t index = static_cast<std::size_t>(w.piecesSent - 1); index < count; ++index) {
    const char* p;
    std::size_t size;
    sliceAt(body, index, p, size);
    while (w.progress < size) {
      std::size_t taken = write(p + w.progress, size - w.progress);
      if (taken == 0) {
        Keep(scratch);
        return false;
      }
      w.progress += taken;
    }
    ++w.piecesSent;
    w.progress = 0;
  }
  return true;
}

bool Output::Gather(OutputWrite& scratch, NodeSocket* compressor, iovec* iov, int& n, int max, std::size_t& bytes,
                    Random* masker) {
  OutputWrite& w = Prepare(State(scratch, true), compressor, masker);
  normalizeOutputProgress(w, body);
  std::size_t index = 0;
  std::size_t offset = static_cast<std::size_t>(w.progress);
  if (w.piecesSent == 0) {
    if (n >= max) return false;
    iov[n].iov_base = w.prefix + offset;
    iov[n].iov_len = w.prefixLength - offset;
    bytes += iov[n++].iov_len;
    offset = 0;
  } else {
    index = static_cast<std::size_t>(w.piecesSent - 1);
  }
  const std::size_t count = sliceCount(body);
  for (; index < count; ++index, offset = 0) {
    const char* p;
    std::size_t size;
    sliceAt(body, index, p, size);
    if (size <= offset) continue;
    if (n >= max) return false;
    iov[n].iov_base = const_cast<char*>(p + offset);
    iov[n].iov_len = size - offset;
    bytes += iov[n++].iov_len;
  }
  return true;
}

bool Output::Advance(OutputWrite& scratch, std::size_t& left) {
  OutputWrite& w = State(scratch, false);
  // A write that took the whole frame of an output not begun before: the
  // common case of a gathered stream, with no progress to record.
  if (w.piecesSent == 0 && w.progress == 0) {
    const std::size_t frame = w.prefixLength + body.GetSize();
    if (left >= frame) {
      left -= frame;
      return true;
    }
  }
  normalizeOutputProgress(w, body);
  if (w.piecesSent == 0) {
    std::size_t take = std::min<std::size_t>(left, w.prefixLength - w.progress);
    w.progress += take;
    left -= take;
    if (w.progress < w.prefixLength) {
      Keep(scratch);
      return false;
    }
    w.piecesSent = 1;
    w.progress = 0;
  }
  const std::size_t count = sliceCount(body);
  while (w.piecesSent - 1 < count) {
    const char* p;
    std::size_t size;
    sliceAt(body, static_cast<std::size_t>(w.piecesSent - 1), p, size);
    std::size_t take = std::min<std::size_t>(left, size - w.progress);
    w.progress += take;
    left -= take;
    if (w.progress < size) {
      Keep(scratch);
      return false;
    }
    ++w.piecesSent;
    w.progress = 0;
  }
  return true;
}

namespace {

std::uint64_t withExtended(std::uint64_t header, const std::shared_ptr<Extensions>& ext) {
  return ext ? Header::setExtended(header) : Header::clearExtended(header);
}

}  // namespace

void Outputs::Count(ClientImpl* client, std::ptrdiff_t delta) {
  if (delta > 0) {
    perClient_[client] += static_cast<std::size_t>(delta);
    return;
  }
  auto found = perClient_.find(client);
  if (found == perClient_.end()) return;
  found->second -= std::min(found->second, static_cast<std::size_t>(-delta));
  if (found->second == 0) {
    if (lastCount_ == &found->second) {
      lastCounted_ = nullptr;
      lastCount_ = nullptr;
    }
    perClient_.erase(found);
  }
}

namespace {

// The size the output had when queued: a write may have replaced its body
// (extension block, compression, masking) since.
std::uint64_t queuedSize(const Output& output) {
  const OutputWrite* w = output.Progress();
  return w && w->hasQueuedBody ? w->queuedBody.GetSize() : output.body.GetSize();
}

// The client whose connection writes client's outputs: the relay of a node
// known through a linked hypervisor, the client itself otherwise.
ClientImpl* laneOf(ClientImpl* client) {
  const IPC* transport = client->GetTransport();
  const Client* relay = transport ? transport->GetRelay() : nullptr;
  return relay ? getImpl(*relay) : client;
}

}  // namespace

void Outputs::AddBytes(const Output& output) {
  if (bound_ == 0) return;
  ClientBytes& b = bytes_[getImpl(output.to)];
  b.bytes += queuedSize(output);
  if (b.bytes > bound_ && !b.over) {
    b.over = true;
    overflowed_.emplace_back(output.to, b.bytes);
  }
}

void Outputs::RemoveBytes(const Output& output) {
  if (bound_ == 0) return;
  auto found = bytes_.find(getImpl(output.to));
  if (found == bytes_.end()) return;
  found->second.bytes -= std::min<std::uint64_t>(found->second.bytes, queuedSize(output));
  // A client closed for its overflow keeps its mark until its last output is gone.
  if (found->second.bytes == 0) bytes_.erase(found);
}

void Outputs::CloseOverflowed() {
  std::vector<std::pair<Client, std::uint64_t>> closing;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (overflowed_.empty()) return;
    closing.swap(overflowed_);
  }
  // What the owner does when told is queued, never written from here.
  const DeliveryScope telling;
  for (auto& [client, bytes] : closing) {
    if (client->IsClosed()) continue;
    client->DirtyClose();
    if (onOverflow_) onOverflow_(client, bytes);
  }
}

std::size_t Outputs::Queued(ClientImpl* client) const {
  auto found = perClient_.find(client);
  return found == perClient_.end() ? 0 : found->second;
}

struct Outputs::IntakeSlot {
  alignas(64) unsigned char bytes[sizeof(Output)];
};

Outputs::Outputs(bool hold) : intake_(new IntakeSlot[kIntakeSlots]), holding_(hold) {}

Outputs::~Outputs() {
  const std::uint64_t tail = intakeTail_.load(std::memory_order_acquire);
  for (std::uint64_t i = intakeHead_.load(std::memory_order_relaxed); i != tail; ++i)
    reinterpret_cast<Output*>(intake_[i % kIntakeSlots].bytes)->~Output();
}

bool Outputs::TryIntake(Output& output) {
  if (intakeBusy_.exchange(true, std::memory_order_acquire)) return false;
  const std::uint64_t tail = intakeTail_.load(std::memory_order_relaxed);
  const bool room = tail - intakeHead_.load(std::memory_order_acquire) < kIntakeSlots;
  if (room) {
    new (intake_[tail % kIntakeSlots].bytes) Output(std::move(output));
    intakeTail_.store(tail + 1, std::memory_order_release);
  }
  intakeBusy_.store(false, std::memory_order_release);
  return room;
}

void Outputs::SpliceLocked() {
  std::uint64_t head = intakeHead_.load(std::memory_order_relaxed);
  const std::uint64_t tail = intakeTail_.load(std::memory_order_acquire);
  if (head == tail) return;
  for (; head != tail; ++head) {
    Output* out = reinterpret_cast<Output*>(intake_[head % kIntakeSlots].bytes);
    PlaceLocked(std::move(*out), false);
    out->~Output();
  }
  intakeHead_.store(head, std::memory_order_release);
  queued_.store(main_.Size(), std::memory_order_release);
}

void Outputs::PlaceLocked(Output&& output, bool front) {
  if (holding_ && output.to->IsHypervisor() && !front) {
    held_.push_back(std::move(output));
    return;
  }
  ClientImpl* client = getImpl(output.to);
  AddBytes(output);
  if (front)
    main_.PushFront(std::move(output));
  else
    main_.PushBack(std::move(output));
  // Runs of one client (a stream) count once.
  if (client == lastCounted_ && lastCount_) {
    ++*lastCount_;
  } else {
    std::size_t& n = perClient_[client];
    ++n;
    lastCounted_ = client;
    lastCount_ = &n;
  }
}

bool Outputs::Queue(Output&& output, bool front) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // What the intake holds was pushed before this.
    SpliceLocked();
    PlaceLocked(std::move(output), front);
    queued_.store(main_.Size(), std::memory_order_release);
  }
  if (notify_) notify_();
  return true;
}

namespace {

// Deliveries and socket reads under way on this thread.  What a receiver
// does at once with a delivered message (passing an interrupt on, an answer
// taken on the reading thread) may send again; such a send is queued rather
// than written inside the first, which would take a writer's or a
// transport's lock this thread may already hold.
thread_local int deliveries = 0;
// Lone exchanges under way on this thread (LoneExchange).
thread_local int loneExchanges = 0;

}  // namespace

LoneExchange::LoneExchange() { ++loneExchanges; }
LoneExchange::~LoneExchange() { --loneExchanges; }
bool LoneExchange::Active() { return loneExchanges > 0; }

DeliveryScope::DeliveryScope() { ++deliveries; }
DeliveryScope::~DeliveryScope() { --deliveries; }

bool Outputs::MayDeliverAtOnce(const Client& to, std::uint64_t header) {
  // In-process peers, and transports that take this output from any thread
  // (a shared-memory ring; a plain TCP socket for requests, answers and
  // ends): a request or the end of a handler's answers leaves without
  // waiting for the I/O loop.  Monitored messages keep the queue, where
  // their size on the wire is recorded.
  if (Header::isMonitoring(header)) return false;
  IPC* transport = to->GetTransport();
  if (!transport) return false;
  const BatchSender* batched = transport->GetBatchSender();
  return batched ? batched->WritesAtOnce(header) : to->IsLocal();
}

void Outputs::Push(Client to, std::uint64_t header, const Binary& body, std::shared_ptr<Extensions> extensions) {
  // The header is read before the extensions move: the order in which a
  // call's arguments are evaluated is unspecified (GCC moves them first).
  const std::uint64_t extended = withExtended(header, extensions);
  // While outputs wait (a stream), this one queues behind them: the
  // writer's lock is not even tried.
  const bool direct = deliveries == 0 && queued_.load(std::memory_order_acquire) == 0 && IntakeEmpty() &&
                      MayDeliverAtOnce(to, extended);
  Output out(std::move(to), extended, body, std::move(extensions));
  if (direct && sendMutex_.try_lock()) {
    // Another sender's output queued before this one is written by the I/O
    // loop first; that loop empties the queue under the writer's lock,
    // which this thread now holds, so the count read here is settled.
    bool direct = queued_.load(std::memory_order_acquire) == 0 && IntakeEmpty();
    if (direct && out.to->IsHypervisor()) {
      std::lock_guard<std::mutex> g(mutex_);
      direct = !holding_;
    }
    bool finished = false;
    if (direct) {
      DeliveryScope delivering;
      finished = out.to->SendAtOnce(out);
      // Not finished (a ring full or at its end took part of it, or none, or
      // a socket being read on another thread took nothing):
      // it goes to the head of the queue before the writer's lock is let
      // go, so no other sender's bytes can come between its parts, and the
      // outputs queued meanwhile by senders that found the lock taken stay
      // behind it.
      if (!finished) Queue(std::move(out), true);
    }
    sendMutex_.unlock();
    if (direct) return;
  }
  if (TryIntake(out)) {
    if (notify_) notify_();
    return;
  }
  Queue(std::move(out), false);
}

void Outputs::PushFront(const Client& to, std::uint64_t header, const Binary& body,
                        std::shared_ptr<Extensions> extensions) {
  const std::uint64_t extended = withExtended(header, extensions);
  Queue(Output(to, extended, body, std::move(extensions)), true);
}

void Output::OnBinarySent(const Client& client, const std::function<void(const Binary&, std::size_t)>& onSent,
                          MonitorMessage* monitor) {
  const std::size_t written = body.GetSize();
  // Only a body that the write changed (extension block, compression) has
  // a size on the wire worth reporting beside the send record.
  const bool replaced = write_ && write_->hasQueuedBody;
  if (monitor && replaced && Header::isMonitoring(header) && client->IsUser())
    monitor->MonitorCompressedSize(written, static_cast<int>(static_cast<std::uint32_t>(header)));
  if (onSent) onSent(replaced ? write_->queuedBody : body, written);
}

bool Outputs::Send(int max, const std::function<void(const Binary&, std::size_t)>& onSent, MonitorMessage* monitor) {
  // An empty queue leaves the writer's lock alone: the I/O loop runs this
  // every step, and holding the lock for nothing would push senders off the
  // immediate in-process path onto the next I/O step.
  if (queued_.load(std::memory_order_acquire) == 0 && IntakeEmpty()) return false;
  if (bound_ != 0) CloseOverflowed();
  // Written outputs are reported once both locks are released: the hook
  // and the monitor's records may queue outputs of their own.
  std::vector<Output> written;
  {
    std::lock_guard<std::mutex> g(mutex_);
    written.swap(written_);
  }
  const bool any = SendPass(max, written);
  for (Output& out : written) out.OnBinarySent(out.to, onSent, monitor);
  written.clear();
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (written.capacity() > written_.capacity()) written.swap(written_);
  }
  return any;
}

bool Outputs::SendPass(int max, std::vector<Output>& written) {
  // Outputs of one client found this far ahead join its batch.
  constexpr int kScanAhead = 256;
  std::lock_guard<std::mutex> writer(sendMutex_);
  // The writer's scratch, kept from pass to pass (under sendMutex_).
  std::vector<ClientImpl*>& skipped = passSkipped_;
  std::vector<OutputQueue::Position>& batch = passBatch_;
  std::vector<Output*>& outputs = passOutputs_;
  skipped.clear();
  bool any = false;
  int count = 0;
  std::unique_lock<std::mutex> g(mutex_);
  SpliceLocked();
  OutputQueue::Position it = main_.Begin();
  auto finish = [&](OutputQueue::Position e) {
    ++count;
    any = true;
    RemoveBytes(main_.At(e));
    main_.Take(e, &written);
  };
  // Whether every entry left belongs to a client skipped in this pass: the
  // walk then ends rather than stepping over them one by one.
  auto onlySkippedLeft = [&] {
    std::size_t left = 0;
    for (ClientImpl* c : skipped) left += Queued(c);
    return left >= main_.Size();
  };
  while (it < main_.End() && (max < 0 || count < max)) {
    Output& entry = main_.At(it);
    ClientImpl* client = getImpl(entry.to);
    // Outputs relayed on another client's connection keep their place among
    // that client's own: a blocked lane holds back every client on it.
    ClientImpl* lane = laneOf(client);
    if (std::find(skipped.begin(), skipped.end(), lane) != skipped.end()) {
      if (onlySkippedLeft()) break;
      it = main_.Next(it + 1);
      continue;
    }
    // Only this writer removes entries, and pushes never move them, so
    // entries stay put while they are written without the lock.
    const bool dropped = client->IsClosed();  // Send then writes nothing and answers true
    IPC* transport = dropped ? nullptr : client->GetTransport();
    BatchSender* sender = transport ? transport->GetBatchSender() : nullptr;
    if (!sender) {
      g.unlock();
      bool finished;
      {
        DeliveryScope delivering;
        finished = entry.to->Send(entry);
      }
      g.lock();
      if (dropped) {
        // Never written: not counted, not reported as sent.
        RemoveBytes(main_.At(it));
        main_.Take(it, nullptr);
        it = main_.Next(it + 1);
        Count(client, -1);
        queued_.store(main_.Size(), std::memory_order_release);
        continue;
      }
      if (!finished) {
        skipped.push_back(lane);
        it = main_.Next(it + 1);
        continue;
      }
      finish(it);
      it = main_.Next(it + 1);
      Count(client, -1);
      queued_.store(main_.Size(), std::memory_order_release);
      continue;
    }
    // This client's outputs from here on, in order, up to what may still
    // be written in this pass.
    batch.clear();
    outputs.clear();
    const std::size_t room = max < 0 ? SIZE_MAX : static_cast<std::size_t>(max - count);
    int scanned = 0;
    for (OutputQueue::Position e = it; e < main_.End() && batch.size() < room && scanned < kScanAhead;
         e = main_.Next(e + 1), ++scanned) {
      Output& candidate = main_.At(e);
      ClientImpl* target = getImpl(candidate.to);
      if (target == client) {
        batch.push_back(e);
        outputs.push_back(&candidate);
        continue;
      }
      // An output relayed on this connection ends the batch: what follows
      // it never overtakes it.
      if (laneOf(target) == client) break;
    }
    const OutputQueue::Position first = batch.front();
    // A frame half written goes on before anything else of its client: an
    // output pushed to the front of the queue meanwhile waits behind it.
    // (Only the writer reads the progress, and this pass is the writer.)
    for (std::size_t k = 1; k < outputs.size(); ++k) {
      if (!outputs[k]->Started()) continue;
      std::rotate(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(k),
                  outputs.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      std::rotate(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(k),
                  batch.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      break;
    }
    g.unlock();
    bool progressed = false;
    std::size_t finished = sender->SendBatch(outputs.data(), outputs.size(), progressed);
    g.lock();
    if (finished < batch.size()) {
      skipped.push_back(client);
      if (progressed) any = true;  // a write in progress keeps the loop awake
    }
    for (std::size_t i = 0; i < finished; ++i) finish(batch[i]);
    // The entries between the batch's stay where they were: the walk goes
    // on from the first of them.
    it = main_.Next(first + (finished > 0 ? 1 : 0));
    Count(client, -static_cast<std::ptrdiff_t>(finished));
    queued_.store(main_.Size(), std::memory_order_release);
  }
  // No entry is referred to any more: the slots the pass emptied between
  // entries may be closed up.
  main_.Compact();
  return any;
}

void Outputs::WaitRelease() {
  std::lock_guard<std::mutex> g(mutex_);
  // Pushed before the hold: not held.
  SpliceLocked();
  holding_ = true;
}

void Outputs::Release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Pushed during the hold: held like the others.
    SpliceLocked();
    for (Output& out : held_) {
      Count(getImpl(out.to), 1);
      AddBytes(out);
      main_.PushBack(std::move(out));
    }
    held_.clear();
    queued_.store(main_.Size(), std::memory_order_release);
    holding_ = false;
  }
  if (notify_) notify_();
}

std::size_t Outputs::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  SpliceLocked();
  return main_.Size() + held_.size();
}

}  // namespace QZ
