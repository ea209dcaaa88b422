/*
 * Keeps the selection requests of one graph node from arrival until they are served, withdrawn,
 * timed out or ended. NeedANodeId stores a request in an idle state, QueueCriterion makes it wait
 * and puts it on its pool's offer list, and Dispatch turns offers into local "dispatch" messages
 * without ending the wait. Each entry sits in a list that keeps arrival order, with an id index
 * and the offer list pointing into it, so removal must go through Erase to keep all three and the
 * counters in step. Pools left without entries are dropped by whoever erased the last one.
 */
#include "hypervisor/graph/QZPoolConnections.h"

#include <algorithm>

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZSelectTrace.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

namespace {

// A request made without a record is accounted to the empty tenant.
std::string recordTenant(const ConnectionInfos* record) { return record ? record->TenantId() : std::string(); }

}  // namespace

PoolConnections::PoolConnections() = default;

// The shared total outlives this object and is read by others, so what this object added must be
// taken back. The counter must therefore still exist at this point.
PoolConnections::~PoolConnections() {
  if (!queuedTotal_) return;
  for (const auto& [name, pool] : pending_) *queuedTotal_ -= static_cast<std::int64_t>(pool.queued);
}

// Moves this object's share from the old counter to the new one, so it can be called with requests
// already waiting. With 3 waiting, the old total drops by 3 and the new one rises by 3; null just
// detaches.
void PoolConnections::SetQueuedTotal(std::int64_t* total) {
  std::int64_t mine = 0;
  for (const auto& [name, pool] : pending_) mine += static_cast<std::int64_t>(pool.queued);
  if (queuedTotal_) *queuedTotal_ -= mine;
  queuedTotal_ = total;
  if (queuedTotal_) *queuedTotal_ += mine;
}

// The one place where a pool's count and the shared total change together. The sum is done in
// signed arithmetic because delta may be -1 while queued is unsigned.
void PoolConnections::Count(Pool& pool, std::int64_t delta) {
  pool.queued = static_cast<std::size_t>(static_cast<std::int64_t>(pool.queued) + delta);
  if (queuedTotal_) *queuedTotal_ += delta;
}

// Sets where only on success, so callers must test the result before using it.
PoolConnections::Entry* PoolConnections::Find(const std::string& pool, int uniqueId, Pools::iterator* where) {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return nullptr;
  const auto entry = it->second.byId.find(uniqueId);
  if (entry == it->second.byId.end()) return nullptr;
  if (where) *where = it;
  return &*entry->second;
}

const PoolConnections::Entry* PoolConnections::Find(const std::string& pool, int uniqueId) const {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return nullptr;
  const auto entry = it->second.byId.find(uniqueId);
  return entry == it->second.byId.end() ? nullptr : &*entry->second;
}

// The order matters: the offer and the id are read from the entry, so the list node goes last. The
// offer iterator is valid only while dispatched is false, hence the test; Dispatch has already
// popped it otherwise.
PoolConnections::Entries::iterator PoolConnections::Erase(Pool& pool, Entries::iterator entry) {
  if (!entry->dispatched) pool.offers.erase(entry->offer);
  if (entry->queued) Count(pool, -1);
  pool.byId.erase(entry->uniqueId);
  return pool.entries.erase(entry);
}

void PoolConnections::NeedANodeId(const std::string& pool, const Criterion& criterion, const ConnectionInfos* record,
                                  std::shared_ptr<SelectTrace> trace) {
  // This may create the pool, but never leaves it empty: a new pool has no ids, so the duplicate
  // test below cannot return early.
  Pool& entries = pending_[pool];
  const int uniqueId = Constraint::UniqueId(criterion);
  if (entries.byId.count(uniqueId)) return;  // the same request again
  Entry entry;
  entry.criterion = criterion;
  // The credentials are copied, so the request keeps those of its arrival even if the requester's
  // record changes or goes.
  if (record) entry.record = std::make_unique<ConnectionInfos>(*record);
  entry.trace = std::move(trace);
  entry.time = getCurrentTime();
  entry.uniqueId = uniqueId;
  // The entry starts neither queued nor on offer, so it is not counted, serialized or dispatched
  // until QueueCriterion is called. Its time-out already runs.
  entries.entries.push_back(std::move(entry));
  entries.byId.emplace(uniqueId, std::prev(entries.entries.end()));
}

