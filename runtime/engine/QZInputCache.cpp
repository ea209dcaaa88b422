/*
 * Keeps messages to replay when a client goes away and pool selections waiting for a node, both
 * under one mutex. Entries are copied or moved to a local container and removed from the map
 * within one lock, so two threads cannot deliver the same entry twice. Delivery then runs
 * unlocked, because the mutex is not recursive and a callee that came back to the cache would
 * deadlock.
 */
#include "runtime/engine/QZInputCache.h"

#include <vector>

#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZInputs.h"

namespace QZ {

void InputCache::StoreOnDisconnect(const Client& client, std::uint64_t header, const Binary& body) {
  std::lock_guard<std::mutex> g(mutex_);
  onDisconnect_.emplace(client, Kept{header, body});  // after equal keys: stored order kept
}

int InputCache::PushOnDisconnect(const Client& client, Inputs& inputs) {
  std::vector<std::pair<Client, Kept>> taken;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto range = onDisconnect_.equal_range(client);
    // Starts one past the last entry, so the step back comes before the read: messages stored A,
    // B, C are pushed C, B, A.
    for (auto it = range.second; it != range.first;) {
      --it;
      taken.emplace_back(it->first, it->second);
    }
    onDisconnect_.erase(range.first, range.second);
  }
  for (auto& [c, kept] : taken) inputs.Emplace(c, kept.header, kept.body);
  // Counts what left the cache, even if the queue refused some of it.
  return static_cast<int>(taken.size());
}

void InputCache::Close(Inputs& inputs) {
  std::multimap<Client, Kept> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    all.swap(onDisconnect_);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) inputs.Emplace(it->first, it->second.header, it->second.body);
}

std::size_t InputCache::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return onDisconnect_.size();
}

void InputCache::StoreMessage(std::uint64_t clientId, const Criterion& criterion, const UniqueName& name) {
  std::lock_guard<std::mutex> g(mutex_);
  pending_.emplace(clientId, Selection{criterion, name});
}

void InputCache::PushMessage(std::uint64_t clientId, Client& client, NodePoolImpl& pool) {
  std::vector<Selection> taken;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto range = pending_.equal_range(clientId);
    for (auto it = range.first; it != range.second; ++it) taken.push_back(std::move(it->second));
    pending_.erase(range.first, range.second);
  }
  const auto& ops = NodeIdImpl::GetPoolOperations();
  // The selections are already erased here, so with no setClient they are dropped.
  if (!ops.setClient) return;
  for (auto& s : taken) ops.setClient(pool, client, s.criterion, s.name);
}

std::size_t InputCache::PendingSize() {
  std::lock_guard<std::mutex> g(mutex_);
  return pending_.size();
}

}  // namespace QZ
