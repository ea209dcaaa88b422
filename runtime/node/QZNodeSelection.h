// How a node obtains handles on peer nodes and closes them: selections
// through its hypervisor (a pending handle, the "id?" question, the select
// time-out), handles on the node itself and on connected clients, and the
// closing of a handle, which depends on whether a hypervisor exists and on
// the state of the connection.
#pragma once

#include <mutex>
#include <string>

#include "runtime/channels/QZClient.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ChannelId;
class Criterion;
class NodeId;
class NodeImpl;
class NodePoolImpl;
class SelectOptions;

class NodeSelection {
 public:
  explicit NodeSelection(NodeImpl& node) : node_(node) {}

  // Makes id a pending handle of the pool, files it under the options'
  // criterion and asks the hypervisor for a member ("id?"), arming the
  // select time-out.  E_FAIL in a context without hypervisor (no handle is
  // made) or when the criterion was filed meanwhile.  Any thread.
  int Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options);
  // Arms "selectTimeout" for the criterion's time-out (whole seconds; none
  // when 0 or less); ClearSelectTimeout removes it.
  void SetSelectTimeout(const std::string& poolName, const Criterion& criterion);
  void ClearSelectTimeout(const Criterion& criterion);
  // A handle on the node itself: through its own pool with a hypervisor.
  int SelectMyself(NodeId& id, const SelectOptions& options);
  // A handle on the peer behind a channel, filed in the peer's pool; E_FAIL
  // for a client that is gone or belongs to no pool.
  int GetNodeId(const ChannelId& channel, NodeId& id);
  // A handle on a connected client, filed nowhere.
  NodeId GetNodeId(const Client& client) const;
  // Sends or performs a "closeId" message completed by the handle's pool.
  void CloseId(const Client& client, JSON::JOStream& message, bool weak);

 private:
  NodeImpl& node_;
  // Serialises selections: making and filing the handle, the link restart,
  // "id?" and the time-out go together.
  std::mutex mutex_;
};

}  // namespace QZ