void PoolConnections::Forwarded(const std::string& pool, int uniqueId, int hypervisor) {
  Entry* entry = Find(pool, uniqueId);
  if (!entry) return;
  std::vector<int>& to = entry->forwardedTo;
  // Each hypervisor is noted once, however often the request is forwarded to it.
  if (std::find(to.begin(), to.end(), hypervisor) == to.end()) to.push_back(hypervisor);
}

bool PoolConnections::WasForwardedTo(const std::string& pool, int uniqueId, int hypervisor) const {
  const Entry* entry = Find(pool, uniqueId);
  if (!entry) return false;
  const std::vector<int>& to = entry->forwardedTo;
  return std::find(to.begin(), to.end(), hypervisor) != to.end();
}

void PoolConnections::ForgetHypervisor(int hypervisor) {
  for (auto& [name, pool] : pending_)
    for (Entry& entry : pool.entries) std::erase(entry.forwardedTo, hypervisor);
}

// Two independent steps: start waiting, and go back on offer. A request that already waits but was
// dispatched gets a new offer at the end of the list, is not counted again, and the result is
// false.
bool PoolConnections::QueueCriterion(const std::string& pool, const Criterion& criterion) {
  Pools::iterator where;
  Entry* entry = Find(pool, Constraint::UniqueId(criterion), &where);
  if (!entry) return false;
  const bool wasNotQueued = !entry->queued;
  if (wasNotQueued) {
    entry->queued = true;
    Count(where->second, 1);
  }
  // An entry still on offer keeps its place; adding it twice would leave a dangling pointer after
  // Erase, which removes a single offer.
  if (entry->dispatched) {
    entry->dispatched = false;
    where->second.offers.push_back(entry);
    entry->offer = std::prev(where->second.offers.end());
  }
  return wasNotQueued;
}

bool PoolConnections::RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason) {
  Pools::iterator where;
  const int uniqueId = Constraint::UniqueId(criterion);
  if (!Find(pool, uniqueId, &where)) return false;
  // Held by a copy, because Erase destroys the entry and its own reference to the trace.
  const std::shared_ptr<SelectTrace> trace = where->second.byId.at(uniqueId)->trace;
  Erase(where->second, where->second.byId.at(uniqueId));
  if (where->second.entries.empty()) pending_.erase(where);
  if (trace) trace->SelectUnresolved(reason);
  return true;
}

void PoolConnections::CheckCriterionTimeout(GraphNode& vertex, HypervisorSettingsImpl& settings, double now) {
  for (auto p = pending_.begin(); p != pending_.end();) {
    const std::string& pool = p->first;
    Entries& entries = p->second.entries;
    for (auto e = entries.begin(); e != entries.end();) {
      const int timeout = Constraint::Timeout(e->criterion);
      // Every request ends by its time-out, whether it waits for a node
      // here or is on its way elsewhere (forwarded, agreed on, scaled out).
      if (timeout == -1 || !(now > e->time + timeout)) {
        // A time-out of -1 never expires, and the limit itself is still in time: a request made at
        // 100 with time-out 5 survives at 105 and ends at 105.1.
        ++e;
        continue;
      }
      // Everything that needs the entry's criterion, trace or record comes before Erase, which
      // frees them.
      vertex.SendDisconnected(pool, e->criterion);
      if (e->trace) e->trace->SelectUnresolved("timeout");
      if (settings.HasUsageFor(pool)) settings.AddUsage(pool, recordTenant(e->record.get()), "#timeout", 1);
      e = Erase(p->second, e);
    }
    p = entries.empty() ? pending_.erase(p) : std::next(p);
  }
}

// All notices go out first, then all entries are erased one by one through Erase, so that the
// shared total comes down as well.
void PoolConnections::EndAll(GraphNode& vertex, const char* reason) {
  for (auto& [pool, entries] : pending_) {
    for (Entry& entry : entries.entries) {
      vertex.SendDisconnected(pool, entry.criterion);
      if (entry.trace) entry.trace->SelectUnresolved(reason);
    }
  }
  for (auto p = pending_.begin(); p != pending_.end(); p = pending_.erase(p))
    for (auto e = p->second.entries.begin(); e != p->second.entries.end();) e = Erase(p->second, e);
}

