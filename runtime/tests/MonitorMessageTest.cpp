// The message monitor: one word counter for sends and receives, records kept
// while the monitor node is pending and sent in order once it is connected.
#include "runtime/engine/QZMonitorMessage.h"

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZLambdaResults.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZIPC.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

long long intOf(const std::string& json, const char* key) {
  JSON::JIStream in;
  if (!in.Parse(StringView(json.data(), json.size()), true)) return -999999;
  return in.ReadInt64(key);
}

// A client of engine a that delivers into engine b as client asSeenByB.
Client wire(Engine& a, Engine& b, std::uint64_t idInA, std::uint64_t idInB) {
  auto* toB = new LocalIPC();
  Client inA(idInA, toB);
  toB->SetFrom(&b, Client(idInB, nullptr));
  a.GetClients().Add(inA);
  return inA;
}

// A byte-stream transport: frames every output as a socket does and keeps the bytes.
struct FramedSocket : IPC {
  bool Send(Output& out) override {
    return out.Send(
        [this](const char* p, std::size_t n) {
          std::lock_guard<std::mutex> g(mutex);
          frames.append(p, n);
          return n;
        },
        nullptr);
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> g(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::string frames;
};

// The first records: the send record of copy and its copy, then a record of
// type next about the same message (same monitor word).
void expectSentThen(const std::vector<std::string>& records, const std::string& copy, long long next) {
  EXPECT_EQ(intOf(records[0], "type"), 0) << records[0];
  EXPECT_EQ(records[1], copy);
  EXPECT_EQ(intOf(records[2], "type"), next) << records[2];
  EXPECT_EQ(intOf(records[2], "uniqueId"), intOf(records[0], "uniqueId"));
}

// A watched engine whose monitor node is connected from the start.
struct Watched {
  Watched() {
    Client hypervisor = wire(*engine(), *monitorNode.engine, ClientId::From(0, -2), ClientId::From(0, 50));
    EXPECT_EQ(engine()->StartMonitor(nullptr, hypervisor), S_OK);
    Client monitorClient = wire(*engine(), *monitorNode.engine, ClientId::From(0, 60), ClientId::From(0, 61));
    engine()->GetMonitor()->GetHandle().SetClient(monitorClient);
    EXPECT_EQ(monitorNode.recorder.WaitFor(1).size(), 1u);  // the "id?" to the hypervisor
  }
  Engine* engine() { return watched.engine; }
  // Records (and payload copies) after the "id?", once n of them came.
  std::vector<std::string> Records(std::size_t n) {
    auto seen = monitorNode.recorder.WaitFor(n + 1);
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < seen.size(); ++i) texts.push_back(seen[i].text);
    return texts;
  }
  QZTest::RunningEngine monitorNode;
  QZTest::RunningEngine watched{true, true};
};

}  // namespace

