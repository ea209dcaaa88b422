#include "runtime/node/QZNodeQueries.h"

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZHypervisorsResults.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZSelectOptions.h"

namespace QZ {

namespace {

// The node that asks on behalf of a compute thread: its own engine and
// hypervisor link, default settings, no owner.
class RequestHypervisorNode : public Node {
 public:
  RequestHypervisorNode() : Node(*new NodeImpl("qz.local.requestHypervisorNode")) {}
};

// Sends `question` on the hypervisor link of `asker` and waits for the
// receiver to end; the "answer" value (0 when nothing came in time).
int ask(NodeImpl& asker, const JSON::JOStream& question, const Client& hypervisor,
        std::shared_ptr<PoolUrlBox> url = nullptr) {
  Engine& engine = asker.GetEngine();
  auto data = std::make_shared<SignalerData>();
  Results* receiver = url ? new HypervisorsResultsWithURL(&engine, data, std::move(url))
                          : new HypervisorsResults(&engine, data);
  receiver->AddRef();
  int requestId = 0;
  getImpl(*receiver)->SendRequest(hypervisor, Message(question.ToString()), *receiver, requestId, SendOptions());
  receiver->Release();  // the receiver now ends after its last answer
  engine.AndWait(asker, *data, 0, NodeQueries::kWaitMs);
  return data->GetValue();
}

}  // namespace

template <class F>
bool NodeQueries::onRequestNode(F&& question) {
  ContextImpl* context = node_.GetContext();
  if (!context) return false;
  RequestHypervisorNode request;
  NodeImpl& impl = *getImpl(request);
  bool result = false;
  if (impl.ExecuteAsync(*context, &impl, nullptr) >= 0) result = question(impl);
  impl.Stop();
  impl.Join();  // also forgets it in the context
  return result;
}

int NodeQueries::GetNbHypervisors() {
  if (node_.IsComputeThread()) {
    node_.PublishError("should not use GetNbHypervisors inside the Compute thread");
    return -1;
  }
  JSON::JOStream question;
  question.Add("_", "nbHypervisors");
  return ask(node_, question, node_.GetHypervisorClient());
}

bool NodeQueries::IsPoolProvisionableImpl(NodeImpl& asker, const std::string& pool, const Criterion& criterion) {
  JSON::JOStream question;
  question.Add("_", "isPoolProvisionable");
  question.Add("pool", pool.c_str());
  Constraint::Serialize(criterion, question);
  return ask(asker, question, asker.GetHypervisor()) == 1;
}

bool NodeQueries::IsPoolProvisionable(const std::string& pool, const SelectOptions& options) {
  if (!options.onBehalf.IsEmpty() && !node_.GetHypervisorClient()->IsWebSocket()) return false;
  if (!node_.IsComputeThread()) return IsPoolProvisionableImpl(node_, pool, options.criterion);
  return onRequestNode([&](NodeImpl& impl) { return IsPoolProvisionableImpl(impl, pool, options.criterion); });
}

bool NodeQueries::IsPoolDistantImpl(NodeImpl& asker, const std::string& pool, std::string& url) {
  JSON::JOStream question;
  question.Add("_", "isPoolDistant");
  question.Add("pool", pool.c_str());
  // The receiver writes into a box it shares with this call, so that an
  // answer arriving after the wait gave up never touches `url`.
  auto box = std::make_shared<PoolUrlBox>();
  const bool distant = ask(asker, question, asker.GetHypervisor(), box) == 1;
  std::lock_guard<std::mutex> g(box->lock);
  if (box->set) url = box->url;
  return distant;
}

bool NodeQueries::IsPoolDistant(const std::string& pool, std::string& url) {
  if (!node_.IsComputeThread()) return IsPoolDistantImpl(node_, pool, url);
  std::string found = url;
  const bool distant = onRequestNode([&](NodeImpl& impl) { return IsPoolDistantImpl(impl, pool, found); });
  url = found;
  return distant;
}

void NodeQueries::WriteHypervisorInfo(BinaryWriter& out) {
  const std::string uid = node_.GetHypervisorUid();  // taken under the node's lock
  if (!out.Grow(uid.size() + 4)) return;
  out.WriteString(uid);
}

}  // namespace QZ
