#include "runtime/transport/QZLocalIPC.h"

#include <unistd.h>

#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {

LocalIPC::Route::Route(Engine* target, const Client& asClient) : target(target), asClient(asClient) {
  if (target) target->AddRef();
}

LocalIPC::Route::~Route() {
  asClient = Client();
  if (target) target->Release();
}

int LocalIPC::GetPeerUid() const { return static_cast<int>(::geteuid()); }

LocalIPC::~LocalIPC() {
  // Nobody sends on a transport being destroyed: its client is gone.
  std::vector<Route*> freed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    freed.swap(retired_);
    if (Route* r = route_.exchange(nullptr)) freed.push_back(r);
  }
  Free(freed);
}

void LocalIPC::Free(std::vector<Route*>& freed) {
  // Outside the mutex: letting go of a target or a client may destroy an
  // engine and, with it, other transports.
  for (Route* r : freed) delete r;
  freed.clear();
}

void LocalIPC::Publish(Route* route, std::vector<Route*>& freed) {
  if (Route* old = route_.exchange(route, std::memory_order_seq_cst)) {
    retired_.push_back(old);
    hasRetired_.store(true, std::memory_order_seq_cst);
  }
  Reclaim(freed);
}

void LocalIPC::Reclaim(std::vector<Route*>& freed) {
  // A send counts itself in flight before it reads route_, and every retired
  // route was replaced before this look: with nothing in flight now, a send
  // that starts later reads the current route only.
  if (retired_.empty() || inFlight_.load(std::memory_order_seq_cst) != 0) return;
  freed.insert(freed.end(), retired_.begin(), retired_.end());
  retired_.clear();
  hasRetired_.store(false, std::memory_order_relaxed);
}

void LocalIPC::SetFrom(Engine* target, const Client& asClient) {
  std::vector<Route*> freed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    Publish(new Route(target, asClient), freed);
  }
  Free(freed);
}

bool LocalIPC::Send(Output& output) {
  // Delivery runs without this transport's lock, so the target's input path
  // (and its immediate handling, which may look at clients) never runs
  // under it while an I/O loop holds its clients' lock to call Listen.
  // Outputs of one queue are written one at a time, so they keep their order.
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  const Route* r = route_.load(std::memory_order_seq_cst);
  if (r && r->target && !r->target->IsStopped()) output.Send(*r->target, r->asClient);
  if (inFlight_.fetch_sub(1, std::memory_order_seq_cst) == 1 && hasRetired_.load(std::memory_order_seq_cst)) {
    std::vector<Route*> freed;
    {
      std::lock_guard<std::mutex> g(mutex_);
      Reclaim(freed);
    }
    Free(freed);
  }
  return true;
}

void LocalIPC::Close() {
  std::vector<Route*> freed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    const Route* r = route_.load(std::memory_order_relaxed);
    Publish(new Route(r ? r->target : nullptr, Client()), freed);
  }
  Free(freed);
}

bool LocalIPC::Listen(Engine&, const Client&, NodeInterpreter&, double) {
  std::lock_guard<std::mutex> g(mutex_);  // the route stays put while writers are held off
  const Route* r = route_.load(std::memory_order_relaxed);
  return !r || r->asClient->IsClosed() || (r->target && r->target->IsStopped());
}

bool DistantIPC::Send(Output& output) { return relay_->Send(output); }

}  // namespace QZ
