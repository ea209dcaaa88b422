// The hypervisors a forwarded selection request has visited, with how often
// each handled it, and those it must not be sent to again; it travels with
// the request so that forwarding ends.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/ids/QZHypervisorIdentifier.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// A plain value; compute thread.
class VisitedHypervisors {
 public:
  static constexpr std::uint32_t kExcluded = 0xFFFFFFFFu;

  VisitedHypervisors() = default;
  // The entries of message's "visited" (none without it).
  explicit VisitedHypervisors(const JSON::JIStream& message);

  // One more visit; an excluded entry stays excluded.
  void IncrementCount(const HypervisorIdentifier& id);
  // One visit less (not below 0; a missing entry is created at 0); an
  // excluded entry stays excluded.
  void DecrementCount(const HypervisorIdentifier& id);
  // exclude: the hypervisor is excluded; otherwise an excluded entry comes
  // back with count 0 and any other is left alone.
  void SetExclude(const HypervisorIdentifier& id, bool exclude);
  bool IsExcluded(const HypervisorIdentifier& id) const;
  // The hypervisor already handled the request twice (and is not excluded).
  bool HasReachedMaxVisitedCount(const HypervisorIdentifier& id) const;
  // The count of id (0 when absent).
  std::uint32_t GetCount(const HypervisorIdentifier& id) const;
  // Writes "visited", every entry in identifier order.
  void Serialize(JSON::JOStream& out) const;

 private:
  std::map<HypervisorIdentifier, std::uint32_t> counts_;
};

}  // namespace QZ
