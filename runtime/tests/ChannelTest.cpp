// Channels answering and ending requests, clients and their list, the delayed
// connection checks, pending selections and disconnection callbacks.
#include "runtime/channels/QZChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/node/QZCredentials.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/transport/QZOutputs.h"

using namespace QZ;
using QZTest::RunningEngine;
using QZTest::eventually;

namespace {

// A transport that records what it is given; IsLocal puts outputs on the
// pushing thread's immediate path.
struct Wire {
  // Guards the fields against the engine's threads, which send and listen while the test reads.
  std::mutex mutex;
  // Header and body of each output, in the order in which they were sent.
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  int closes = 0;
  // Once true, Listen reports the transport as gone; it stays so until the test changes it.
  bool lost = false;
  // Returns a copy made under the lock, so the test can look through it while more outputs arrive.
  std::vector<std::pair<std::uint64_t, std::string>> Sent() {
    std::lock_guard<std::mutex> g(mutex);
    return sent;
  }
};

// Keeps no records of its own: they go to a Wire held by the test, which can still read them after
// the transport is gone. The Wire must outlive the transport.
class RecordingIPC : public IPC {
 public:
  explicit RecordingIPC(Wire& wire) : wire_(wire) {}
  bool Send(Output& o) override {
    std::lock_guard<std::mutex> g(wire_.mutex);
    // Copies the bytes by their length, so the record does not depend on the output's lifetime or
    // on a terminator.
    wire_.sent.emplace_back(o.header, std::string(static_cast<const char*>(o.body.GetData()), o.body.GetSize()));
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> g(wire_.mutex);
    ++wire_.closes;
  }
  bool IsLocal() const override { return true; }
  // Returns at once with the flag instead of waiting for input; true tells the engine that the
  // connection is lost.
  bool Listen(Engine&, const Client&, NodeInterpreter&, double) override {
    std::lock_guard<std::mutex> g(wire_.mutex);
    return wire_.lost;
  }

 private:
  Wire& wire_;
};

// Text that does not parse gives "", so a comparison with a non-empty expected value fails
// cleanly.
std::string fieldOf(const std::string& json, const char* key) {
  JSON::JIStream in;
  if (!in.Parse(StringView(json.data(), json.size()), true)) return "";
  return in.ReadStringView(key).ToString();
}

}  // namespace

TEST(Channel, EveryAnswerThenOneEndOfAnswers) {
  // Declared ahead of the engine and the client and therefore destroyed after them, since the
  // transport writes into it as long as it exists.
  Wire wire;
  RunningEngine e;
  Client peer(ClientId::From(0, 5), new RecordingIPC(wire));
  Channel kept;
  // Atomic because the test sets it while the hook, which reads it, runs on the engine's side.
  std::atomic<bool> keep{false};
  e.recorder.hook = [&](int type, const std::string& text, Channel& channel) {
    if (text == "plain") {
      EXPECT_EQ(channel.AnswerText(Message("back")), S_OK);
      return;
    }
    if (type != 3) return;
    EXPECT_EQ(channel.AnswerText(Message("a1")), S_OK);
    EXPECT_EQ(channel.AnswerText(Message("a2")), S_OK);
    if (keep) kept = channel;
  };
  e.engine->PushInput(peer, toHeader(false, 42, 3), Message("q"), nullptr, &e.recorder);
  ASSERT_TRUE(eventually([&] { return wire.Sent().size() == 3; }));
  auto sent = wire.Sent();
  // A request of type 3 gets its answers as type 4 and then one message of type 5 with an empty
  // body; the id 42 is repeated so that the asker can match them.
  const int types[] = {4, 4, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Header::type(sent[i].first), types[i]);
    EXPECT_EQ(Header::id(sent[i].first), 42);
  }
  EXPECT_EQ(sent[0].second, "a1");
  EXPECT_EQ(sent[2].second, "");

  // A copy kept by the handler delays the end until it is released.
  keep = true;
  e.engine->PushInput(peer, toHeader(false, 43, 3), Message("q"), nullptr, &e.recorder);
  ASSERT_TRUE(eventually([&] { return wire.Sent().size() == 5; }));
  e.recorder.WaitFor(2);
  // 3 entries from the first request plus 2 answers make 5. A sixth would mean that the end was
  // sent while the kept copy could still answer.
  EXPECT_EQ(wire.Sent().size(), 5u);
  // Assigning an empty channel drops the last reference to the request, and this release is what
  // sends the end of answers.
  kept = Channel();
  ASSERT_TRUE(eventually([&] { return wire.Sent().size() == 6; }));
  EXPECT_EQ(Header::type(wire.Sent()[5].first), 5);

  // A plain message gets a plain answer and no end of answers.
  e.engine->PushInput(peer, toHeader(false), Message("plain"), nullptr, &e.recorder);
  ASSERT_TRUE(eventually([&] { return wire.Sent().size() == 7; }));
  e.recorder.WaitFor(3);
  // That nothing more is sent cannot be waited for, so a stray end of answers gets a short while
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sent = wire.Sent();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[6].first, toHeader(false));
  EXPECT_EQ(sent[6].second, "back");
}

