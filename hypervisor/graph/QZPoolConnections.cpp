#include "hypervisor/graph/QZPoolConnections.h"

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

std::string tenantOf(const ConnectionInfos* record) { return record ? record->TenantId() : std::string(); }

}  // namespace

PoolConnections::PoolConnections() = default;
PoolConnections::~PoolConnections() = default;

void PoolConnections::NeedANodeId(const std::string& pool, const Criterion& criterion, const ConnectionInfos* record,
                                  std::shared_ptr<SelectTrace> trace) {
  PoolData entry;
  entry.criterion = criterion;
  if (record) entry.record = std::make_unique<ConnectionInfos>(*record);
  entry.trace = std::move(trace);
  entry.time = getCurrentTime();
  pending_[pool].push_back(std::move(entry));
}

bool PoolConnections::QueueCriterion(const std::string& pool, const Criterion& criterion) {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return false;
  bool wasNotQueued = false;
  for (PoolData& entry : it->second) {
    if (!Constraint::IsEqual(entry.criterion, criterion)) continue;
    wasNotQueued = !entry.queued;
    entry.dispatched = false;
    entry.queued = true;
  }
  return wasNotQueued;
}

bool PoolConnections::RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason) {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return false;
  std::shared_ptr<SelectTrace> trace;
  bool removed = false;
  for (auto e = it->second.begin(); e != it->second.end();) {
    if (Constraint::IsEqual(e->criterion, criterion)) {
      if (e->trace) trace = e->trace;
      e = it->second.erase(e);
      removed = true;
    } else {
      ++e;
    }
  }
  if (it->second.empty()) pending_.erase(it);
  if (removed && trace) trace->SelectUnresolved(reason);
  return removed;
}

void PoolConnections::CheckCriterionTimeout(GraphNode& vertex, HypervisorSettingsImpl& settings, double now) {
  for (auto p = pending_.begin(); p != pending_.end();) {
    const std::string& pool = p->first;
    for (auto e = p->second.begin(); e != p->second.end();) {
      const int timeout = Constraint::Timeout(e->criterion);
      if (!e->queued || timeout == -1 || !(now > e->time + timeout)) {
        ++e;
        continue;
      }
      vertex.SendDisconnected(pool, e->criterion);
      if (e->trace) e->trace->SelectUnresolved("timeout");
      if (settings.HasUsageFor(pool)) settings.AddUsage(pool, tenantOf(e->record.get()), "#timeout", 1);
      e = p->second.erase(e);
    }
    p = p->second.empty() ? pending_.erase(p) : std::next(p);
  }
}

void PoolConnections::Visit(const std::string& pool, const Visitor& visitor, bool all) {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return;
  for (auto e = it->second.begin(); e != it->second.end();) {
    if (!all && !e->queued) {
      ++e;
      continue;
    }
    if (visitor(e->criterion, e->record.get(), e->time, e->trace)) {
      e = it->second.erase(e);
      if (all) break;
    } else {
      ++e;
    }
  }
  if (it->second.empty()) pending_.erase(it);
}

bool PoolConnections::HasBalancer(const std::string& pool) const { return connectToAll_.count(pool) != 0; }

bool PoolConnections::ConnectToAll(const std::string& pool) { return connectToAll_.insert(pool).second; }

void PoolConnections::Dispatch(const JSON::JOStream& origin, Engine& engine, const std::string* pool) {
  for (auto& [name, entries] : pending_) {
    if (pool && name != *pool) continue;
    for (PoolData& entry : entries) {
      if (entry.dispatched) continue;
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
}

void PoolConnections::Serialize(std::vector<JSON::JOStream>& list, bool skipInternal) const {
  for (const auto& [name, entries] : pending_) {
    if (skipInternal && isInternalPool(name)) continue;
    for (const PoolData& entry : entries) {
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

std::uint32_t PoolConnections::NbPendingConnections(std::map<std::string, int>* perPool) const {
  std::uint32_t total = 0;
  for (const auto& [name, entries] : pending_) {
    if (isInternalPool(name)) continue;
    int count = 0;
    for (const PoolData& entry : entries)
      if (entry.queued) ++count;
    total += static_cast<std::uint32_t>(count);
    if (perPool) (*perPool)[name] += count;
  }
  return total;
}

void PoolConnections::AbortedSelects(HypervisorSettingsImpl& settings) {
  for (const auto& [name, entries] : pending_) {
    for (const PoolData& entry : entries) {
      if (!entry.queued) continue;
      if (entry.trace) entry.trace->SelectUnresolved("aborted");
      if (settings.HasUsageFor(name)) settings.AddUsage(name, tenantOf(entry.record.get()), "#aborted", 1);
    }
  }
}

std::shared_ptr<SelectTrace> PoolConnections::GetSelectTrace(const std::string& pool,
                                                             const Criterion& criterion) const {
  const auto it = pending_.find(pool);
  if (it == pending_.end()) return nullptr;
  for (const PoolData& entry : it->second)
    if (Constraint::IsEqual(entry.criterion, criterion)) return entry.trace;
  return nullptr;
}

}  // namespace QZ