// The visitor must not remove entries of this pool itself, as the loop holds an iterator into it;
// it asks for removal by returning true. Without all, the walk goes on after a removal, so several
// requests can be served in one call.
void PoolConnections::Visit(const std::string& pool, const Visitor& visitor, bool all) {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return;
  Entries& entries = it->second.entries;
  for (auto e = entries.begin(); e != entries.end();) {
    if (!all && !e->queued) {
      ++e;
      continue;
    }
    if (visitor(e->criterion, e->record.get(), e->time, e->trace)) {
      e = Erase(it->second, e);
      if (all) break;
    } else {
      ++e;
    }
  }
  if (entries.empty()) pending_.erase(it);
}

void PoolConnections::VisitRequest(const std::string& pool, int uniqueId, const Visitor& visitor) {
  Pools::iterator where;
  if (!Find(pool, uniqueId, &where)) return;
  const Entries::iterator e = where->second.byId.at(uniqueId);
  if (!visitor(e->criterion, e->record.get(), e->time, e->trace)) return;
  Erase(where->second, e);
  if (where->second.entries.empty()) pending_.erase(where);
}

bool PoolConnections::HasBalancer(const std::string& pool) const { return connectToAll_.count(pool) != 0; }

// True only the first time a pool is added.
bool PoolConnections::ConnectToAll(const std::string& pool) { return connectToAll_.insert(pool).second; }

bool PoolConnections::Dispatch(const JSON::JOStream& origin, Engine& engine, const std::string* pool,
                               std::size_t& budget) {
  for (auto& [name, entries] : pending_) {
    if (pool && name != *pool) continue;
    while (!entries.offers.empty()) {
      // Tested only while an offer is left, so true really means work remains: 3 offers with a
      // budget of 2 push two messages and return true, while 2 offers with the same budget return
      // false.
      if (budget == 0) return true;
      --budget;
      Entry& entry = *entries.offers.front();
      entries.offers.pop_front();
      // Set together with the pop, since Erase relies on it to know that the offer is gone. The
      // entry stays queued, so it still counts as waiting.
      entry.dispatched = true;
      JSON::JOStream message;
      Constraint::Serialize(entry.criterion, message);
      message.Add("_", "dispatch");
      message.Add("origin", origin);
      message.Add("pool", StringView(name));
      const std::string& identifier = Constraint::Identifier(entry.criterion);
      if (!identifier.empty()) message.Add("identifier", StringView(identifier));
      if (entry.record) message.Add("onBehalf", entry.record->OnBehalfStream());
      engine.PushInput(message.ToMessage());
    }
  }
  return false;
}

void PoolConnections::Serialize(std::vector<JSON::JOStream>& list, bool skipInternal) const {
  for (const auto& [name, pool] : pending_) {
    if (skipInternal && isInternalPool(name)) continue;
    for (const Entry& entry : pool.entries) {
      if (!entry.queued) continue;
      JSON::JOStream out;
      Constraint::Serialize(entry.criterion, out);
      out.Add("pool", StringView(name));
      out.Add("time", entry.time);
      if (entry.record && !entry.record->CASUser().empty()) out.Add("casuser", StringView(entry.record->CASUser()));
      if (entry.record && !entry.record->Host().empty()) out.Add("host", StringView(entry.record->Host()));
      list.push_back(std::move(out));
    }
  }
}

// Leaves internal pools out, so the result can be lower than this object's share of the queued
// total. A user pool whose requests are all idle still gets a perPool key, with 0 added.
std::uint32_t PoolConnections::NbPendingConnections(std::map<std::string, int>* perPool) const {
  std::uint32_t total = 0;
  for (const auto& [name, pool] : pending_) {
    if (isInternalPool(name)) continue;
    total += static_cast<std::uint32_t>(pool.queued);
    if (perPool) (*perPool)[name] += static_cast<int>(pool.queued);
  }
  return total;
}

// Idle entries are passed over. As nothing is erased, a second call would report the same requests
// again.
void PoolConnections::AbortedSelects(HypervisorSettingsImpl& settings) {
  for (const auto& [name, pool] : pending_) {
    for (const Entry& entry : pool.entries) {
      if (!entry.queued) continue;
      if (entry.trace) entry.trace->SelectUnresolved("aborted");
      if (settings.HasUsageFor(name)) settings.AddUsage(name, recordTenant(entry.record.get()), "#aborted", 1);
    }
  }
}

std::shared_ptr<SelectTrace> PoolConnections::GetSelectTrace(const std::string& pool,
                                                             const Criterion& criterion) const {
  const Entry* entry = Find(pool, Constraint::UniqueId(criterion));
  return entry ? entry->trace : nullptr;
}

}  // namespace QZ
