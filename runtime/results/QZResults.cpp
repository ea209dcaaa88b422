#include "runtime/results/QZResults.h"

#include <memory>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZFrame.h"

namespace QZ {

ResultsImpl::ResultsImpl(Engine* engine) : engine_(engine) {
  if (engine_) engine_->AddRef();
}

ResultsImpl::~ResultsImpl() {
  if (engine_) engine_->Release();
}

bool ResultsImpl::Release(Results& owner) {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // Nobody holds the receiver any more, so nobody can raise the count
  // between here and the join input below.
  if (!sent_.load()) return true;
  if (!engine_ || engine_->IsStopped()) return true;
  refs_.store(1);
  sent_.store(false);
  if (engine_->PushResultsJoin(&owner)) return false;
  // The input queue closed in between: the join would never run.
  refs_.store(0);
  return true;
}

int ResultsImpl::SendRequest(const Client& to, const Binary& message, Results& owner, int& requestId,
                             const SendOptions& options) {
  if (!engine_ || engine_->IsStopped() || to->IsClosed()) return E_FAIL;
  ResultsHandlers& handlers = engine_->GetResultsHandlers();
  const int id = handlers.Add(to, owner);
  std::shared_ptr<Extensions> extensions;
  if (options.traceContext) {
    extensions = std::make_shared<Extensions>();
    extensions->flags = 1;
    extensions->traceContext = options.traceContext;
  }
  engine_->PushOutput(to, toHeader(isBinary(message), id, 3), message, std::move(extensions));
  requestId = id;
  sent_.store(true);
  return S_OK;
}

int ResultsImpl::EmitBinary(const Binary& key, const Binary& message, Results& owner, const EmitOptions& options) {
  if (!engine_ || engine_->IsStopped()) return E_FAIL;
  const int rc = engine_->GetSubscribers().Emit(*engine_, key, message, owner, options);
  if (rc == S_OK) sent_.store(true);
  return rc;
}

Results::Results(Engine* engine) : impl_(new ResultsImpl(engine)) {}

Results::~Results() { delete impl_; }

int Results::OnBinary(const Binary&, Channel&) { return E_NOTIMPL; }
int Results::OnText(const StringView&, Channel&) { return E_NOTIMPL; }
int Results::Join() { return E_NOTIMPL; }

void Results::Release() {
  if (impl_->Release(*this)) delete this;
}

}  // namespace QZ
