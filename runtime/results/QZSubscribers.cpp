/*
 * Keeps the key-to-client multimap and walks the range of one key to emit, erasing an entry when
 * its send returns E_FAIL. The two emissions that expect answers share SendToAll, which relies on
 * its caller for the lock and for a reference on the receiver. They unlock before they release
 * that reference, because the release can run the receiver's code. The plain emission has no
 * receiver and keeps the lock until it returns.
 */
#include "runtime/results/QZSubscribers.h"

#include <memory>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/logging/QZLog.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/results/QZResults.h"
#include "runtime/results/QZSignaler.h"

namespace QZ {

void Subscribers::Add(const Binary& key, const Client& client, const TraceContext& trace,
                      const std::string& poolName) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
  // The multimap would accept an equal pair, so this scan is what keeps one entry per key and
  // client. A repeat also returns before the log call.
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == client) return;
  // A multimap inserts after the entries of an equal key: subscription order.
  subscriptions_.emplace(key, client);
  Log::Subscribe(trace, poolName);
}

void Subscribers::Remove(const Binary& key, const Client& client, const TraceContext& trace,
                         const std::string& poolName) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == client) {
      // The erase invalidates the iterator, so the loop must not go on; Add leaves at most one
      // match anyway.
      subscriptions_.erase(it);
      Log::Unsubscribe(trace, poolName);
      return;
    }
  }
}

void Subscribers::ClientRemoved(const Client& client) {
  std::lock_guard<std::mutex> g(mutex_);
  // The map is ordered by key, so finding a client means visiting all entries. The iterator
  // returned by erase keeps the walk valid.
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->second == client)
      it = subscriptions_.erase(it);
    else
      ++it;
  }
}

void Subscribers::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  subscriptions_.clear();
}

void Subscribers::SendToAll(Engine& engine, const Binary& key, const Binary& message, Results& results,
                            const EmitOptions& options) {
  const SendOptions sendOptions(-1, Interruption::none, options.traceContext);
  ResultsImpl* impl = getImpl(results);
  auto range = subscriptions_.equal_range(key);
  // Erasing from a multimap invalidates just the erased entry's iterator, so range.second stays
  // the end of the walk.
  for (auto it = range.first; it != range.second;) {
    int requestId = -1;
    if (impl->SendBinary(NodeId(engine, it->second), message, results, requestId, sendOptions) == E_FAIL)
      it = subscriptions_.erase(it);
    else
      ++it;
  }
}

int Subscribers::Emit(Engine& engine, const Binary& key, const Binary& message, Results& results,
                      const EmitOptions& options) {
  std::unique_lock<std::mutex> g(mutex_);
  if (subscriptions_.find(key) == subscriptions_.end()) return S_FALSE;
  // Held for the walk, as a multiplexer that sends holds it: a request
  // that ends at once cannot join the receiver half-way.
  results.AddRef();
  SendToAll(engine, key, message, results, options);
  g.unlock();
  results.Release();  // may join or destroy the receiver: its code runs outside the lock
  // Says that the key had subscribers, not that a send succeeded: entries whose send failed were
  // dropped on the way.
  return S_OK;
}

int Subscribers::EmitBinary(Engine& engine, const Binary& key, const Binary& message, const EmitOptions& options) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
  if (range.first == range.second) return S_FALSE;
  const SendOptions sendOptions(-1, Interruption::none, options.traceContext);
  for (auto it = range.first; it != range.second;) {
    if (engine.SendBinary(it->second, message, sendOptions) == E_FAIL)
      it = subscriptions_.erase(it);
    else
      ++it;
  }
  return S_OK;
}

int Subscribers::EmitBinaryAndWait(Node& node, const Binary& key, const Binary& message,
                                   const EmitOptions& options) {
  NodeImpl& impl = *getImpl(node);
  auto data = std::make_shared<SignalerData>();
  {
    std::unique_lock<std::mutex> g(mutex_);
    if (subscriptions_.find(key) == subscriptions_.end()) return S_FALSE;
    auto* signaler = new Signaler(node, data);
    signaler->AddRef();  // held for the walk, as the multiplexer that sends would hold it
    SendToAll(impl.GetEngine(), key, message, *signaler, options);
    g.unlock();
    signaler->Release();  // from now on the last subscriber's end of answers wakes the wait
  }
  // Waits with mutex_ released, so that subscriptions can change and other threads can emit in the
  // meantime.
  impl.AndWait(*data);
  return S_OK;
}

std::size_t Subscribers::Count(const Binary& key) {
  std::lock_guard<std::mutex> g(mutex_);
  return subscriptions_.count(key);
}

}  // namespace QZ
