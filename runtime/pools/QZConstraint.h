// Readers, comparisons and the JSON form of selection criteria, and the small
// state a hypervisor fills while it looks for the best graph node for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/pools/QZCriterion.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class GraphNode;

// The selection state belongs to the hypervisor thread that runs the selection.
class Constraint {
 public:
  static int UniqueId(const Criterion& c) { return c.Impl().UniqueId(); }
  static int Policy(const Criterion& c) { return c.Impl().Policy(); }
  static const std::string& Identifier(const Criterion& c) { return c.Impl().Identifier(); }
  static const std::string& CmdLine(const Criterion& c) { return c.Impl().CmdLine(); }
  static int Timeout(const Criterion& c) { return c.Impl().Timeout(); }
  static unsigned EstimatedMemoryInMB(const Criterion& c) { return c.Impl().EstimatedMemoryInMB(); }
  static unsigned EstimatedGPUMemoryInMB(const Criterion& c) { return c.Impl().EstimatedGPUMemoryInMB(); }
  static bool CanQueue(const Criterion& c) { return !c.Impl().NoQueuing(); }
  static bool CanCreateProcess(const Criterion& c) { return !c.Impl().NoProcess(); }

  // Same selection: the unique ids are equal.
  static bool IsEqual(const Criterion& a, const Criterion& b) { return UniqueId(a) == UniqueId(b); }
  // Policy 5 with nothing to look for.
  static bool IsEmptyIdentifier(const Criterion& c) {
    return Policy(c) == CriterionImpl::kIdentifier && Identifier(c).empty();
  }
  // Restates the policy from the point of view of a hypervisor that received
  // the request from another one: 0 -> 3, 1 -> 2, 2 -> 3, others unchanged.
  // Gives the new policy.
  static int UpdatePolicy(Criterion& c);

  // Order of a node's table of pending selections: by unique id.
  struct Comparator {
    bool operator()(const Criterion& a, const Criterion& b) const { return UniqueId(a) < UniqueId(b); }
  };

  // A new criterion selecting the requesting node itself (policy 6).
  static Criterion Myself();

  // Adds the criterion's keys to an object the caller is building.
  static void Serialize(const Criterion& c, JSON::JOStream& out);
  // A criterion from those keys (unique id and time-out as read).
  static Criterion UnSerialize(const JSON::JIStream& in);

  explicit Constraint(const Criterion& criterion) : criterion_(&criterion) {}

  // The checks below judge the hypervisor's graph nodes; the hypervisor,
  // which owns them, defines them (no layer below calls them).
  //
  // Whether vertex meets criterion.  uniqueId (when given) replaces every
  // other test by a comparison with the criterion's unique id.
  static bool Check(const Criterion& criterion, const GraphNode& vertex, const int* uniqueId, bool distantOnly,
                    bool allowSetIdentifier);
  // One step of a walk over the graph: candidate, at position, for
  // requester.  Remembers the candidate when it is the best so far; true
  // stops the walk.
  bool Check(GraphNode& candidate, const GraphNode& requester, const std::string& pool, std::size_t position,
             std::size_t start, bool withResource, bool distantOnly, bool allowSetIdentifier);

  const Criterion& GetCriterion() const { return *criterion_; }
  // Makes `node` (at `index` in the candidates) the best found so far; the
  // hypervisor's check calls it for each acceptable, preferable candidate.
  void Keep(GraphNode* node, std::size_t index) {
    best_ = node;
    index_ = index;
  }
  // The best node, or null when none was kept (index then unchanged);
  // otherwise sets index to the kept index plus one.
  GraphNode* Select(std::size_t& index) const {
    if (best_ != nullptr) index = static_cast<std::size_t>(index_ + 1);
    return best_;
  }

 private:
  const Criterion* criterion_;  // not owned
  GraphNode* best_ = nullptr;
  std::uint64_t index_ = 0;
};

}  // namespace QZ
