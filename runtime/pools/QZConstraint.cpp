/*
 * Rewrites selection policies for forwarded requests and converts criteria to and from JSON. The
 * unique id travels with the other keys, so a criterion read back still compares equal to the one
 * that was sent.
 */
#include "runtime/pools/QZConstraint.h"

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

// Call it once per hop, because the change is made in place and is not repeatable: policy 1
// becomes 2, and a second call would turn that 2 into 3, losing the restriction.
int Constraint::UpdatePolicy(Criterion& c) {
  int policy = Policy(c);
  switch (policy) {
    case CriterionImpl::kNoPreference:
    case CriterionImpl::kNotMyHypervisor:
      policy = CriterionImpl::kPreferMyHypervisor;
      break;
    case CriterionImpl::kOnlyMyHypervisor:
      policy = CriterionImpl::kNotMyHypervisor;
      break;
    default:
      return policy;
  }
  c.MutableImpl().SetPolicy(policy);
  return policy;
}

Criterion Constraint::Myself() {
  return Criterion(std::make_unique<CriterionImpl>(CriterionImpl::kMyself, std::string()));
}

void Constraint::Serialize(const Criterion& c, JSON::JOStream& out) {
  const CriterionImpl& impl = c.Impl();
  out.Add("uniqueId", impl.UniqueId());
  out.Add("policy", impl.Policy());
  if (!impl.Identifier().empty()) out.Add("name", StringView(impl.Identifier()));
  if (!impl.CmdLine().empty()) out.Add("cmdLine", StringView(impl.CmdLine()));
  // Written even when it is -1, since leaving it out would lose the difference between -1 and 0.
  // The optional keys around it are left out when empty, false or 0.
  out.Add("timeout", impl.Timeout());
  if (impl.NoQueuing()) out.Add("noQueuing", true);
  if (impl.NoProcess()) out.Add("noProcess", true);
  if (impl.EstimatedMemoryInMB() != 0) out.Add("estimatedMemoryInMB", impl.EstimatedMemoryInMB());
  if (impl.EstimatedGPUMemoryInMB() != 0) out.Add("estimatedGPUMemoryInMB", impl.EstimatedGPUMemoryInMB());
}

Criterion Constraint::UnSerialize(const JSON::JIStream& in) {
  // This constructor takes the id as given instead of drawing a new one.
  return Criterion(std::make_unique<CriterionImpl>(
      in.ReadInteger("uniqueId"), in.ReadInteger("policy"), in.ReadStringView("name").ToString(),
      in.ReadStringView("cmdLine").ToString(), in.ReadInteger("timeout"), in.ReadBoolean("noQueuing"),
      in.ReadBoolean("noProcess"), in.ReadUnsigned("estimatedMemoryInMB"), in.ReadUnsigned("estimatedGPUMemoryInMB")));
}

}  // namespace QZ
