/*
 * Chooses a vertex by walking the whole graph in key order while a Constraint judges each entry.
 * The first Check filters one vertex against the criterion; the second adds pool and
 * compatibility, keeps the best vertex so far and returns true when the walk can stop. A pool's
 * start is a position counted over the whole graph, not over the pool's own vertices, so it has to
 * follow insertions and removals: FixIndex does this for a single change, Anchors before and
 * Reanchor after for many.
 */
#include "hypervisor/selection/QZIdSelector.h"

#include <vector>

#include "hypervisor/graph/QZGraphNode.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

namespace {

constexpr int kPolicyNotMine = 2, kPolicyOnlyMine = 1, kPolicyPreferMine = 3, kPolicyIdentifier = 5,
              kPolicyMyself = 6;

}  // namespace

// ---- The criterion's checks on graph nodes ----

bool Constraint::Check(const Criterion& criterion, const GraphNode& vertex, const int* uniqueId, bool distantOnly,
                       bool allowSetIdentifier) {
  if (!vertex.MayBeChosen()) return false;
  if (distantOnly && !vertex.IsDistant()) return false;
  // A request for one exact vertex skips policy, availability, memory, identifier and command
  // line; only the two tests above apply.
  if (uniqueId) return UniqueId(criterion) == *uniqueId;
  const int policy = Policy(criterion);
  // Decided before availability, so under this policy an unavailable requester still passes.
  if (policy == kPolicyMyself) return true;
  if (!vertex.IsAvailable()) return false;
  // Added in 64 bits, so that two large 32-bit amounts do not wrap round to 0.
  const bool asksMemory =
      static_cast<std::uint64_t>(EstimatedMemoryInMB(criterion)) + EstimatedGPUMemoryInMB(criterion) != 0;
  if (asksMemory && (vertex.IsEstimatedMemoryOverride() || vertex.HasBeenSelected())) return false;

  const std::string& identifier = Identifier(criterion);
  if (!identifier.empty() && allowSetIdentifier) {
    if (vertex.GetIdentifier() != identifier && !vertex.CanSetIdentifier()) return false;
  } else if (vertex.GetIdentifier() != identifier) {
    // Here the match is exact: a criterion without identifier accepts only vertices that have
    // none.
    return false;
  }

  const std::string& cmdLine = CmdLine(criterion);
  // A differing command line is tolerated only when the criterion names none and the vertex
  // carries an identifier.
  if (vertex.GetCmdLine() != cmdLine && (!cmdLine.empty() || vertex.GetIdentifier().empty())) return false;

  if (policy == kPolicyNotMine) return vertex.IsDistant();
  if (policy == kPolicyOnlyMine) return !vertex.IsDistant();
  return true;
}

bool Constraint::Check(GraphNode& candidate, const GraphNode& requester, const std::string& pool,
                       std::size_t position, std::size_t start, bool withResource, bool distantOnly,
                       bool allowSetIdentifier) {
  if (candidate.GetPoolName() != pool) return false;
  if (!candidate.IsCompatible(requester)) return false;
  const Criterion& criterion = GetCriterion();
  if (!Check(criterion, candidate, nullptr, distantOnly, allowSetIdentifier)) return false;

  const int policy = Policy(criterion);
  const std::string& identifier = Identifier(criterion);
  if (policy == kPolicyIdentifier) {
    // The first fitting vertex is held as a fallback until one that already carries the identifier
    // replaces it; after that nothing does.
    if (best_ && best_->GetIdentifier() == identifier) return false;
    if (best_ && candidate.GetIdentifier() != identifier) return false;
    Keep(&candidate, position);
    return position >= start && candidate.GetIdentifier() == identifier;
  }
  if (policy == kPolicyMyself) {
    if (&candidate != &requester) return false;
    best_ = &candidate;
    return true;
  }

  // Local vertices first (with a resource, or when this hypervisor is
  // preferred), then tagged ones, then the first at or after the start.
  const bool preferLocal = withResource || policy == kPolicyPreferMine;
  if (best_) {
    const bool replaceAtOnce = (preferLocal && best_->IsDistant() && !candidate.IsDistant()) ||
                               (!best_->IsTagged() && candidate.IsTagged());
    if (!replaceAtOnce) {
      if (preferLocal && best_->IsDistant() != candidate.IsDistant()) return false;
      // Among equals the first vertex at or after start wins; an earlier one serves only when none
      // follows. With start 2 and equal untagged vertices at 0 to 3, 0 is kept, 1 is refused, 2
      // replaces 0, and 3 is refused because index_ has reached start.
      if (position < start || best_->IsTagged() != candidate.IsTagged() || index_ >= start) return false;
    }
  }
  Keep(&candidate, position);
  return position >= start && candidate.IsTagged() && (!preferLocal || !candidate.IsDistant());
}

// ---- The selector ----

GraphNode* IdSelector::Select(const GraphNode& requester, const std::map<Client, GraphNode*>& graph,
                              const std::string& pool, const Criterion& criterion, const PoolResource* resource,
                              bool distantOnly) {
  std::uint64_t& start = starts_[pool];
  Constraint state(criterion);
  std::size_t position = 0;
  for (const auto& entry : graph) {
    if (state.Check(*entry.second, requester, pool, position, static_cast<std::size_t>(start), resource != nullptr,
                    distantOnly, allowSetIdentifier_))
      break;
    ++position;
  }
  std::size_t next = static_cast<std::size_t>(start);
  GraphNode* chosen = state.Select(next);
  start = next;
  return chosen;
}

void IdSelector::FixIndex(std::size_t position, int delta) {
  // A start above position is at least 1, so a delta of -1 cannot take it below 0. Removing
  // position 2 turns a start of 5 into 4.
  for (auto& entry : starts_)
    if (entry.second > position) entry.second = static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.second) + delta);
}

std::map<std::string, Client> IdSelector::Anchors(const std::map<Client, GraphNode*>& graph) const {
  std::map<std::string, Client> anchors;
  if (starts_.empty()) return anchors;
  std::vector<const Client*> byPosition;
  byPosition.reserve(graph.size());
  for (const auto& entry : graph) byPosition.push_back(&entry.first);
  // A start past the last vertex gets no anchor, so Reanchor leaves it alone.
  for (const auto& [pool, start] : starts_)
    if (start < byPosition.size()) anchors.emplace(pool, *byPosition[static_cast<std::size_t>(start)]);
  return anchors;
}

void IdSelector::Reanchor(const std::map<Client, GraphNode*>& graph, const std::map<std::string, Client>& anchors) {
  if (anchors.empty()) return;
  std::map<Client, std::uint64_t> positions;
  for (const auto& [pool, client] : anchors) positions.emplace(client, 0);
  std::uint64_t position = 0;
  std::size_t found = 0;
  for (const auto& entry : graph) {
    const auto it = positions.find(entry.first);
    if (it != positions.end()) {
      it->second = position;
      ++found;
    }
    ++position;
  }
  if (found == 0) return;
  for (const auto& [pool, client] : anchors) {
    // For a vertex that is gone, positions still holds 0, which would send its pool back to the
    // front.
    if (!graph.count(client)) continue;
    starts_[pool] = positions[client];
  }
}

std::uint64_t IdSelector::GetStart(const std::string& pool) const {
  const auto it = starts_.find(pool);
  return it == starts_.end() ? 0 : it->second;
}

}  // namespace QZ
