#include "runtime/engine/QZLambdaResults.h"

#include "foundation/QZResult.h"

namespace QZ {

LambdaResults::LambdaResults(Engine* engine, Callback callback) : Results(engine), callback_(std::move(callback)) {}

LambdaResults::LambdaResults(Engine* engine, Callback callback, std::shared_ptr<SignalerData> signal)
    : Results(engine), callback_(std::move(callback)), signal_(std::move(signal)) {}

LambdaResults::~LambdaResults() {
  // Destroyed without a join (its engine had stopped, or closed with the
  // request pending): the waiting caller is released all the same.
  if (signal_ && !joined_) signal_->Signal(GetFailure());
  // The signal first, then the callback (which may own what the caller waits with).
  signal_.reset();
  callback_ = nullptr;
}

int LambdaResults::Deliver(const Message& answer, Channel& channel) {
  if (!callback_) return E_INVALIDARG;
  if (!signal_) return callback_(answer, channel);
  // A caller that stopped waiting may have left: its callback no longer runs.
  return signal_->DeliverUnlessAbandoned([&] { return callback_(answer, channel); });
}

int LambdaResults::OnBinary(const Binary& body, Channel& channel) { return Deliver(Message(body), channel); }

int LambdaResults::OnText(const StringView& text, Channel& channel) { return Deliver(Message(text), channel); }

int LambdaResults::Join() {
  // A request that failed (its selection never resolved, its peer went
  // away) wakes the caller with the failure instead of 0.
  if (signal_ && !joined_) signal_->Signal(GetFailure());
  joined_ = true;
  return 0;
}

}  // namespace QZ
