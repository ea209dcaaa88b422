#include "hypervisor/interpreter/QZHypervisorResults.h"

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

HypResults::HypResults(HypervisorInterpreter& hypervisor, Engine* toStop)
    : Results(hypervisor.CreateResults()), toStop_(toStop) {}

HypResults::~HypResults() {
  // The engine ends with its next input rather than at once: this may run
  // inside the handler of the stop request, whose sender still waits for
  // the end of its answers.
  if (toStop_ && !toStop_->IsStopped()) toStop_->PushInput(Message("{\"_\":\"timeoutForStop\"}"));
}

int HypResults::OnText(const StringView&, Channel&) { return 0; }
int HypResults::OnBinary(const Binary&, Channel&) { return 0; }

StopResults::StopResults(HypervisorInterpreter& hypervisor, Node* client)
    : Results(hypervisor.CreateResults()), client_(client) {}

StopResults::~StopResults() {
  if (!client_) return;
  JSON::JOStream answer;
  answer.Add("_", "stopAnswer");
  answer.Add("okToStop", okToStop_.load());
  getImpl(*client_)->GetEngine().PushInput(answer.ToMessage());
}

int StopResults::OnText(const StringView& text, Channel&) {
  okToStop_.store(text.Size() >= 2 && text.Data()[0] == 'O' && text.Data()[1] == 'K');
  return 0;
}

}  // namespace QZ