TEST(Channel, ClosedClientAndEmptyChannel) {
  Wire wire;
  RunningEngine e;
  Client peer(ClientId::From(0, 5), new RecordingIPC(wire));
  ChannelImpl* impl = new ChannelImpl(peer, toHeader(false, 3, 3), e.engine, nullptr);
  Channel channel(impl);
  // Status 1 means that answers can still go out; 2 stands for a closed client and, below, for a
  // channel without content.
  EXPECT_EQ(channel.GetStatus(), 1);
  peer->Close();
  EXPECT_EQ(channel.AnswerText(Message("x")), E_FAIL);
  EXPECT_EQ(channel.GetStatus(), 2);
  // A default channel can be called like any other: answering and rejecting fail, and it does not
  // count as interrupted although its status is 2.
  Channel empty;
  EXPECT_EQ(empty.AnswerText(Message("x")), E_FAIL);
  EXPECT_EQ(empty.Reject(), E_FAIL);
  EXPECT_EQ(empty.GetStatus(), 2);
  EXPECT_FALSE(empty.IsInterrupted());
  EXPECT_TRUE(empty.GetId() == ChannelId());
  EXPECT_FALSE(channel.GetId() == ChannelId());
  EXPECT_TRUE(ChannelId() == ChannelId());
  Credentials credentials;
  EXPECT_EQ(channel.GetCredentials(credentials), E_FAIL);  // no connection infos
}

TEST(Channel, ChainedInterruptionAfterTheInterruptIsInterruptedAtOnce) {
  RunningEngine e(false);
  Client peer(ClientId::From(0, 5), nullptr);
  Channel channel(new ChannelImpl(peer, toHeader(false, 3, 3), e.engine, nullptr));
  Interruption before = channel.GetChainedInterrupt();
  int sends = 0;
  // Counts the interruption messages; the comma expression raises the counter and then returns
  // S_OK.
  auto sender = [&](std::uint64_t, const Binary&) { return ++sends, S_OK; };
  // Registers a sent message before the interrupt: nothing goes out yet, but the interruption now
  // knows how to pass an interrupt on.
  getImpl(before)->MessageSent(sender, 1);
  getImpl(channel)->Interrupt(1);
  EXPECT_TRUE(channel.IsInterrupted());
  EXPECT_TRUE(before.IsInterrupted());
  Interruption after = channel.GetChainedInterrupt();
  // The channel is already interrupted, so registering this message passes the interrupt on
  // immediately. With the one sent for the first interruption, the count is 2.
  getImpl(after)->MessageSent(sender, 2);
  EXPECT_TRUE(after.IsInterrupted());
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(channel.GetInterruptedReason(), 1);
}

