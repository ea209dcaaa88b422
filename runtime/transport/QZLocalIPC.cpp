#include "runtime/transport/QZLocalIPC.h"

#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {

LocalIPC::~LocalIPC() {
  Engine* target;
  {
    std::lock_guard<std::mutex> g(mutex_);
    target = target_;
    target_ = nullptr;
  }
  if (target) target->Release();
}

void LocalIPC::SetFrom(Engine* target, const Client& asClient) {
  Engine* old;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (target) target->AddRef();
    old = target_;
    target_ = target;
    asClient_ = asClient;
  }
  if (old) old->Release();
}

bool LocalIPC::Send(Output& output) {
  // Delivered after the mutex is released, so the target's input path (and
  // its immediate handling, which may look at clients) never runs under this
  // transport's lock while the I/O loop holds the clients' lock to call
  // Listen.  The target stays alive: this transport holds a reference until
  // it is destroyed (or re-targeted, hence the reference taken here).
  // Outputs of one queue are written one at a time, so they keep their order.
  Engine* target;
  Client as;
  {
    std::lock_guard<std::mutex> g(mutex_);
    target = target_;
    if (!target) return true;
    target->AddRef();
    as = asClient_;
  }
  if (!target->IsStopped()) output.Send(*target, as);
  target->Release();
  return true;
}

void LocalIPC::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  asClient_ = Client();
}

bool LocalIPC::Listen(Engine&, const Client&, NodeInterpreter&, double) {
  std::lock_guard<std::mutex> g(mutex_);
  return asClient_->IsClosed() || (target_ && target_->IsStopped());
}

bool DistantIPC::Send(Output& output) { return relay_->Send(output); }

}  // namespace QZ
