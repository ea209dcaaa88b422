#include "runtime/transport/QZLocalIPC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"

using namespace QZ;
using QZTest::RunningEngine;

TEST(LocalIPC, TwoEnginesExchangeMessages) {
  RunningEngine a, b;
  auto [bInA, aInB] = QZTest::connect(*a.engine, *b.engine);
  b.recorder.hook = [&, aInB = aInB](int, const std::string& text, Channel&) {
    if (text.rfind("ping", 0) == 0) b.outputs.Push(aInB, toHeader(false), Message(("pong" + text.substr(4)).c_str()));
  };
  for (int i = 0; i < 100; ++i) a.outputs.Push(bInA, toHeader(false), Message(("ping" + std::to_string(i)).c_str()));
  auto seen = a.recorder.WaitFor(100);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(seen[i].text, "pong" + std::to_string(i));  // in order
    EXPECT_EQ(seen[i].client, bInA->Get());
  }
}

TEST(LocalIPC, StoppedPeerIsSeenLostAndGetsNothing) {
  RunningEngine a, b;
  auto [bInA, aInB] = QZTest::connect(*a.engine, *b.engine);
  b.Shutdown();  // b stops; a's transport reports the connection lost in its next step
  auto seen = a.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "{\"_\":\"clientClosed\"}");
  EXPECT_EQ(seen[0].type, 1);
  EXPECT_TRUE(bInA->IsClosed());
  while (a.recorder.IoClosed() == 0) std::this_thread::yield();

  // Sending to a stopped target finishes the output and delivers nothing.
  Output out(bInA, toHeader(false), Message("late"), nullptr);
  EXPECT_TRUE(bInA->GetTransport()->Send(out));
}

TEST(LocalIPC, TransportKeepsItsTargetAlive) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* target = new Engine(connectors, outputs, false, "p");
  auto* ipc = new LocalIPC();
  Client as(ClientId::From(0, 1), nullptr);
  ipc->SetFrom(target, as);
  target->Close(nullptr);
  target->Release();  // the owner's reference; the transport still holds one
  Client via(ClientId::From(0, 2), ipc);
  QZTest::Recorder rec;
  EXPECT_FALSE(ipc->Listen(*target, via, rec, 0));  // target alive (sanitizers would object otherwise)
  Output out(via, toHeader(false), Message("x"), nullptr);
  EXPECT_TRUE(ipc->Send(out));
  ipc->Close();
  EXPECT_TRUE(ipc->Listen(*target, via, rec, 0));  // closed: lost
}  // the client deletes the transport, which releases the engine

// Sends read the route without a lock while other threads re-target and
// close the transport: every send lands in the live target (the sanitizer
// builds object to a route freed under a send), none is lost, and the
// target is let go once the transport is gone.
TEST(LocalIPC, RetargetAndCloseWhileSending) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* target = new Engine(connectors, outputs, false, "p");  // not started: inputs stay queued
  auto* ipc = new LocalIPC();
  Client via(ClientId::From(0, 2), ipc);
  ipc->SetFrom(target, Client(ClientId::From(0, 1), nullptr));
  constexpr int kSends = 20000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) {
      Output out(via, toHeader(false), Message("x"), nullptr);
      EXPECT_TRUE(ipc->Send(out));
    }
    done = true;
  });
  for (int i = 1; !done; ++i) {
    ipc->SetFrom(target, Client(ClientId::From(0, i), nullptr));
    if (i % 3 == 0) ipc->Close();
  }
  sender.join();
  EXPECT_EQ(target->GetInputsCount(), static_cast<std::size_t>(kSends));
  target->Close(nullptr);
  target->Release();
}

TEST(Transport, DefaultsAndConnectors) {
  struct Minimal : IPC {
    bool Send(Output&) override { return true; }
  } ipc;
  EXPECT_EQ(ipc.GetSocketHandle(), -1);
  EXPECT_EQ(ipc.GetIP(), "");
  EXPECT_EQ(ipc.LastPong(), 0.0);
  EXPECT_FALSE(ipc.IsLocal());
  EXPECT_FALSE(ipc.IsWebSocket());

  ConnectorComposite none;
  Clients clients;
  none.Accept(clients, 0);
  EXPECT_EQ(clients.Size(), 0u);

  struct Case {
    std::unique_ptr<ConnectorInfos> infos;
    std::string url;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<WebConnectorInfos>(8443, true, "", false), "wss://localhost:8443",
                   "{\"noSelfConnect\":false,\"port\":8443,\"ssl\":true,\"type\":3,\"url\":\"\"}"});
  cases.push_back({std::make_unique<WebConnectorInfos>(80, false, "wss://pub.example/x", true), "wss://pub.example/x",
                   "{\"noSelfConnect\":true,\"port\":80,\"ssl\":false,\"type\":3,\"url\":\"wss://pub.example/x\"}"});
  cases.push_back({std::make_unique<SocketConnectorInfos>(4000, true), "qz+ssl://localhost:4000",
                   "{\"port\":4000,\"ssl\":true,\"type\":2}"});
  cases.push_back({std::make_unique<ShmConnectorInfos>(42u), "qz+shm://42", "{\"shm\":42,\"type\":1}"});
  cases.push_back({std::make_unique<CtxConnectorInfos>(7u), "qz+ctx://7", "{\"type\":0}"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.infos->GetUrl().ToString(), c.url);
    JSON::JOStream out;
    c.infos->Serialize(out);
    EXPECT_EQ(out.ToString(), c.json);
  }
}
