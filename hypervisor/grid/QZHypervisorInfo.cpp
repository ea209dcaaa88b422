/*
 * Turns a hypervisor's identity and deployment facts into JSON and back, works out its GPU memory
 * share and sends it messages. Node count, load, probes and monitoring users are not in that JSON
 * form, so an entry read back has their defaults.
 */
#include "hypervisor/grid/QZHypervisorInfo.h"

#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZMultiplexer.h"

namespace QZ {

void HypervisorInfo::Serialize(JSON::JOStream& message) const {
  identifier.Serialize(message);
  message.Add("group", group.c_str());
  message.Add("vmInstanceId", vmInstanceId.c_str());
  message.Add("vmInstanceNumber", vmInstanceNumber);
  message.Add("simulController", simulController);
}

HypervisorInfo HypervisorInfo::UnSerialize(const JSON::JIStream& message) {
  HypervisorInfo entry;
  entry.identifier = HypervisorIdentifier(message);
  entry.group = message.ReadStringView("group").ToString();
  entry.vmInstanceId = message.ReadStringView("vmInstanceId").ToString();
  // An absent number stays -1, the same as in a default entry, and so differs from an explicit 0.
  entry.vmInstanceNumber = message.Exist("vmInstanceNumber") ? message.ReadInteger("vmInstanceNumber") : -1;
  entry.simulController = message.ReadBoolean("simulController");
  return entry;
}

double HypervisorInfo::GetGpuPercent(int extraMB) const {
  if (extraMB < 1) return 0.0;
  const JSON::JIStream gpu = probes.ReadObject("gpu");
  // Widened before the addition, so a large estimate plus extraMB cannot overflow an int. With
  // 6000 used, 2000 more and a total of 16000, the result is 50.
  const long long used = static_cast<long long>(gpu.ReadInteger("estimatedMemory")) + extraMB;
  const long long total = gpu.ReadInteger("totalMemory");
  if (total <= 0 || used >= total) return 100.0;  // no GPU memory to give
  return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

void HypervisorInfo::SendText(const HypervisorInfo& entry, Multiplexer& multiplexer, Engine& engine,
                              JSON::JOStream& message) {
  if (!entry.client->IsValid() || !entry.responding) return;
  // Written into the caller's own message, which stays unchanged when the entry is skipped above.
  message.Add("distantId", entry.index);
  multiplexer.SendText(NodeId(engine, entry.client), message.ToMessage(), SendOptions());
}

}  // namespace QZ
