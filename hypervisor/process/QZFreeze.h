// Freezing: a frozen hypervisor takes no new work (it is neither repaired nor
// chosen for new nodes) but keeps running.  The freeze and unfreeze
// requests, the canary of a rolling upgrade, and the freeze of a virtual
// machine that the elastic-scalability service wants to remove.
#pragma once

#include <string>

namespace JSON {
class JIStream;
}

namespace QZ {

class Channel;
class HypervisorInterpreter;
class Node;

// Owned by the interpreter; every call on its compute thread.
class Freeze {
 public:
  explicit Freeze(HypervisorInterpreter& hypervisor);
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  // "freeze": with "status" (and, when given, a "newVersion" other than the
  // settings' pod-definition version) the hypervisor freezes or unfreezes;
  // without "status" it is the canary message of a linked hypervisor.
  void OnFreeze(const JSON::JIStream& message, Channel& channel);
  // "freeze" with "status": refused like a stop while nodes remain (when the
  // message's stop options ask for none); with a "vmInstanceId" answered
  // "OK", and a freeze then ends by itself after the settings' freeze limit.
  void Apply(const JSON::JIStream& message, Channel& channel);
  // "deployCanary" of the link command: this hypervisor runs the canary of
  // "version"; the other hypervisors of the grid freeze unless theirs is the same.
  void DeployCanary(const JSON::JIStream& message);
  // "maxFreezeDelay": the freeze lasted too long.
  void MaxFreezeDelay();
  // "freezeHypervisor" of the elastic-scalability service: the hypervisor of
  // "vmInstanceId" freezes before its machine is removed; client (may be
  // null) is told {"_":"stopAnswer","okToStop"}.
  void FreezeHypervisor(const JSON::JIStream& message, Node* client);

  const std::string& GetCanaryVersion() const { return canaryVersion_; }

 private:
  // Sends the freeze to the table entry of vmInstanceId; client hears
  // whether that hypervisor froze (false when nothing could be sent).
  void ForwardFreeze(const JSON::JIStream& message, const std::string& vmInstanceId, Node* client);
  static void TellClient(Node* client, bool okToStop);

  HypervisorInterpreter& h_;
  std::string canaryVersion_;  // compute thread
};

}  // namespace QZ