TEST(Channel, HypervisorStoppingInterrupts) {
  RunningEngine e(false);
  Channel channel(new ChannelImpl(Client(ClientId::From(0, 5), nullptr), toHeader(false, 3, 3), e.engine, nullptr));
  EXPECT_FALSE(channel.IsInterrupted());
  // Nobody interrupts the channel itself: it learns of the stop through its engine, and reason 2
  // keeps this apart from the 1 passed to Interrupt in the test above.
  e.engine->SetHypervisorStopping();
  EXPECT_TRUE(channel.IsInterrupted());
  EXPECT_EQ(channel.GetInterruptedReason(), 2);
}

TEST(Channel, RejectTellsTheEngineOnceAndRejectsTheClient) {
  Wire wire;
  RunningEngine e;
  Client peer(ClientId::From(4, 5), new RecordingIPC(wire));
  Channel channel(new ChannelImpl(peer, toHeader(false), e.engine, nullptr));
  EXPECT_EQ(channel.Reject(ZULUnicodeString("too many")), S_OK);
  EXPECT_TRUE(peer->IsRejected());
  // The first call has already marked the client as rejected, so a second one fails; the engine's
  // message carries the reason of the first.
  EXPECT_EQ(channel.Reject(), E_FAIL);
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(fieldOf(seen[0].text, "_"), "clientRejected");
  EXPECT_EQ(fieldOf(seen[0].text, "reason"), "too many");
}

TEST(Client, IdsAndStates) {
  // The hypervisor id sits in the upper 32 bits and the client's own id in the lower 32.
  EXPECT_EQ(ClientId::From(0xFFFFFF, 5), 0x00FFFFFF00000005ull);
  // The top byte is not part of the hypervisor id: 0x01FFFFFF reads as 0xFFFFFF, and the lower
  // half still gives 5.
  EXPECT_EQ(ClientId::GetHypervisorId(0x01FFFFFF00000005ull), 0xFFFFFF);
  EXPECT_EQ(ClientId::GetId(0x01FFFFFF00000005ull), 5);
  JSON::JOStream out;
  Client::Internal()->Serialize(out);
  EXPECT_EQ(out.ToString(), "{\"hypervisorId\":0,\"id\":-3}");

  // A default client can be used without a null check: it reads as closed and invalid, and it can
  // still be marked as rejected.
  Client none;
  EXPECT_TRUE(none->IsClosed());
  EXPECT_FALSE(none->IsValid());
  EXPECT_FALSE(none->IsRejected());
  none->Reject();
  EXPECT_TRUE(none->IsRejected());

  Wire wire;
  Client c(ClientId::From(0, 1), new RecordingIPC(wire));
  EXPECT_TRUE(c->CanUseForBalancing());
  c->SetForBalancing(1);
  EXPECT_FALSE(c->CanUseForBalancing());
  c->Close();
  c->Close();
  // The second Close did not reach the transport. Reject does reach it, even on a closed client,
  // which makes the count 2.
  EXPECT_EQ(wire.closes, 1);
  c->Reject();
  EXPECT_EQ(wire.closes, 2);
  EXPECT_TRUE(c->IsRejected());

  Client same1(ClientId::From(0, 9), nullptr), same2(ClientId::From(0, 9), nullptr);
  // Clients compare by identity, not by id, so two with the same id differ, and Find returns the
  // one added first.
  EXPECT_TRUE(same1 != same2);
  Clients list;
  list.Add(same1);
  list.Add(same2);
  EXPECT_TRUE(list.Find(ClientId::From(0, 9)) == same1);

  Client hypervisor(ClientId::From(0, -2), nullptr);
  Clients onlyHypervisor;
  onlyHypervisor.Add(hypervisor);
  // A list that holds just the hypervisor's own connection does not stand in the way of closing.
  EXPECT_TRUE(onlyHypervisor.CanClose());
  EXPECT_TRUE(Client(ClientId::From(0, 3), nullptr)->IsFromHypervisor(hypervisor));
}

