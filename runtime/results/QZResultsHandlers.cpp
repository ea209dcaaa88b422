/*
 * Keeps the pending requests of an engine and routes answers and ends of answers to their
 * receivers by request id. Add stores a handler that holds a reference on both the peer handle and
 * the receiver; the Decrement calls, EndAtOnce, Fail, RemoveIf and Close take handlers out again.
 * Dropping a handler releases its receiver, which may run that receiver's Join and destructor, so
 * removed handlers are moved into a local that outlives the lock.
 */
#include "runtime/results/QZResultsHandlers.h"

#include <vector>

#include "foundation/QZResult.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/results/QZResults.h"

namespace QZ {

// The members are declared in this order, so atOnce_ is already set when endAtOnce_ reads it. The
// virtual calls are made here once, and later lookups use the stored answers.
ResultsHandler::ResultsHandler(NodeIdImpl& to, Results& results)
    : to_(&to),
      results_(&results),
      atOnce_(results.AnswersOnAnyThread()),
      endAtOnce_(atOnce_ || results.EndsOnAnyThread()) {
  to.AddRef();
  results.AddRef();
}

ResultsHandler::ResultsHandler(ResultsHandler&& other) noexcept
    : to_(other.to_), results_(other.results_), pending_(other.pending_), atOnce_(other.atOnce_),
      endAtOnce_(other.endAtOnce_), queued_(other.queued_) {
  // Nulling the source makes its destructor skip both releases, so the two references pass over
  // without touching the counts.
  other.to_ = nullptr;
  other.results_ = nullptr;
}

ResultsHandler::~ResultsHandler() {
  if (results_) results_->Release();
  if (to_) to_->Release();
}

bool ResultsHandler::IsEqual(const Client& client) const { return to_ && to_->IsEqual(client); }

int ResultsHandlers::Add(NodeIdImpl& to, Results& results) {
  // Made before the lock: taking the receiver's reference touches nothing of the table.
  ResultsHandler handler(to, results);
  std::lock_guard<std::mutex> g(mutex_);
  int id = nextId_;
  // Pass over ids still waiting for answers.  The walk ends: a table that
  // held every one of the 16,777,215 ids would need gigabytes.
  while (handlers_.find(id) != handlers_.end()) id = (id + 1) % kIdModulo;
  handlers_.emplace(id, std::move(handler));
  // The id after 16777214 is 16777215 % 16777215 = 0.
  nextId_ = (id + 1) % kIdModulo;
  return id;
}

void ResultsHandlers::Increment(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handlers_.find(id);
  if (it != handlers_.end()) it->second.Increment();
}

void ResultsHandlers::Decrement(int id) {
  decltype(handlers_)::node_type done;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handlers_.find(id);
    // The count starts at 1. After one Increment it is 2, so the first end leaves 1 and returns,
    // and the second reaches 0 and takes the handler out.
    if (it == handlers_.end() || it->second.Decrement() > 0) return;
    done = handlers_.extract(it);
  }
}

void ResultsHandlers::Decrement(int id, const Client& from) {
  decltype(handlers_)::node_type done;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handlers_.find(id);
    // The sender is compared before Decrement runs, so an end from another client leaves the count
    // as it was.
    if (it == handlers_.end() || !it->second.IsEqual(from) || it->second.Decrement() > 0) return;
    done = handlers_.extract(it);
  }
}

Results* ResultsHandlers::Take(int id, const Client& from) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handlers_.find(id);
  if (it == handlers_.end() || !it->second.IsEqual(from)) return nullptr;
  Results* results = it->second.GetResults();
  // The receiver's own code may drop the request while it runs (closing the
  // peer, for one): the reference keeps it alive until it returns.
  results->AddRef();
  // The caller owes one Release for this reference, as OnBinary and OnText do after the receiver
  // returns.
  return results;
}

int ResultsHandlers::OnBinary(int id, const Client& from, const Binary& body, Channel& channel) {
  Results* results = Take(id, from);
  if (!results) return S_FALSE;
  int rc = results->OnBinary(body, channel);
  results->Release();
  return rc;
}

std::unordered_map<int, ResultsHandler>::iterator ResultsHandlers::FindAtOnce(int id, const Client& from,
                                                                              bool allowed, bool end) {
  auto it = handlers_.find(id);
  // A receiver that takes nothing on any thread needs no mark, since its answers and ends go
  // through the queue anyway.
  if (it == handlers_.end() || !it->second.TakesEndOnAnyThread()) return handlers_.end();
  ResultsHandler& handler = it->second;
  const bool here = end ? handler.EndsAtOnce() : handler.AnswersAtOnce();
  if (!allowed || !here || !handler.IsEqual(from)) {
    // The mark is never cleared. Once something of this request has been queued, handling a later
    // answer or end at once could overtake it.
    handler.MarkQueued();
    return handlers_.end();
  }
  return it;
}

Results* ResultsHandlers::TakeAtOnce(int id, const Client& from, bool allowed) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = FindAtOnce(id, from, allowed, false);
  if (it == handlers_.end()) return nullptr;
  Results* results = it->second.GetResults();
  results->AddRef();
  return results;
}

bool ResultsHandlers::EndAtOnce(int id, const Client& from, bool allowed) {
  decltype(handlers_)::node_type done;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = FindAtOnce(id, from, allowed, true);
    if (it == handlers_.end()) return false;
    // True although the handler stays: this end has been counted, and queueing it as well would
    // count it twice.
    if (it->second.Decrement() > 0) return true;
    done = handlers_.extract(it);
  }
  return true;
}

int ResultsHandlers::OnText(int id, const Client& from, const StringView& text, Channel& channel) {
  Results* results = Take(id, from);
  if (!results) return S_FALSE;
  int rc = results->OnText(text, channel);
  results->Release();
  return rc;
}

template <class Match>
void ResultsHandlers::RemoveIf(const Match& match) {
  std::vector<ResultsHandler> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (match(it->second)) {
        // Recorded while the handler still holds its reference, so the failure is in place before
        // a release can lead to Join.
        it->second.GetResults()->SetFailureIfNone(E_FAIL);
        dropped.push_back(std::move(it->second));
        // erase returns the next element, which keeps the walk valid while entries are removed.
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void ResultsHandlers::ClientRemoved(const Client& client) {
  RemoveIf([&client](const ResultsHandler& h) { return h.IsEqual(client); });
}

void ResultsHandlers::Remove(const NodeIdImpl& handle) {
  RemoveIf([&handle](const ResultsHandler& h) { return h.IsEqual(handle); });
}

void ResultsHandlers::Fail(int id, int rc) {
  decltype(handlers_)::node_type failed;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    // Unlike RemoveIf and Close, this overwrites a failure recorded earlier.
    it->second.GetResults()->SetFailure(rc);
    failed = handlers_.extract(it);
  }
}

void ResultsHandlers::Close() {
  decltype(handlers_) all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The swap empties the table in one step under the lock. The failures are then set on the
    // local copy, before its destruction releases the receivers.
    all.swap(handlers_);
  }
  for (auto& entry : all) entry.second.GetResults()->SetFailureIfNone(E_FAIL);
}

Results* ResultsHandlers::Find(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : it->second.GetResults();
}

std::size_t ResultsHandlers::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return handlers_.size();
}

void ResultsHandlers::SetNextId(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  // The remainder of a negative id is negative in C++, so the modulus is added and taken again: -1
  // becomes 16777214, and 16777215 becomes 0.
  nextId_ = ((id % kIdModulo) + kIdModulo) % kIdModulo;
}

}  // namespace QZ
