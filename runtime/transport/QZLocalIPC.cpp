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
  std::lock_guard<std::mutex> g(mutex_);
  if (target_ && !target_->IsStopped()) output.Send(*target_, asClient_);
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
