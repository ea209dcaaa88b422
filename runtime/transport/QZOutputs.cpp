#include "runtime/transport/QZOutputs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZEngine.h"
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

bool Output::Send(const std::function<std::size_t(const char*, std::size_t)>& write, NodeSocket* compressor) {
  constexpr std::size_t kSmallFrame = 8192;
  if (!hasQueuedBody && ((compressor && !compressed) || extensions)) {
    queuedBody = body;
    hasQueuedBody = true;
  }
  buildExtendedMessageIfNecessary();
  std::size_t prefix = 0;
  if (compressor) {
    if (!compressed) {
      compressor->Deflate(header, body);
      compressed = true;
    }
  } else {
    prefix = Header::size(header);
  }
  const std::size_t bodySize = body.GetSize();
  if (piecesSent == 0) {
    char head[18];
    std::size_t n = makeFrame(head, prefix + bodySize, compressor != nullptr);
    if (prefix) {
      char h[8];
      Header::encode(header, h);
      std::memcpy(head + n, h, prefix);
      n += prefix;
    }
    if (bodySize > 0 && n + bodySize <= kSmallFrame) {
      char buf[kSmallFrame];
      std::memcpy(buf, head, n);
      std::size_t at = n;
      for (auto it = body.begin(); it != body.end(); ++it) {
        std::memcpy(buf + at, it->GetData(), it->GetSize());
        at += it->GetSize();
      }
      std::size_t taken = write(buf + progress, at - progress);
      progress += taken;
      return progress == at;
    }
    std::size_t taken = write(head + progress, n - progress);
    progress += taken;
    if (progress < n) return false;
    piecesSent = 1;
    progress = 0;
  }
  if (bodySize == 0) return true;
  std::uint64_t index = 0;
  for (auto it = body.begin(); it != body.end(); ++it, ++index) {
    if (index + 1 < piecesSent) continue;
    const char* p = static_cast<const char*>(it->GetData());
    std::size_t size = it->GetSize();
    while (progress < size) {
      std::size_t taken = write(p + progress, size - progress);
      if (taken == 0) return false;
      progress += taken;
    }
    ++piecesSent;
    progress = 0;
  }
  return true;
}

namespace {

std::uint64_t withExtended(std::uint64_t header, const std::shared_ptr<Extensions>& ext) {
  return ext ? Header::setExtended(header) : Header::clearExtended(header);
}

}  // namespace

bool Outputs::Queue(Output&& output, bool front) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (holding_ && output.to->IsHypervisor() && !front)
      held_.push_back(std::move(output));
    else if (front)
      main_.push_front(std::move(output));
    else
      main_.push_back(std::move(output));
  }
  if (notify_) notify_();
  return true;
}

void Outputs::Push(const Client& to, std::uint64_t header, const Binary& body,
                   std::shared_ptr<Extensions> extensions) {
  Output out(to, withExtended(header, extensions), body, std::move(extensions));
  if (to->IsLocal() && to->GetTransport() && sendMutex_.try_lock()) {
    bool direct;
    {
      std::lock_guard<std::mutex> g(mutex_);
      direct = main_.empty() && !(holding_ && to->IsHypervisor());
    }
    bool finished = direct && to->Send(out);
    sendMutex_.unlock();
    if (finished) return;
  }
  Queue(std::move(out), false);
}

void Outputs::PushFront(const Client& to, std::uint64_t header, const Binary& body,
                        std::shared_ptr<Extensions> extensions) {
  Queue(Output(to, withExtended(header, extensions), body, std::move(extensions)), true);
}

bool Outputs::Send(int max, const std::function<void(const Binary&, std::size_t)>& onSent, MonitorMessage*) {
  // An empty queue leaves the writer's lock alone: the I/O loop runs this
  // every step, and holding the lock for nothing would push senders off the
  // immediate in-process path onto the next I/O step.
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (main_.empty()) return false;
  }
  std::lock_guard<std::mutex> writer(sendMutex_);
  std::vector<ClientImpl*> skipped;
  bool any = false;
  int count = 0;
  std::unique_lock<std::mutex> g(mutex_);
  auto it = main_.begin();
  while (it != main_.end() && (max < 0 || count < max)) {
    ClientImpl* client = getImpl(it->to);
    if (std::find(skipped.begin(), skipped.end(), client) != skipped.end()) {
      ++it;
      continue;
    }
    // Only this writer erases, and pushes never invalidate list iterators,
    // so the element stays put while it is written without the lock.
    g.unlock();
    bool dropped = it->to->IsClosed();  // Send then writes nothing and answers true
    bool finished = it->to->Send(*it);
    g.lock();
    if (dropped) {
      // Never written: not counted, not reported as sent.
      it = main_.erase(it);
      continue;
    }
    if (!finished) {
      skipped.push_back(client);
      ++it;
      continue;
    }
    Binary body = it->hasQueuedBody ? std::move(it->queuedBody) : std::move(it->body);
    std::size_t written = it->body.GetSize() ? it->body.GetSize() : body.GetSize();
    it = main_.erase(it);
    ++count;
    any = true;
    if (onSent) {
      g.unlock();
      onSent(body, written);
      g.lock();
    }
  }
  return any;
}

void Outputs::WaitRelease() {
  std::lock_guard<std::mutex> g(mutex_);
  holding_ = true;
}

void Outputs::Release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    main_.splice(main_.end(), held_);
    holding_ = false;
  }
  if (notify_) notify_();
}

std::size_t Outputs::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return main_.size() + held_.size();
}

}  // namespace QZ
