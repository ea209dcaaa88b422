/*
 * Holds the machine and process facts a node reports about itself, read from its JSON and compared
 * with those of another node. The constructors fill them at first contact, and Update later
 * overlays a newer message on them.
 */
#include "hypervisor/graph/QZSystemInfo.h"

#include "foundation/json/QZJIStream.h"

namespace QZ {

namespace {

std::string textAt(const JSON::JIStream& object, const char* key) { return object.ReadStringView(key).ToString(); }

}  // namespace

// An empty object yields no process at all, which differs from an object that merely lacks a pid.
SystemInfo::SystemInfo(const JSON::JIStream& object)
    : hostname_(textAt(object, "hostname")),
      podId_(textAt(object, "podId")),
      user_(textAt(object, "user")),
      process_(object.Empty() ? ProcessInfo::none() : ProcessInfo(object.ReadInteger("pid"))) {}

SystemInfo::SystemInfo(const JSON::JIStream& object, const std::string& defaultHostname, const ProcessInfo& process)
    : hostname_(object.Exist("hostname") ? textAt(object, "hostname") : defaultHostname),
      podId_(textAt(object, "podId")),
      user_(textAt(object, "user")),
      process_(process.IsDockerUsed() || process.GetPid() != 0 ? process : ProcessInfo(object.ReadInteger("pid"))),
      revision_(object.ReadInteger("revision")) {}

// The pid and revision are replaced every time, whereas hostname and user survive a message that
// omits them. The pod id is left as constructed.
void SystemInfo::Update(const JSON::JIStream& object) {
  process_ = ProcessInfo(object.ReadInteger("pid"));
  revision_ = object.ReadInteger("revision");
  if (object.Exist("hostname")) hostname_ = textAt(object, "hostname");
  if (object.Exist("user")) user_ = textAt(object, "user");
}

// Reduces the result to -1, 0 or 1, as string compare promises only a sign.
int SystemInfo::CompareHostname(const SystemInfo& other) const {
  const int c = hostname_.compare(other.hostname_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool SystemInfo::ForceSocket(const SystemInfo& other) const {
  return hostname_ != other.hostname_ || user_ != other.user_;
}

bool SystemInfo::LocalConnect(const SystemInfo& other) const { return GetPid() == other.GetPid(); }

}  // namespace QZ
