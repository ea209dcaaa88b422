// Picks the vertex of a pool that serves a selection request, starting each
// pool's walk where its previous selection ended so that successive
// requests spread over the pool's nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "runtime/channels/QZClient.h"

namespace QZ {

class Criterion;
class GraphNode;
class PoolResource;

// One per interpreter; compute thread only.
class IdSelector {
 public:
  // The best vertex of graph for requester, or null (the pool's start then
  // stays).  resource: the pool's resource, or null.  distantOnly while
  // this hypervisor is frozen.
  GraphNode* Select(const GraphNode& requester, const std::map<Client, GraphNode*>& graph, const std::string& pool,
                    const Criterion& criterion, const PoolResource* resource, bool distantOnly);
  // Keeps the stored starts on their vertices when the vertex at position
  // enters (+1, after the insertion) or leaves (-1, before the erasure).
  void FixIndex(std::size_t position, int delta);
  // For many insertions at once: the vertex each stored start is on, taken
  // before them, and the starts put back on those vertices after them, in
  // one walk each instead of one per insertion.  A start whose vertex went
  // meanwhile stays as it is.
  std::map<std::string, Client> Anchors(const std::map<Client, GraphNode*>& graph) const;
  void Reanchor(const std::map<Client, GraphNode*>& graph, const std::map<std::string, Client>& anchors);
  // Whether a vertex without identifier may take the criterion's one; set
  // before every selection.
  void AllowSetIdentifier(bool flag) { allowSetIdentifier_ = flag; }
  // The start of pool's next walk (0 before its first selection).
  std::uint64_t GetStart(const std::string& pool) const;

 private:
  std::map<std::string, std::uint64_t> starts_;
  bool allowSetIdentifier_ = false;
};

}  // namespace QZ
