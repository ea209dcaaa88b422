/*
 * Sends requests on behalf of an answer receiver and decides when that receiver runs its Join and
 * is destroyed. Each successful send sets sent_, and the last Release looks at it: unset means
 * destroy now, set means Join first, either on the spot or through the engine's input queue. A
 * queued join comes back through runQueuedJoin, whose own Release ends the cycle.
 */
#include "runtime/results/QZResults.h"

#include <cstring>
#include <memory>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"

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
  // A stopped engine runs no more joins, so the receiver is destroyed without one.
  if (!engine_ || engine_->IsStopped()) return true;
  if (owner.AnswersOnAnyThread() || owner.EndsOnAnyThread()) {
    // Nothing to wait for on the compute thread: the join runs here.
    sent_.store(false);
    owner.Join();
    return true;
  }
  // The single reference belongs to the queued join, and both fields must be set before the push
  // because the compute thread may run the join at once. With sent_ cleared, the Release after
  // Join takes the count from 1 to 0 and destroys the receiver; if Join sent something more, that
  // goes through another join first.
  refs_.store(1);
  sent_.store(false);
  if (engine_->PushResultsJoin(&owner)) return false;
  // The input queue closed in between: the join would never run.
  refs_.store(0);
  return true;
}

int ResultsImpl::SendBinary(const NodeId& to, const Binary& message, Results& owner, int& requestId,
                            const SendOptions& options) {
  if (!engine_) return E_FAIL;
  const int rc = engine_->Send(*getImpl(to), message, owner, requestId, options);
  if (rc >= 0) sent_.store(true);
  return rc;
}

int ResultsImpl::SendRequest(const Client& to, const Binary& message, Results& owner, int& requestId,
                             const SendOptions& options) {
  if (!engine_) return E_FAIL;
  return SendBinary(NodeId(*engine_, to), message, owner, requestId, options);
}

int ResultsImpl::EmitBinary(const Binary& key, const Binary& message, Results& owner, const EmitOptions& options) {
  if (!engine_ || engine_->IsStopped()) return E_FAIL;
  const int rc = engine_->GetSubscribers().Emit(*engine_, key, message, owner, options);
  if (rc == S_OK) sent_.store(true);
  return rc;
}

Results::Results(Node& node) : Results(*getImpl(node)) {}

Results::Results(NodeImpl& node) : impl_(node.CreateResults()) {}

Results::Results(Engine* engine) : impl_(new ResultsImpl(engine)) {}

Results::Results(ResultsImpl* impl) : impl_(impl) {}

// Pure virtual in the class, yet it needs this body because every derived destructor calls it.
Results::~Results() { delete impl_; }

int Results::OnBinary(const Binary&, Channel&) { return E_NOTIMPL; }
int Results::OnText(const StringView&, Channel&) { return E_NOTIMPL; }
int Results::Join() { return E_NOTIMPL; }

void Results::Release() {
  if (impl_->Release(*this)) delete this;
}

void runQueuedJoin(const Binary& body) {
  if (body.GetSize() != sizeof(Results*)) return;
  Results* results;
  // The body carries the pointer's raw bytes; copying them out avoids relying on their alignment.
  std::memcpy(&results, body.GetData(), sizeof results);
  results->Join();
  results->Release();
}

}  // namespace QZ
