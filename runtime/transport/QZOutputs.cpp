#include "runtime/transport/QZOutputs.h"

#include <algorithm>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZFrame.h"

namespace QZ {

void Output::Send(Engine& target, const Client& as) {
  target.PushInput(as, header, body, extensions, nullptr);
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
    bool finished = it->to->Send(*it);
    g.lock();
    if (!finished) {
      skipped.push_back(client);
      ++it;
      continue;
    }
    Binary body = std::move(it->body);
    it = main_.erase(it);
    ++count;
    any = true;
    if (onSent) {
      g.unlock();
      onSent(body, body.GetSize());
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
