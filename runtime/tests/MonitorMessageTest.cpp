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
#include "runtime/node/QZSendOptions.h"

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

}  // namespace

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
