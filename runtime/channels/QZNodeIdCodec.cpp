// The binary form of a peer handle in the foundation's binary reader and
// writer: a connected handle is written as its owner's hypervisor uid, the
// pool name and the peer's client id; reading it back makes a pending handle
// that the hypervisor resolves to the same peer.
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryHooks.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {
namespace {

HRESULT writeNodeId(BinaryWriter& out, const NodeId& id) { return id.Serialize(out); }

// False, with no handle made, when a field cannot be read or nothing could
// ever resolve the handle (the node is stopped or runs without hypervisor).
// A pool this node never opened is opened here, as a selection would.
bool readNodeId(BinaryReader& in, NodeId& id, const Node& node) {
  NodeImpl* impl = getImpl(node);
  if (!impl) return false;
  std::string uuid, poolName;
  std::int32_t hypervisorId = 0, peer = 0;
  if (FAILED(in.ReadString(uuid)) || FAILED(in.ReadString(poolName)) || FAILED(in.ReadInt32(hypervisorId)) ||
      FAILED(in.ReadInt32(peer)))
    return false;
  const ContextImpl* context = impl->GetContext();
  if (impl->IsStopped() || !context || context->NoHypervisor()) return false;
  NodePoolImpl* pool = impl->GetNodePool(poolName);
  if (!pool) return false;

  const Criterion criterion;  // a fresh default criterion names this selection
  if (!pool->SelectNew(impl->GetEngine(), id, impl->GetUid(), criterion)) return false;
  // The hypervisor answers "id!" for the criterion, as for a selection; no
  // select time-out is armed.
  JSON::JOStream message;
  message.Add("_", "unserializeId");
  message.Add("uuid", uuid);
  message.Add("pool", poolName);
  message.Add("hypervisorId", hypervisorId);
  message.Add("id", peer);
  Constraint::Serialize(criterion, message);
  impl->SendToHypervisor(message.ToMessage());
  return true;
}

}  // namespace

void NodeIdImpl::RegisterBinaryForm() {
  static std::once_flag once;
  std::call_once(once, [] {
    NodeIdCodec codec;
    codec.write = writeNodeId;
    codec.read = readNodeId;
    registerNodeIdCodec(codec);
  });
}

}  // namespace QZ
