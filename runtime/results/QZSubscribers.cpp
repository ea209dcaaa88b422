#include "runtime/results/QZSubscribers.h"

#include <memory>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/logging/QZLog.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZFrame.h"

namespace QZ {
namespace {

// A plain message (type 0) to a connected peer; E_FAIL when the engine has
// stopped or the peer has closed.
int sendPlain(Engine& engine, const Client& to, const Binary& message, const std::shared_ptr<Extensions>& extensions) {
  if (engine.IsStopped() || to->IsClosed()) return E_FAIL;
  engine.PushOutput(to, toHeader(isBinary(message)), message, extensions);
  return S_OK;
}

std::shared_ptr<Extensions> extensionsOf(const TraceContext& trace) {
  if (!trace) return nullptr;
  auto extensions = std::make_shared<Extensions>();
  extensions->flags = 1;
  extensions->traceContext = trace;
  return extensions;
}

}  // namespace

void Subscribers::Add(const Binary& key, const Client& client, const TraceContext& trace,
                      const std::string& poolName) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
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
      subscriptions_.erase(it);
      Log::Unsubscribe(trace, poolName);
      return;
    }
  }
}

void Subscribers::ClientRemoved(const Client& client) {
  std::lock_guard<std::mutex> g(mutex_);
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

int Subscribers::Emit(Engine& /*engine: the receiver's own*/, const Binary& key, const Binary& message,
                      Results& results, const EmitOptions& options) {
  std::unique_lock<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
  if (range.first == range.second) return S_FALSE;
  const SendOptions sendOptions(-1, Interruption::none, options.traceContext);
  // Held for the walk, as the multiplexer that sends would hold it: a
  // request that ends at once cannot join the receiver half-way.
  results.AddRef();
  ResultsImpl* impl = getImpl(results);
  for (auto it = range.first; it != range.second;) {
    int requestId = -1;
    if (impl->SendRequest(it->second, message, results, requestId, sendOptions) == E_FAIL)
      it = subscriptions_.erase(it);
    else
      ++it;
  }
  g.unlock();  // the release may join or destroy the receiver: its code runs outside the lock
  results.Release();
  return S_OK;
}

int Subscribers::EmitBinary(Engine& engine, const Binary& key, const Binary& message, const EmitOptions& options) {
  std::lock_guard<std::mutex> g(mutex_);
  auto range = subscriptions_.equal_range(key);
  if (range.first == range.second) return S_FALSE;
  const auto extensions = extensionsOf(options.traceContext);
  for (auto it = range.first; it != range.second;) {
    if (sendPlain(engine, it->second, message, extensions) == E_FAIL)
      it = subscriptions_.erase(it);
    else
      ++it;
  }
  return S_OK;
}

std::size_t Subscribers::Count(const Binary& key) {
  std::lock_guard<std::mutex> g(mutex_);
  return subscriptions_.count(key);
}

}  // namespace QZ
