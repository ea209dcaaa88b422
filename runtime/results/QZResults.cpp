#include "runtime/results/QZResults.h"

#include <vector>

#include "foundation/QZResult.h"
#include "runtime/engine/QZEngine.h"

namespace QZ {

int Results::OnBinary(const Binary&, Channel&) { return E_NOTIMPL; }
int Results::OnText(const StringView&, Channel&) { return E_NOTIMPL; }
int Results::Join() { return E_NOTIMPL; }

void Results::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (sent_.load() && !joinQueued_ && engine_) {
    joinQueued_ = true;
    refCount_.store(1);
    if (engine_->PushResultsJoin(this)) return;
  }
  delete this;
}

int ResultsHandlers::Add(const Client& to, Results& receiver) {
  receiver.AddRef();
  std::lock_guard<std::mutex> g(mutex_);
  counter_ = (counter_ + 1) % 0xFFFFFF;
  handlers_[counter_] = Handler{to, &receiver, 1};
  return counter_;
}

void ResultsHandlers::Increment(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handlers_.find(id);
  if (it != handlers_.end()) ++it->second.expected;
}

void ResultsHandlers::Decrement(int id) {
  Results* done = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end() || --it->second.expected > 0) return;
    done = it->second.receiver;
    handlers_.erase(it);
  }
  done->Release();
}

void ResultsHandlers::Fail(int id, int rc) {
  Results* failed = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    failed = it->second.receiver;
    handlers_.erase(it);
  }
  failed->SetFailure(rc);
  failed->Release();
}

Results* ResultsHandlers::Find(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return nullptr;
  it->second.receiver->AddRef();
  return it->second.receiver;
}

int ResultsHandlers::OnBinary(int id, const Binary& body, Channel& channel) {
  Results* r = Find(id);
  if (!r) return S_FALSE;
  int rc = r->OnBinary(body, channel);
  r->Release();
  return rc;
}

int ResultsHandlers::OnText(int id, const StringView& text, Channel& channel) {
  Results* r = Find(id);
  if (!r) return S_FALSE;
  int rc = r->OnText(text, channel);
  r->Release();
  return rc;
}

void ResultsHandlers::ClientRemoved(const Client& client) {
  std::vector<Results*> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->second.to == client) {
        dropped.push_back(it->second.receiver);
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Results* r : dropped) r->Release();
}

void ResultsHandlers::Close() {
  std::map<int, Handler> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(handlers_);
  }
  for (auto& [id, h] : all) h.receiver->Release();
}

std::size_t ResultsHandlers::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return handlers_.size();
}

}  // namespace QZ
