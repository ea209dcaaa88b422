// A node for pool tests: its members are bare clients, its sends and
// hypervisor questions are recorded, and the test plays the engine by
// completing the balanced requests the pool handed to members.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/pools/QZBalancerData.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/pools/QZSelectOptions.h"

namespace QZTest {

using namespace QZ;

inline std::string text(const Binary& b) { return std::string(static_cast<const char*>(b.GetData()), b.GetSize()); }

// A node whose members are plain clients and whose sends are recorded.
class FakePoolNode : public PoolHost {
 public:
  struct Sent {
    Client member;
    BalancerData* data;  // owned by the "request" until Complete
  };

  bool IsStopped() const override { return stopped.load(); }
  bool IsComputeThread() const override { return std::this_thread::get_id() == computeThread; }
  bool Compare(const Client& c) const override { return c == self; }

  Client GetClientFromPool(NodePoolImpl& pool) override {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& c : members)
      if (c->GetPool() == &pool && c->CanUseForBalancing()) return c;
    return Client();
  }
  int SendBalanced(NodePoolImpl&, const Client& member, BalancerData& data) override {
    EXPECT_FALSE(member->CanUseForBalancing()) << "a member is marked busy before its message goes";
    std::lock_guard<std::mutex> g(mutex);
    if (refuse) return E_FAIL;
    sent.push_back(Sent{member, &data});
    order.push_back(text(data.GetPayload()));
    return S_OK;
  }
  int SendToMember(const Client& member, const Binary& payload, int type) override {
    std::lock_guard<std::mutex> g(mutex);
    const char* kind = type == 8 ? " farewell " : type == 12 ? " stopping " : " hello ";
    greetings.push_back(std::to_string(ClientId::GetId(member->Get())) + kind + text(payload));
    return S_OK;
  }
  int SendToHypervisor(const JSON::JOStream& message) override {
    std::lock_guard<std::mutex> g(mutex);
    toHypervisor.push_back(message.ToString());
    return S_OK;
  }
  int SendBalancerConnect(const std::string& pool) override {
    std::lock_guard<std::mutex> g(mutex);
    connects.push_back(pool);
    return connectResult;
  }
  int Broadcast(NodePoolImpl&, const Binary& payload, Multiplexer&) override {
    std::lock_guard<std::mutex> g(mutex);
    broadcasts.push_back(text(payload));
    return S_OK;
  }
  NodeUid GetUid() const override { return uid; }
  int Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) override {
    // What the node does: a pending handle filed under the criterion.
    NodeIdImpl* handle = new NodeIdImpl(engine, &pool, id, ChannelUid(uid, options.criterion));
    id = NodeId(handle);
    handle->Release();
    if (!pool.Select(*handle, options.criterion)) return E_FAIL;
    std::lock_guard<std::mutex> g(mutex);
    selects.push_back(Constraint::UniqueId(options.criterion));
    return S_OK;
  }
  void ClearSelectTimeout(const Criterion& criterion) override {
    std::lock_guard<std::mutex> g(mutex);
    clearedTimeouts.push_back(Constraint::UniqueId(criterion));
  }
  void CloseId(const Client&, JSON::JOStream& message, bool weak) override {
    std::lock_guard<std::mutex> g(mutex);
    closeIds.push_back(message.ToString() + (weak ? " weak" : ""));
  }
  void RemoveRequests(const NodeIdImpl&) override {
    std::lock_guard<std::mutex> g(mutex);
    ++removedRequests;
  }
  void WriteHypervisorInfo(BinaryWriter& out) override { out.WriteString("hypervisor-uid"); }

  Client Member(int id) {
    Client c(ClientId::From(0, id), nullptr);
    std::lock_guard<std::mutex> g(mutex);
    members.push_back(c);
    return c;
  }

  // Plays the engine: the request of the oldest recorded send ends (its
  // receiver is joined, then destroyed), lost when its member has closed.
  // Optionally records an answer first.
  bool CompleteOldest(const char* answer = nullptr) {
    Sent s;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (sent.empty()) return false;
      s = sent.front();
      sent.erase(sent.begin());
    }
    if (answer) s.data->AddAnswer(Message(answer));
    NodePoolImpl* pool = s.member->GetPool();
    if (!s.member->IsClosed()) pool->MemberDone(s.member);
    s.data->Join(s.member->IsClosed());
    delete s.data;
    return true;
  }
  std::size_t SentCount() {
    std::lock_guard<std::mutex> g(mutex);
    return sent.size();
  }

  std::mutex mutex;
  std::vector<Client> members;  // in order of connection
  std::vector<Sent> sent;
  std::vector<std::string> order, greetings, toHypervisor, connects, broadcasts, closeIds;
  std::vector<int> selects, clearedTimeouts;
  int removedRequests = 0;
  Engine* engine = nullptr;  // the engine pending handles are made on
  NodeUid uid;
  Client self{ClientId::From(0, 0), nullptr};
  std::atomic<bool> stopped{false};
  std::thread::id computeThread;
  bool refuse = false;
  int connectResult = S_OK;
};

}  // namespace QZTest
