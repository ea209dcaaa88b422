// Peer handles, engine sends, channels answering requests and in-process connects.
#include "runtime/channels/QZNodeId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <unistd.h>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/engine/QZLambdaResults.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

// Answers received by a requester, and the value its waiting caller got.
struct Collected {
  // Guards answers, which the receiver appends to while the test may be reading them.
  std::mutex mutex;
  std::vector<std::string> answers;
  // Shared with each receiver made here. It is set when the request ends, and its value tells how:
  // 0 after a normal end of answers, E_ABORT when the handle was closed, E_FAIL when the selection
  // failed.
  std::shared_ptr<SignalerData> signal = std::make_shared<SignalerData>();

  // The callback captures this, so the Collected has to outlive the request; the tests wait on
  // signal before leaving scope. The caller takes its own reference on the returned object, as
  // request() does.
  LambdaResults* Receiver(Engine* engine) {
    return new LambdaResults(
        engine,
        [this](const Message& m, Channel&) {
          std::lock_guard<std::mutex> g(mutex);
          // Built from pointer and size, so the text needs no terminating zero.
          answers.emplace_back(static_cast<const char*>(m.GetData()), m.GetSize());
          return 0;
        },
        signal);
  }
  // Returns a copy made under the lock, so a caller can poll or compare while more answers arrive.
  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> g(mutex);
    return answers;
  }
};

// Sends a request through handle with a fresh receiver; the rc of Engine::Send.
int request(Engine& engine, NodeIdImpl& handle, const char* text, Collected& into, int& id,
            const SendOptions& options = SendOptions()) {
  LambdaResults* r = into.Receiver(&engine);
  r->AddRef();  // the caller holds the receiver while it sends
  int rc = engine.Send(handle, Message(text), *r, id, options);
  r->Release();
  return rc;
}

// Two running engines joined to each other. bInA is the client by which a reaches b, and aInB the
// reverse. The engines are declared first, so they exist before the constructor connects them and
// are destroyed after both clients.
struct Pair {
  RunningEngine a, b;
  Client bInA, aInB;
  Pair() {
    auto clients = QZTest::connect(*a.engine, *b.engine);
    bInA = clients.first;
    aInB = clients.second;
  }
};

}  // namespace

TEST(PeerHandle, FreshHandlesAreClosedAndCompareEqual) {
  NodeId a, b;
  // The status values used in these tests are 0 while the peer is still unknown, 1 when connected
  // and 2 when closed or failed.
  EXPECT_EQ(a.GetStatus(), 2);
  EXPECT_FALSE(a.IsValid());
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.Close(), E_FAIL);
  BinaryWriter w;
  EXPECT_EQ(a.Serialize(w), E_FAIL);
  EXPECT_EQ(a.OnStatusChange(StatusCallback([](const NodeId&, const StringView&) {})), S_OK);
  NodeId copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(a.ToChannelId() == ChannelId());
}

TEST(PeerHandle, HandlesOnClientsCompareByClientId) {
  RunningEngine e;
  Client c1(ClientId::From(0, 5), nullptr), c2(ClientId::From(0, 6), nullptr);
  NodeId h1(*e.engine, c1), h2(*e.engine, c2), h1b(*e.engine, c1);
  EXPECT_EQ(h1.GetStatus(), 1);
  EXPECT_TRUE(h1 == h1b);
  EXPECT_TRUE(h1 != h2);
  EXPECT_TRUE(h1 < h2);
  EXPECT_FALSE(h1 == NodeId());
  // A live handle refuses a new status callback.
  EXPECT_EQ(h1.OnStatusChange(StatusCallback()), E_FAIL);
  // The handle is not touched here: it follows the state of its client, so closing the client is
  // enough to change its status.
  c1->Close();
  EXPECT_EQ(h1.GetStatus(), 2);  // its client closed
}

