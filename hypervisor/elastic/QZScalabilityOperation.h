// The values the elastic-scalability client keeps about its service: the
// operator's last start or stop (shared over the grid as "zivudOp"), one
// scaling operation of the service, and where the service's node lives.
#pragma once

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

enum class ScalabilityOperationAction : std::int32_t { start = 0, stop = 1 };

// A plain value.
struct ScalabilityOperation {
  double time = -1.0;  // framework clock; -1: no operation
  ScalabilityOperationAction action = ScalabilityOperationAction::start;

  bool IsValid() const { return time != -1.0; }
  // No operation, or a start.
  bool IsRunning() const { return !IsValid() || action == ScalabilityOperationAction::start; }
  // {"time", "action"}.
  void Serialize(JSON::JOStream& writer) const;
  // From {"time", "action"}; an action other than 0 or 1 leaves it invalid.
  static ScalabilityOperation UnSerialize(const JSON::JIStream& object);
};

enum class ResultScalability : std::int32_t { pending = 0, succeeded = 1, failed = 2 };

// One scaling operation of the service; a plain value.
struct HistoryScalability {
  double requestTime = 0.0;
  std::string vmInstanceId;
  double responseTime = 0.0;  // 0 until known
  std::string message;
  std::int32_t diff = 0;  // as the service reports it
  ResultScalability result = ResultScalability::pending;

  // "requestTime", "diff", "vmInstanceId", "responseTime", "result" (only
  // once known) and "message".
  void Serialize(JSON::JOStream& writer) const;
};

// Where the service's node is, as seen from one hypervisor.
enum class ScalabilityLocation : std::int32_t { none = 0, local = 1, distant = 2 };

}  // namespace QZ
