/*
 * Holds what remains known of a requester once its edge to a graph node is gone, enough to close
 * its usage session and to list it. The strings are copied out of the connection record at
 * construction, so the value does not depend on that record later.
 */
#include "hypervisor/graph/QZDisconnectedNode.h"

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/node/QZConnectionInfos.h"

namespace QZ {

DisconnectedNode::DisconnectedNode(const NodeUid& uid, const std::string& pool, const ConnectionInfos* record,
                                   const std::string& hypervisorIdentifier, std::uint32_t start, int count,
                                   const EstimatedMemory& estimatedMemory, bool java, bool web)
    : pool_(pool),
      casUser_(record ? record->CASUser() : std::string()),
      host_(record ? record->Host() : std::string()),
      hypervisorIdentifier_(hypervisorIdentifier),
      start_(start),
      count_(count),
      estimatedMemory_(estimatedMemory),
      uid_(uid),
      java_(java),
      web_(web) {}

void DisconnectedNode::DelSession(HypervisorSettingsImpl& settings, const std::string& pool) const {
  if (!settings.HasUsageFor(pool)) return;
  // No record is kept, so the tenant is derived from the host; with a start of 1000 and a clock of
  // 1012.5 the session lasts 12.5.
  settings.DelSession(pool, ConnectionInfos::TenantId(StringView(host_)),
                      getCurrentTime() - static_cast<double>(start_));
}

void DisconnectedNode::Serialize(JSON::JOStream& out) const {
  out.Add("uuid", uid_.GetStringView());
  out.Add("pool", StringView(pool_));
  // An empty user or host and false flags are left out, so a missing key means empty or false.
  if (!casUser_.empty()) out.Add("casuser", StringView(casUser_));
  if (!host_.empty()) out.Add("host", StringView(host_));
  out.Add("start", start_);
  if (java_) out.Add("java", true);
  if (web_) out.Add("web", true);
  out.Add("disconnected", true);
}

}  // namespace QZ