TEST(PeerHandle, PendingSendsGoOutInOrderWhenThePeerIsKnown) {
  Pair p;
  NodeId previous;
  int statusSeen = -1;
  // Set on the previous handle, not on the pending one. The new handle is built from previous, and
  // the callback has to fire for it.
  previous.OnStatusChange(
      StatusCallback([&](const NodeId& id, const StringView&) { statusSeen = id.GetStatus(); }));
  auto* pending = new NodeIdImpl(p.a.engine, nullptr, previous, ChannelUid::undefined);
  NodeId handle(pending);
  // The handle keeps its own reference, so the one from new can be given up; pending stays usable
  // as long as handle lives.
  pending->Release();
  EXPECT_EQ(handle.GetStatus(), 0);
  for (const char* t : {"one", "two", "three"})
    EXPECT_TRUE(pending->Send(toHeader(false), Message(t), p.a.engine, SendOptions()));
  EXPECT_FALSE(pending->Send(toHeader(false), Message("x"), p.b.engine, SendOptions()));  // not its engine
  // The three accepted texts are kept; the one refused for coming from another engine is not
  // counted.
  EXPECT_EQ(pending->CacheSize(), 3u);
  pending->SetClient(p.bInA);
  // The next line checks statusSeen without waiting, so the callback has to run inside this call
  // and already see status 1.
  pending->OnStatusChange("pool");
  EXPECT_EQ(statusSeen, 1);
  EXPECT_TRUE(pending->Send(toHeader(false), Message("four"), p.a.engine, SendOptions()));
  auto seen = p.b.recorder.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "one");
  EXPECT_EQ(seen[2].text, "three");
  EXPECT_EQ(seen[3].text, "four");
}

TEST(PeerHandle, ClosingAPendingHandleDiscardsItsSendsAndEndsItsRequests) {
  Pair p;
  auto* pending = new NodeIdImpl(p.a.engine, nullptr, NodeId(), ChannelUid::undefined);
  Collected got;
  int id = 0;
  // Sending succeeds although no peer is known: the request is kept on the handle, and its results
  // handler waits in the engine.
  ASSERT_EQ(request(*p.a.engine, *pending, "req", got, id), S_OK);
  EXPECT_EQ(pending->Close(true), E_FAIL);  // no pool to tell
  EXPECT_TRUE(pending->IsReduced());
  EXPECT_EQ(pending->CacheSize(), 0u);
  ASSERT_TRUE(got.signal->TimedWait(10000));
  // Closing gives E_ABORT, whereas a failed selection gives E_FAIL, so a waiting caller can tell
  // the two apart.
  EXPECT_EQ(got.signal->GetValue(), E_ABORT);
  // Becoming connected after the close sends nothing that was kept.
  pending->SetClient(p.bInA);
  EXPECT_EQ(p.a.engine->GetResultsHandlers().Size(), 0u);
  pending->Release();
}

// A selection that fails must not leave requests kept on its handle hanging.
TEST(PeerHandle, FailedSelectionEndsKeptRequestsAndPublishes) {
  Pair p;
  auto* pending = new NodeIdImpl(p.a.engine, nullptr, NodeId(), ChannelUid::undefined);
  Collected first, second;
  int id1 = 0, id2 = 0;
  ASSERT_EQ(request(*p.a.engine, *pending, "r1", first, id1), S_OK);
  ASSERT_EQ(request(*p.a.engine, *pending, "r2", second, id2), S_OK);
  EXPECT_NE(id1, id2);
  // Each kept request has its own handler under its own id, so both have to be ended when the
  // selection fails.
  EXPECT_EQ(p.a.engine->GetResultsHandlers().Size(), 2u);
  pending->Invalidate();
  EXPECT_EQ(pending->GetStatus(), 2);
  for (Collected* c : {&first, &second}) {
    ASSERT_TRUE(c->signal->TimedWait(10000));
    EXPECT_EQ(c->signal->GetValue(), E_FAIL);
  }
  EXPECT_EQ(p.a.engine->GetResultsHandlers().Size(), 0u);
  // One publication for the failed handle, although two requests ended with it.
  EXPECT_EQ(p.a.recorder.Published().size(), 1u);
  pending->Release();
}

TEST(EngineSend, PlainSendsQueueWithTheirHeaders) {
  // Built with false, the engine leaves what is sent in outputs, so the queue can be counted.
  RunningEngine e(false);
  Client peer(ClientId::From(0, 4), nullptr);
  EXPECT_EQ(e.engine->SendText(peer, Message("{}"), SendOptions()), S_OK);
  char bytes[] = {1, 2};
  Binary bin(bytes, 2, nullptr);
  EXPECT_EQ(e.engine->SendBinary(peer, bin, SendOptions(-1, Interruption::none, TraceContext())), S_OK);
  EXPECT_EQ(e.outputs.Size(), 2u);
  peer->Close();
  EXPECT_EQ(e.engine->SendText(peer, Message("{}"), SendOptions()), E_FAIL);
  // Still 2: the send to the closed peer was refused without queueing anything.
  EXPECT_EQ(e.outputs.Size(), 2u);
}

TEST(EngineSend, FailedHandOverLeavesNoResultsHandler) {
  RunningEngine e;
  NodeId closed;
  Collected got;
  // A value no request id can take, so finding it unchanged shows that a failed send does not
  // write the id.
  int id = -7;
  EXPECT_EQ(request(*e.engine, *getImpl(closed), "x", got, id), E_FAIL);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(e.engine->GetResultsHandlers().Size(), 0u);
}