TEST(Client, UniqueNameAndLookupByChannelUid) {
  NodeUid own, peerUid;
  ChannelUid uid(peerUid, 7);
  Client c(ClientId::From(0, 1), nullptr);
  // Replaces the id given at construction and records the channel's name together with this side's
  // node uid, from which the other party is worked out.
  c->Set(ClientId::From(2, 3), UniqueName(uid, std::nullopt), own);
  EXPECT_EQ(c->Get(), ClientId::From(2, 3));
  EXPECT_TRUE(c->GetChannelUid() == uid);
  ASSERT_TRUE(c->GetPeerUid().has_value());
  EXPECT_TRUE(*c->GetPeerUid() == peerUid);  // the initiator is the other party
  Clients list;
  list.Add(Client(ClientId::From(0, 8), nullptr));
  list.Add(c);
  EXPECT_TRUE(list.Find(uid) == c);
  // The node is part of the key: number 7 under another node finds nothing, and the result is an
  // invalid client that can still be called.
  EXPECT_FALSE(list.Find(ChannelUid(own, 7))->IsValid());
}

TEST(Client, LostTransportGivesOneClosedInputAndOneIoCall) {
  Wire wire;
  RunningEngine e;
  Client c(ClientId::From(0, 1), new RecordingIPC(wire));
  // Added while the transport still works, so the loss happens to a connection the engine already
  // knows.
  e.engine->GetClients().Add(c);
  {
    std::lock_guard<std::mutex> g(wire.mutex);
    wire.lost = true;
  }
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 1);
  EXPECT_EQ(seen[0].text, "{\"_\":\"clientClosed\"}");
  // The flag stays true, so an engine that went on listening would report the loss again within
  // this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(e.recorder.Snapshot().size(), 1u);
  EXPECT_EQ(e.recorder.IoClosed(), 1);
  EXPECT_TRUE(c->IsClosed());
}

TEST(DelayedChecks, ReplyIdRejectsOnlyAConnectionWithoutHandshake) {
  Wire w1, w2;  // outlive the engine, which closes their transports
  RunningEngine e;
  NodeUid other;
  Client waiting(ClientId::From(0, 1), new RecordingIPC(w1));
  Client done(ClientId::From(0, 2), new RecordingIPC(w2));
  ChannelUid u1(e.engine->GetUid(), 11), u2(e.engine->GetUid(), 12);
  // This client has a channel uid but no completed handshake, while the next one gets its full
  // name through Set. The check must tell them apart by that alone.
  waiting->SetChannelUid(u1);
  done->Set(done->Get(), UniqueName(u2, other), e.engine->GetUid());
  e.engine->GetClients().Add(waiting);
  e.engine->GetClients().Add(done);
  for (const ChannelUid* u : {&u1, &u2}) {
    JSON::JOStream m;
    m.Add("_", "delayedCheckReplyId");
    UniqueName::Serialize(m, *u, std::nullopt);
    // Handled before PushInput returns, which is why the expectations below need no waiting.
    e.engine->PushInput(Input::CreateInternalImmediate(m.ToMessage()), &e.recorder);
  }
  // From a peer the same message is an ordinary one: it is queued, not obeyed.
  JSON::JOStream forged;
  forged.Add("_", "delayedCheckReplyId");
  UniqueName::Serialize(forged, u2, std::nullopt);
  e.engine->PushInput(done, toHeader(false, 2), forged.ToMessage(), nullptr, &e.recorder);
  EXPECT_TRUE(waiting->IsRejected());
  EXPECT_FALSE(done->IsClosed());
  // One message for two checks: only the rejected connection is published, under its own uid.
  ASSERT_EQ(e.recorder.Published().size(), 1u);
  EXPECT_NE(e.recorder.Published()[0].find(u1.ToString()), std::string::npos);
}

