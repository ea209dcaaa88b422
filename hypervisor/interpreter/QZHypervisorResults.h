// Answer receivers of the hypervisor's own requests to linked hypervisors,
// bound to its engine so that their answers and their end are handled on
// its compute thread.
#pragma once

#include <atomic>

#include "runtime/results/QZResults.h"

namespace QZ {

class Engine;
class HypervisorInterpreter;
class Node;

// Ignores the answers; when it ends, the engine it holds (when that engine
// still runs) stops with its next input.  With no engine it only lets the answers go (the
// loop's "infos"); with the hypervisor's own engine the final stop ends once
// every linked hypervisor has answered.
class HypResults : public Results {
 public:
  HypResults(HypervisorInterpreter& hypervisor, Engine* toStop);
  int OnText(const StringView& text, Channel& channel) override;
  int OnBinary(const Binary& body, Channel& channel) override;

 protected:
  ~HypResults() override;

 private:
  Engine* toStop_;  // not owned; null: nothing to stop
};

// Collects whether the frozen hypervisor agreed ("OK...") and, when it ends,
// tells the elastic-scalability client node {"_":"stopAnswer","okToStop"}.
class StopResults : public Results {
 public:
  StopResults(HypervisorInterpreter& hypervisor, Node* client);
  int OnText(const StringView& text, Channel& channel) override;

  bool IsOkToStop() const { return okToStop_.load(); }

 protected:
  ~StopResults() override;

 private:
  std::atomic<bool> okToStop_{false};  // written on the compute thread
  Node* client_;                       // not owned; null: nobody to tell
};

}  // namespace QZ