TEST(EngineSend, RequestAnswersThenOneEndOfAnswers) {
  Pair p;
  p.b.recorder.hook = [](int type, const std::string&, Channel& channel) {
    // Requests reach the hook with type 3 and plain texts with type 0, so other messages are left
    // unanswered.
    if (type != 3) return;
    channel.AnswerText(Message("a1"));
    channel.AnswerText(Message("a2"));
  };
  NodeId to(*p.a.engine, p.bInA);
  Collected got;
  int id = 0;
  ASSERT_EQ(request(*p.a.engine, *getImpl(to), "q", got, id), S_OK);
  // The signal comes with the end of answers, after the hook has returned, so both answers are in
  // by then and can be compared without polling.
  ASSERT_TRUE(got.signal->TimedWait(10000));
  EXPECT_EQ(got.signal->GetValue(), 0);
  EXPECT_EQ(got.Answers(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(p.a.engine->GetResultsHandlers().Size(), 0u);
}

TEST(EngineSend, AnsweringAPlainMessageSendsAPlainMessage) {
  Pair p;
  // Only b has a hook, so the pong is not answered in turn and the exchange ends there.
  p.b.recorder.hook = [](int type, const std::string& text, Channel& channel) {
    if (type == 0 && text == "ping") {
      EXPECT_EQ(channel.AnswerText(Message("pong")), S_OK);
    }
  };
  ASSERT_EQ(p.a.engine->SendText(p.bInA, Message("ping"), SendOptions()), S_OK);
  auto seen = p.a.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 0);
  EXPECT_EQ(seen[0].text, "pong");
}

TEST(EngineSend, InterruptionTravelsThroughThePeerHandle) {
  Pair p;
  // Atomic because the hook writes it while b handles the message and the test reads it from its
  // own thread.
  std::atomic<bool> sawInterrupt{false};
  p.b.recorder.hook = [&](int type, const std::string&, Channel& channel) {
    if (type != 3) return;
    // The loop is bounded: 20000 waits of 500 microseconds are about 10 seconds, less than the 15
    // the requester waits. A lost interruption therefore shows as a failed expectation, not as a
    // hang.
    for (int i = 0; i < 20000 && !channel.IsInterrupted(); ++i) usleep(500);
    sawInterrupt = channel.IsInterrupted();
    EXPECT_EQ(channel.GetInterruptedReason(), 1);
  };
  NodeId to(*p.a.engine, p.bInA);
  Interruption stop;
  Collected got;
  int id = 0;
  ASSERT_EQ(request(*p.a.engine, *getImpl(to), "long", got, id, SendOptions(-1, stop)), S_OK);
  // This may come before or after the hook has started; the polling loop in the hook copes with
  // both.
  EXPECT_EQ(stop.Interrupt(), S_OK);
  ASSERT_TRUE(got.signal->TimedWait(15000));
  EXPECT_TRUE(sawInterrupt.load());
}

TEST(EngineConnect, LocalConnectToItselfLoopsBack) {
  RunningEngine e;
  const std::uint64_t own = ClientId::From(0xFFFFFF, 9);
  // With no peer engine and its own id in all three places, the engine becomes its own peer: what
  // it sends comes back as input from own.
  Client self = e.engine->LocalConnect(nullptr, own, own, own);
  ASSERT_TRUE(self->IsValid());
  EXPECT_FALSE(self->IsClosed());
  ASSERT_EQ(e.engine->SendText(self, Message("echo"), SendOptions()), S_OK);
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "echo");
  EXPECT_EQ(seen[0].client, own);
}

TEST(EngineConnect, LocalConnectBetweenEngines) {
  RunningEngine a, b;
  const std::uint64_t idA = ClientId::From(0xFFFFFF, 1), idB = ClientId::From(0xFFFFFF, 2);
  // One call sets up both directions. Engine a gets a client for idB, and b comes to know a as
  // idA, the sender it sees below.
  Client bInA = a.engine->LocalConnect(b.engine, idB, idB, idA);
  ASSERT_EQ(a.engine->SendText(bInA, Message("hello"), SendOptions()), S_OK);
  auto seen = b.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client, idA);
  // b made no connect call of its own; the client it finds here was registered by the connect from
  // a.
  Client aInB = b.engine->FindClient(idA);
  ASSERT_TRUE(aInB->IsValid());
  ASSERT_EQ(b.engine->SendText(aInB, Message("back"), SendOptions()), S_OK);
  auto back = a.recorder.WaitFor(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].client, idB);
}

