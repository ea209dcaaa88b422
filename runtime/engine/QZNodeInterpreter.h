// What an engine drives: the message handlers of a node, of the hypervisor or of the monitor node.
#pragma once

#include <string>

#include "foundation/QZResult.h"

namespace QZ {

class Binary;
class Channel;
class ChannelId;
class Client;
class StringView;
struct StoppingInfos;

// The engine calls AuthenticationCheckpointStop, OnBinary, OnText and
// OnSubscribe on its compute thread, IO_Loop and IO_ClientClosed on its I/O
// thread, and StopPending or HypervisorStopsNow from the immediate handling
// of a hypervisor stop (delayed, or not).
class NodeInterpreter {
 public:
  virtual ~NodeInterpreter() = default;
  virtual int OnBinary(int type, const Client& client, const Binary& body, Channel& channel);
  virtual int OnText(int type, const Client& client, const StringView& text, Channel& channel);
  // Non-zero accepts the subscription of a peer to topic.
  virtual int OnSubscribe(const StringView& topic);
  virtual void OnNodeStopping(const ChannelId& peer, const StoppingInfos& infos);
  // True when the input is consumed by the authentication of its client.
  virtual bool AuthenticationCheckpointStop(const Client& client, const Binary& body, Channel& channel);
  virtual void IO_ClientClosed(const Client& client);
  virtual void IO_Loop(double now);
  virtual void StopPending(unsigned delayedTimeout);
  // The hypervisor stops at once and so does the engine: the node's own
  // code still hears of it before the engine ends.
  virtual void HypervisorStopsNow();
  virtual void PublishError(const std::string& message);
  virtual void RejectClient(Client& client);
};

}  // namespace QZ
