#include "runtime/results/QZSubscribers.h"

namespace QZ {

void Subscribers::Add(const Binary& topic, const Client& client, const TraceContext& trace, const std::string& pool) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscribers_.equal_range(topic);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.client == client) return;  // one subscription per peer and topic
  subscribers_.emplace(topic, Subscriber{client, trace, pool});
}

void Subscribers::Remove(const Binary& topic, const Client& client, const TraceContext&, const std::string&) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscribers_.equal_range(topic);
  for (auto it = range.first; it != range.second;) {
    if (it->second.client == client)
      it = subscribers_.erase(it);
    else
      ++it;
  }
}

void Subscribers::ClientRemoved(const Client& client) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second.client == client)
      it = subscribers_.erase(it);
    else
      ++it;
  }
}

void Subscribers::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  subscribers_.clear();
}

std::size_t Subscribers::Count(const Binary& topic) {
  std::lock_guard<std::mutex> g(mutex_);
  return subscribers_.count(topic);
}

}  // namespace QZ