TEST(EngineConnect, ShmConnectWithoutListenerGivesAnEmptyClient) {
  RunningEngine e(false);
  // Failure is reported by an empty client that can still be asked for its state, so callers test
  // IsValid.
  Client c = e.engine->ShmConnect(ClientId::From(0, 3), 0x7ffffff1u);
  EXPECT_FALSE(c->IsValid());
  EXPECT_TRUE(c->IsClosed());
}

TEST(Immediate, SetPoolBindsTheUniqueName) {
  RunningEngine e;
  // Starts with id 0 and no connection; handling setPool is what gives it its id and its unique
  // name.
  Client peer(0, nullptr);
  NodeUid initiator;
  ChannelUid uid(initiator, 42);
  JSON::JOStream m;
  m.Add("_", "setPool");
  ClientId::Serialize(m, ClientId::From(0xFFFFFF, 77));
  UniqueName::Serialize(m, uid, std::nullopt);
  e.engine->PushInput(peer, toHeader(false, 2), m.ToMessage(), nullptr, &e.recorder);
  // The input is handled asynchronously, so the peer is examined only after the recorder has seen
  // the event.
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 1);
  // Of the id sent, the hypervisor part 0xFFFFFF is kept, while the node part 77 is replaced.
  EXPECT_EQ(ClientId::GetHypervisorId(peer->Get()), 0xFFFFFF);
  EXPECT_NE(ClientId::GetId(peer->Get()), 77);  // a locally generated id
  EXPECT_TRUE(peer->GetChannelUid() == uid);
  ASSERT_TRUE(peer->GetPeerUid().has_value());
  EXPECT_TRUE(*peer->GetPeerUid() == initiator);
}

// The responder goes on answering after the requester interrupted it: the
// later answers still reach the receiver, and its end of answers still
// ends the request.
TEST(EngineSend, AnswersAfterAnInterruptionStillArrive) {
  Pair p;
  p.b.recorder.hook = [](int type, const std::string&, Channel& channel) {
    if (type != 3) return;
    channel.AnswerText(Message("before"));
    for (int i = 0; i < 20000 && !channel.IsInterrupted(); ++i) usleep(500);
    // The text records how the loop ended, so running out of time cannot pass for an interruption.
    channel.AnswerText(Message(channel.IsInterrupted() ? "after" : "never interrupted"));
  };
  NodeId to(*p.a.engine, p.bInA);
  Interruption stop;
  Collected got;
  int id = 0;
  ASSERT_EQ(request(*p.a.engine, *getImpl(to), "long", got, id, SendOptions(-1, stop)), S_OK);
  // Waits for the first answer, so the interruption is sure to reach a hook that is already
  // running and has answered once.
  for (int i = 0; i < 20000 && got.Answers().empty(); ++i) usleep(500);
  EXPECT_EQ(stop.Interrupt(), S_OK);
  ASSERT_TRUE(got.signal->TimedWait(15000));
  EXPECT_EQ(got.Answers(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(p.a.engine->GetResultsHandlers().Size(), 0u);
}

// Request ids run modulo 0xFFFFFF: the last id and the first after the
// wrap travel in the 24-bit field of the header and each request's answers
// reach its own receiver.
TEST(EngineSend, RequestIdsWrapAcrossTheWire) {
  Pair p;
  p.b.recorder.hook = [](int type, const std::string& text, Channel& channel) {
    // The answer quotes the id read from the header that b received, so the expected texts check
    // what crossed the wire, not just what a assigned.
    if (type == 3) channel.AnswerText(Message(("re:" + text + "#" + std::to_string(Header::id(channel.GetHeader()))).c_str()));
  };
  // 0xFFFFFE is 16777214, the highest id. The next one is (16777214 + 1) modulo 16777215, which is
  // 0.
  p.a.engine->GetResultsHandlers().SetNextId(0xFFFFFE);
  NodeId to(*p.a.engine, p.bInA);
  Collected last, first;
  // Start at -1 because 0 is a valid id here and the second request is expected to get it.
  int lastId = -1, firstId = -1;
  ASSERT_EQ(request(*p.a.engine, *getImpl(to), "last", last, lastId), S_OK);
  ASSERT_EQ(request(*p.a.engine, *getImpl(to), "first", first, firstId), S_OK);
  EXPECT_EQ(lastId, 0xFFFFFE);
  EXPECT_EQ(firstId, 0);
  ASSERT_TRUE(last.signal->TimedWait(10000));
  ASSERT_TRUE(first.signal->TimedWait(10000));
  EXPECT_EQ(last.Answers(), std::vector<std::string>{"re:last#16777214"});
  EXPECT_EQ(first.Answers(), std::vector<std::string>{"re:first#0"});
}