TEST(DelayedChecks, IdRequestReportsAConnectionThatIsGone) {
  Wire toHypervisor;
  RunningEngine e;
  Client hypervisor(ClientId::From(0, -2), new RecordingIPC(toHypervisor));
  e.engine->GetClients().Add(hypervisor);
  // Needs no transport, as it just has to be found by its channel uid.
  Client known(ClientId::From(0, 4), nullptr);
  ChannelUid kept(NodeUid(), 5), gone(NodeUid(), 6);
  known->SetChannelUid(kept);
  e.engine->GetClients().Add(known);
  for (const ChannelUid* u : {&kept, &gone}) {
    JSON::JOStream m;
    m.Add("_", "delayedCheckIdRequest");
    m.Add("pool", "p");
    UniqueName::Serialize(m, *u, std::nullopt);
    e.engine->PushInput(Input::CreateInternalImmediate(m.ToMessage()), &e.recorder);
  }
  ASSERT_TRUE(eventually([&] { return !toHypervisor.Sent().empty(); }));
  // The hypervisor already has its one message; the pause lets a wrong second one, for the
  // connection that still exists, arrive before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto sent = toHypervisor.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fieldOf(sent[0].second, "_"), "connectionRemoved");
  EXPECT_EQ(fieldOf(sent[0].second, "pool"), "p");
  EXPECT_EQ(fieldOf(sent[0].second, "uniqueName"), gone.ToString());
}

namespace {
std::vector<std::pair<int, std::string>> selectionsGiven;
// Set as a pool operation, so it writes to a variable outside the test. The pool stays unnamed and
// unread because the test has no real one to give.
void recordSetClient(NodePoolImpl&, Client& client, const Criterion& criterion, const UniqueName& name) {
  selectionsGiven.emplace_back(criterion.Impl().UniqueId(), name.ToString() + "@" +
                                                                   std::to_string(ClientId::GetId(client->Get())));
}
}  // namespace

TEST(InputCache, PendingSelectionsGoToThePoolInOrder) {
  NodeIdImpl::PoolOperations ops;
  ops.setClient = &recordSetClient;
  // The operations are shared by the whole process; the last line of the test restores the
  // defaults so that later tests do not call the recorder.
  NodeIdImpl::SetPoolOperations(ops);
  InputCache cache;
  Criterion c1, c2, other;
  NodeUid n;
  UniqueName a(ChannelUid(n, 1), std::nullopt), b(ChannelUid(n, 2), std::nullopt);
  // Two selections wait for id 7, with one for id 8 stored between them. Pushing 7 must hand over
  // c1 and then c2, and leave the one for 8 behind, hence a pending size of 1.
  cache.StoreMessage(7, c1, a);
  cache.StoreMessage(8, other, a);
  cache.StoreMessage(7, c2, b);
  Client connected(ClientId::From(0, 7), nullptr);
  cache.PushMessage(7, connected, *reinterpret_cast<NodePoolImpl*>(&cache));
  ASSERT_EQ(selectionsGiven.size(), 2u);
  EXPECT_EQ(selectionsGiven[0].first, c1.Impl().UniqueId());
  EXPECT_EQ(selectionsGiven[1].first, c2.Impl().UniqueId());
  EXPECT_EQ(selectionsGiven[1].second, b.ToString() + "@7");
  EXPECT_EQ(cache.PendingSize(), 1u);
  // The entries for 7 were removed when they were handed over, so a second push adds no selection.
  cache.PushMessage(7, connected, *reinterpret_cast<NodePoolImpl*>(&cache));
  EXPECT_EQ(selectionsGiven.size(), 2u);
  NodeIdImpl::SetPoolOperations(NodeIdImpl::PoolOperations());
}

TEST(Engine, CloseCallsTheDisconnectionCallbacksOnce) {
  RunningEngine e(false);
  Client asked(ClientId::From(0, 1), nullptr), silent(ClientId::From(0, 2), nullptr);
  // Only this client asks for the callback; the other is closed without one.
  asked->SetDisconnectCallback(true);
  e.engine->GetClients().Add(asked);
  e.engine->GetClients().Add(silent);
  std::vector<std::uint64_t> called;
  auto onDisconnect = [&](const ChannelId& id) {
    called.push_back(id.GetId());
    return 7;
  };
  // The callback's own result, 7, comes back as the result of Close.
  EXPECT_EQ(e.engine->Close(nullptr, onDisconnect), 7);
  EXPECT_EQ(called, std::vector<std::uint64_t>{ClientId::From(0, 1)});
  // The request is used up by the call, so the client no longer asks for a callback.
  EXPECT_FALSE(asked->NeedDisconnectCallback());
}