// A monitored message whose body the write changed (here by its trace
// context's extension block) is followed by a record of its size on the
// wire once a byte-stream transport has written it; one written as queued
// gets no such record.
TEST(MonitorMessage, SizeOnTheWireFollowsTheWrite) {
  Watched w;
  auto* socket = new FramedSocket();
  Client user(ClientId::From(0, 5), socket);

  ASSERT_EQ(w.engine()->SendText(user, Message("traced"), SendOptions(-1, Interruption::none, TraceContext(true))),
            S_OK);
  auto records = w.Records(3);
  ASSERT_EQ(records.size(), 3u);
  expectSentThen(records, "traced", 5);
  {
    // One small frame: 0x82, the length, the 8-byte monitored header, then
    // the body as written (extension block included).
    std::lock_guard<std::mutex> g(socket->mutex);
    ASSERT_GE(socket->frames.size(), 2u);
    const std::size_t frameLength = static_cast<unsigned char>(socket->frames[1]) & 0x7F;
    EXPECT_EQ(socket->frames.size(), 2 + frameLength);
    EXPECT_EQ(intOf(records[2], "compressedSize"), static_cast<long long>(frameLength - 8));
    EXPECT_GT(frameLength - 8, std::string("traced").size());
  }

  const std::size_t before = socket->Size();
  ASSERT_EQ(w.engine()->SendText(user, Message("plain"), SendOptions()), S_OK);
  for (int i = 0; i < 2000 && socket->Size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(socket->Size(), before);
  w.engine()->Monitor("end", 0);
  records = w.Records(6);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(intOf(records[3], "type"), 0);
  EXPECT_EQ(records[4], "plain");
  EXPECT_EQ(intOf(records[5], "type"), 4) << records[5];  // no size record before it
}

// An answer put at the front of the input queue is recorded as received,
// with the word its send record took.
TEST(MonitorMessage, AnswerPutInFrontIsRecordedAsReceived) {
  Watched w;
  Client user(ClientId::From(0, 5), nullptr);
  auto* results = new LambdaResults(w.engine(), [](const Message&, Channel&) { return 0; });
  results->AddRef();
  {
    Channel request(new ChannelImpl(user, toHeader(false, 7, 3), w.engine(), nullptr));
    EXPECT_EQ(request.PushFrontInput(results, Message("front")), S_OK);
  }
  auto records = w.Records(4);
  ASSERT_GE(records.size(), 4u);
  expectSentThen(records, "front", 1);
  EXPECT_EQ(records[3], "front");  // the received message's copy
  results->Release();
}

TEST(MonitorMessage, RecordsWaitForTheMonitorNodeAndShareOneCounter) {
  RunningEngine monitorNode;
  RunningEngine watched(true, true);
  Engine* engine = watched.engine;
  MonitorMessage* monitor = engine->GetMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_FALSE(engine->IsMonitorEnabled());

  Client hypervisor = wire(*engine, *monitorNode.engine, ClientId::From(0, -2), ClientId::From(0, 50));
  EXPECT_EQ(engine->StartMonitor(nullptr, hypervisor), S_OK);
  EXPECT_EQ(engine->StartMonitor(nullptr, hypervisor), S_OK);  // already pending: no second "id?"
  EXPECT_TRUE(engine->IsMonitorEnabled());
  auto seen = monitorNode.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].text.find("\"_\":\"id?\""), std::string::npos);
  EXPECT_NE(seen[0].text.find("qz.local.monitor"), std::string::npos);

  Client user(ClientId::From(0, 5), nullptr);
  EXPECT_EQ(engine->SendText(user, Message("out1"), SendOptions()), S_OK);
  std::uint64_t received = toHeader(false);
  monitor->MonitorReceive(user, received, Message("in"));
  EXPECT_EQ(static_cast<int>(static_cast<std::uint32_t>(received)), -2);
  std::uint64_t relayed = Header::addMonitor(toHeader(false), 77);
  monitor->MonitorReceive(user, relayed, Message("relayed"));  // keeps the sender's word
  std::uint64_t internal = toHeader(false, 2);
  monitor->MonitorSend(user, internal, Message("never"));  // type 2 is not monitored
  EXPECT_EQ(engine->SendText(user, Message("out2"), SendOptions()), S_OK);
  EXPECT_EQ(monitor->GetHandle().CacheSize(), 8u);

  Client monitorClient = wire(*engine, *monitorNode.engine, ClientId::From(0, 60), ClientId::From(0, 61));
  monitor->GetHandle().SetClient(monitorClient);
  seen = monitorNode.recorder.WaitFor(9);
  ASSERT_EQ(seen.size(), 9u);
  const long long types[] = {0, 1, 1, 0};
  const long long words[] = {1, -2, 77, 3};
  const char* copies[] = {"out1", "in", "relayed", "out2"};
  for (int i = 0; i < 4; ++i) {
    const std::string& record = seen[1 + 2 * i].text;
    EXPECT_EQ(intOf(record, "type"), types[i]) << record;
    EXPECT_EQ(intOf(record, "uniqueId"), words[i]) << record;
    EXPECT_EQ(intOf(record, "id"), 5) << record;
    EXPECT_EQ(seen[2 + 2 * i].text, copies[i]);
  }
}
