/*
 * Default handlers for what an engine drives: a derived class overrides what it needs, while the
 * rest refuse messages, accept subscriptions or do nothing.
 */
#include "runtime/engine/QZNodeInterpreter.h"

namespace QZ {

int NodeInterpreter::OnBinary(int, const Client&, const Binary&, Channel&) { return E_NOTIMPL; }
int NodeInterpreter::OnText(int, const Client&, const StringView&, Channel&) { return E_NOTIMPL; }
int NodeInterpreter::OnSubscribe(const StringView&) { return 1; }
void NodeInterpreter::OnNodeStopping(const ChannelId&, const StoppingInfos&) {}
// False means the input was not consumed, so without an override no authentication step holds it
// back.
bool NodeInterpreter::AuthenticationCheckpointStop(const Client&, const Binary&, Channel&) { return false; }
void NodeInterpreter::IO_ClientClosed(const Client&) {}
void NodeInterpreter::IO_Loop(double) {}
void NodeInterpreter::StopPending(unsigned) {}
void NodeInterpreter::HypervisorStopsNow() {}
void NodeInterpreter::PublishError(const std::string&) {}
void NodeInterpreter::RejectClient(Client&) {}

}  // namespace QZ
