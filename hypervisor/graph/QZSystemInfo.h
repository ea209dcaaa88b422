// Host facts of the process behind a graph node: host name, pod, operating-
// system user, process and build revision, as its "createNode" gives them.
#pragma once

#include <string>

#include "runtime/process/QZProcess.h"

namespace JSON {
class JIStream;
}

namespace QZ {

// Plain data owned by its graph node; read and changed on the hypervisor's
// compute thread only.
class SystemInfo {
 public:
  SystemInfo() = default;
  // Host name, pod id and user from object (empty when absent); the "pid" of
  // a non-empty object; revision 0.
  explicit SystemInfo(const JSON::JIStream& object);
  // As above, but the host name falls back to defaultHostname, process is
  // taken when it names a container or a pid, and "revision" is read.
  SystemInfo(const JSON::JIStream& object, const std::string& defaultHostname, const ProcessInfo& process);

  // The process becomes "pid" (0 when absent), the revision "revision"; host
  // name and user change only when the object has them.
  void Update(const JSON::JIStream& object);

  const std::string& GetHostname() const { return hostname_; }
  const std::string& GetPodId() const { return podId_; }
  const std::string& GetUser() const { return user_; }
  int GetPid() const { return process_.GetPid(); }
  const Cuid& GetContainerId() const { return process_.GetContainerId(); }
  const ProcessInfo& GetProcess() const { return process_; }
  int GetRevision() const { return revision_; }
  bool HasPid() const { return process_.GetPid() != 0; }

  // Byte-wise three-way comparison of the host names.
  int CompareHostname(const SystemInfo& other) const;
  // Different hosts or different users: no shared memory between the two.
  bool ForceSocket(const SystemInfo& other) const;
  // Same process.
  bool LocalConnect(const SystemInfo& other) const;

 private:
  std::string hostname_;
  std::string podId_;
  std::string user_;  // operating-system user of the process
  ProcessInfo process_;
  int revision_ = 0;
};

}  // namespace QZ
