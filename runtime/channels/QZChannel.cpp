#include "runtime/channels/QZChannel.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInterruption.h"

namespace QZ {

ChannelImpl::ChannelImpl(const Client& client, std::uint64_t header, Engine* engine,
                         std::shared_ptr<Extensions> extensions)
    : client_(client), header_(header), engine_(engine), extensions_(std::move(extensions)) {}

ChannelImpl::~ChannelImpl() {
  // Leave the interruptions table first: the I/O thread may be about to
  // interrupt this channel through it.
  if (registered_ && engine_)
    engine_->GetInterruptionsHandler().Remove(static_cast<int>(Header::id(header_)), client_->Get());
  for (InterruptionImpl* i : chained_) i->Release();
}

void ChannelImpl::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ChannelImpl::Interrupt(int reason) {
  int expected = 0;
  reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> g(lock_);
  for (InterruptionImpl* i : chained_) i->Interrupt();
}

int ChannelImpl::Chain(InterruptionImpl& interruption) {
  std::lock_guard<std::mutex> g(lock_);
  interruption.AddRef();
  chained_.push_back(&interruption);
  if (IsInterrupted()) interruption.Interrupt();
  return S_OK;
}

Channel& Channel::operator=(const Channel& o) {
  if (impl_ != o.impl_) {
    if (o.impl_) o.impl_->AddRef();
    if (impl_) impl_->Release();
    impl_ = o.impl_;
  }
  return *this;
}

}  // namespace QZ
