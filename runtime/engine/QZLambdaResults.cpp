#include "runtime/engine/QZLambdaResults.h"

#include "foundation/QZResult.h"

namespace QZ {

LambdaResults::LambdaResults(Engine* engine, Callback callback) : Results(engine), callback_(std::move(callback)) {}

LambdaResults::LambdaResults(Engine* engine, Callback callback, std::shared_ptr<SignalerData> signal)
    : Results(engine), callback_(std::move(callback)), signal_(std::move(signal)) {}

LambdaResults::~LambdaResults() {
  // The signal first, then the callback (which may own what the caller waits with).
  signal_.reset();
  callback_ = nullptr;
}

int LambdaResults::OnBinary(const Binary& body, Channel& channel) {
  if (!callback_) return E_INVALIDARG;
  return callback_(Message(body), channel);
}

int LambdaResults::OnText(const StringView& text, Channel& channel) {
  if (!callback_) return E_INVALIDARG;
  return callback_(Message(text), channel);
}

int LambdaResults::Join() {
  // A request that failed (its selection never resolved) wakes the caller
  // with the failure instead of 0.
  if (signal_) signal_->Signal(getImpl(*this)->GetFailure());
  return 0;
}

}  // namespace QZ
