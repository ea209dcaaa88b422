/*
 * Writes the operator's last start or stop and one scaling operation of the service as JSON. Only
 * the former is read back, and an incomplete object gives the invalid default.
 */
#include "hypervisor/elastic/QZScalabilityOperation.h"

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

void ScalabilityOperation::Serialize(JSON::JOStream& writer) const {
  writer.Add("time", time);
  writer.Add("action", static_cast<std::int32_t>(action));
}

ScalabilityOperation ScalabilityOperation::UnSerialize(const JSON::JIStream& object) {
  ScalabilityOperation operation;
  const std::int32_t action = object.ReadInt32("action");
  // Tested before a field is set: a refused object keeps time at -1, which IsRunning counts as
  // running.
  if (!object.Exist("time") || (action != 0 && action != 1)) return operation;
  operation.time = object.ReadDouble("time");
  operation.action = static_cast<ScalabilityOperationAction>(action);
  return operation;
}

void HistoryScalability::Serialize(JSON::JOStream& writer) const {
  writer.Add("requestTime", requestTime);
  writer.Add("diff", diff);
  writer.Add("vmInstanceId", vmInstanceId.c_str());
  writer.Add("responseTime", responseTime);
  if (result == ResultScalability::succeeded) writer.Add("result", "Succeeded at ");
  if (result == ResultScalability::failed) writer.Add("result", "Failed at ");
  writer.Add("message", message.c_str());
}

}  // namespace QZ
