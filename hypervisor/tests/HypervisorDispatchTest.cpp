// The routing guards of the hypervisor, met by senders of every kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hypervisor/interpreter/QZHypervisorDispatch.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZLocalIPC.h"
#include "tests/fixtures/QZRemotePeer.h"

namespace {

class HypervisorDispatchTest : public ::testing::Test {
 protected:
  HypervisorDispatchTest() : errors_(context_) {}

  // A hypervisor (not running: the test thread plays its compute thread).
  QZ::HypervisorInterpreter& Make(bool authentication) {
    std::string text = "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}";
    if (authentication) text += ",\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\"}";
    text += "}";
    QZ::HypervisorSettings settings;
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder_.Write("s.json", text), &context_));
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(context_, QZ::getImpl(settings));
    return *hypervisor_->GetInterpreter();
  }
  int Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    return hypervisor_->GetInterpreter()->OnText(0, from, QZ::StringView(text), none);
  }

  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  QZ::Client remote_{QZ::ClientId::From(0, 5), new QZTest::RemoteIPC(false)};
  QZ::Client web_{QZ::ClientId::From(0, 6), new QZTest::RemoteIPC(true)};
};

// With authentication on, a peer is not trusted for merely not being a
// WebSocket client: only local senders, linked hypervisors and granted
// peers may command the hypervisor.
TEST_F(HypervisorDispatchTest, AuthenticationGuardsCommandsOfRemotePeers) {
  QZ::HypervisorInterpreter& h = Make(true);
  for (const char* key : {"addProvisioning", "killProcesses", "link", "grid", "freeze", "stop"}) {
    errors_.Clear();
    Send(remote_, std::string("{\"_\":\"") + key + "\"}");
    EXPECT_TRUE(errors_.Has(std::string("refused the message \"") + key + "\" from an unauthenticated peer"))
        << key;
  }
  EXPECT_FALSE(h.IsStopping());

  remote_->Grant();
  errors_.Clear();
  Send(remote_, "{\"_\":\"grid\"}");
  EXPECT_FALSE(errors_.Has("refused the message \"grid\""));
  Send(QZ::Client::Internal(), "{\"_\":\"stop\"}");
  EXPECT_TRUE(h.IsStopping());
}

// With authentication on, the hypervisor's state is read only by local
// senders, linked hypervisors and granted monitoring peers; anyone else is
// refused (and told so).
TEST_F(HypervisorDispatchTest, AuthenticationGuardsReadsOfTheState) {
  Make(true);
  const QZ::Client local(QZ::ClientId::From(0, 8), new QZ::LocalIPC());
  const QZ::Client link(QZ::ClientId::From(1, -2), new QZTest::RemoteIPC(false));
  const QZ::Client granted(QZ::ClientId::From(0, 9), new QZTest::RemoteIPC(false));
  granted->Grant();  // granted, but no monitoring user
  const struct {
    const QZ::Client* from;
    bool refused;
  } senders[] = {{&remote_, true}, {&web_, true}, {&granted, true}, {&local, false}, {&link, false}};
  for (const auto& sender : senders) {
    for (const char* key : {"graph", "usage?", "load?", "nbOfNodesPerPool?", "storeGet"}) {
      if (sender.from == &granted && (std::string(key) == "graph" || std::string(key) == "storeGet")) continue;
      errors_.Clear();
      Send(*sender.from, std::string("{\"_\":\"") + key + "\",\"mode\":1}");
      EXPECT_EQ(errors_.Has(std::string("refused the message \"") + key + "\" from an unauthenticated peer"),
                sender.refused)
          << key << " " << static_cast<int>(&sender - senders);
    }
  }
  // What every node asks stays open.
  errors_.Clear();
  Send(remote_, "{\"_\":\"revision\"}");
  Send(remote_, "{\"_\":\"nbHypervisors\"}");
  EXPECT_TRUE(errors_.Lines().empty());
}

// With authentication on, a process of this host is trusted only when it
// runs as the hypervisor's user or as root: another user's process is
// refused the local route and the commands, as a remote peer is.  Without
// authentication it is served.
TEST_F(HypervisorDispatchTest, AuthenticationTrustsLocalPeersOfTheHypervisorsUserOnly) {
  for (const bool authentication : {true, false}) {
    QZ::HypervisorInterpreter& h = Make(authentication);
    errors_.Clear();
    const QZ::Client other(QZ::ClientId::From(0, 11), new QZTest::OtherUserIPC());
    // (Only refused keys are sent: a served "execute" or "restart" would run.)
    const std::vector<std::string> keys =
        authentication ? std::vector<std::string>{"execute", "settings?", "addMonitoringUsers", "restart", "probes"}
                       : std::vector<std::string>{"settings?"};
    for (const std::string& key : keys) {
      Send(other, "{\"_\":\"" + key + "\",\"executable\":\"/bin/true\",\"users\":[\"*\"]}");
      EXPECT_EQ(errors_.Has("refused the message \"" + key + "\" from a local peer that runs as another user"),
                authentication)
          << key;
    }
    Send(other, "{\"_\":\"grid\"}");
    EXPECT_EQ(errors_.Has("refused the message \"grid\" from an unauthenticated peer"), authentication);
    Send(other, "{\"_\":\"stop\"}");
    EXPECT_EQ(h.IsStopping(), !authentication);
    hypervisor_.reset();
  }
  // The hypervisor's own user is served as before.
  QZ::HypervisorInterpreter& h = Make(true);
  const QZ::Client own(QZ::ClientId::From(0, 12), new QZ::LocalIPC());
  errors_.Clear();
  Send(own, "{\"_\":\"settings?\"}");
  EXPECT_FALSE(errors_.Has("refused"));
  Send(own, "{\"_\":\"stop\"}");
  EXPECT_TRUE(h.IsStopping());
}

TEST_F(HypervisorDispatchTest, WithoutAuthenticationAnyNonWebSocketPeerMayCommand) {
  QZ::HypervisorInterpreter& h = Make(false);
  Send(remote_, "{\"_\":\"link\"}");
  EXPECT_FALSE(errors_.Has("refused the message \"link\""));
  // A WebSocket client never reaches these keys: its stop is a message of an unknown sender.
  Send(web_, "{\"_\":\"stop\"}");
  EXPECT_FALSE(h.IsStopping());
  EXPECT_TRUE(errors_.Has("received a message from an unknown sender: a message \"stop\" of 12 bytes"));
  Send(remote_, "{\"_\":\"stop\"}");
  EXPECT_TRUE(h.IsStopping());
  // While stopping, everything but its end is dropped.
  errors_.Clear();
  EXPECT_EQ(Send(remote_, "{\"_\":\"createNode\"}"), 0);
  EXPECT_TRUE(errors_.Lines().empty());
}

// A stop that asks for no node refuses while one is connected; a delayed
// stop looks again while nodes remain and ends at the latest when its time
// is up.
TEST_F(HypervisorDispatchTest, StopsThatWaitForNodes) {
  QZ::HypervisorInterpreter& h = Make(false);
  Send(remote_, R"({"_":"createNode","pool":"p","uuid":"u"})");
  Send(remote_, R"({"_":"stop","stopOptions":1})");
  EXPECT_TRUE(errors_.Has("Hypervisor not stopped as there is still Nodes connected to it ( p )."));
  EXPECT_FALSE(h.IsStopping());

  QZ::DelayedEvents& events = h.GetEngine().GetDelayedEvents();
  const std::size_t before = events.Size();
  Send(remote_, R"({"_":"stop","stopOptions":16,"delayedTimeout":30})");
  EXPECT_FALSE(h.IsStopping());
  EXPECT_EQ(events.Size(), before + 2);  // the next look and the time-out
  Send(QZ::Client::Internal(), R"({"_":"stopDelayed","stopOptions":16,"delayedTimeout":30})");
  EXPECT_FALSE(h.IsStopping());
  EXPECT_EQ(events.Size(), before + 3);  // looks again later
  Send(QZ::Client::Internal(), R"({"_":"stopTimeout"})");
  EXPECT_TRUE(h.IsStopping());
}

TEST_F(HypervisorDispatchTest, WebSocketTextsAreBoundedAndParsed) {
  Make(false);
  const std::string prefix = "{\"_\":\"revision\",\"p\":\"";
  const std::string exact = prefix + std::string(65536 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(Send(web_, exact), 0);
  EXPECT_FALSE(web_->IsRejected());
  EXPECT_EQ(Send(web_, exact + " "), 1);
  EXPECT_TRUE(web_->IsRejected());
  EXPECT_TRUE(errors_.Has("The hypervisor received an oversized message from websocket"));
  EXPECT_EQ(Send(remote_, "[1]"), 1);
  EXPECT_TRUE(errors_.Has("The hypervisor received an invalid message: a message of 3 bytes"));
}

TEST_F(HypervisorDispatchTest, EveryKeyIsRoutedOnce) {
  std::size_t count = 0;
  const QZ::HypervisorDispatch::Entry* table = QZ::HypervisorDispatch::Table(count);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = i + 1; j < count; ++j)
      EXPECT_FALSE(std::string(table[i].key) == table[j].key && table[i].route == table[j].route) << table[i].key;
}

TEST_F(HypervisorDispatchTest, UsageReportsAreCountedForUsagePools) {
  QZ::HypervisorInterpreter& h = Make(false);
  h.GetSettings().AddUsagePool("render*");
  Send(remote_, "{\"_\":\"usage!\",\"pool\":\"RenderA\",\"usage\":\"frames\",\"increment\":5}");
  Send(remote_, "{\"_\":\"usage!\",\"pool\":\"other\",\"usage\":\"frames\",\"increment\":5}");
  JSON::JOStream out;
  h.GetSettings().SerializeUsage(out, 1);
  const JSON::JIStream all = JSON::JIStream(out).ReadObject("cumulativeUsage").ReadObject("");
  EXPECT_EQ(all.ReadObject("RenderA").ReadUint32("frames"), 5u);
  EXPECT_FALSE(all.Exist("other"));
}

// The periodic work: a late loop says by how much; each loop and each ping
// schedules the next one, the ping only while its period is above 0.
TEST_F(HypervisorDispatchTest, LoopAndPingScheduleTheirNextRound) {
  QZ::HypervisorInterpreter& h = Make(false);
  QZ::DelayedEvents& events = h.GetEngine().GetDelayedEvents();
  const std::size_t before = events.Size();
  Send(QZ::Client::Internal(), "{\"_\":\"loop\"}");
  EXPECT_EQ(events.Size(), before + 1);
  EXPECT_FALSE(errors_.Has("Hypervisor loop delayed"));
  Send(QZ::Client::Internal(), "{\"_\":\"loop\",\"expected\":1000}");
  EXPECT_TRUE(errors_.Has("Hypervisor loop delayed by "));
  EXPECT_EQ(events.Size(), before + 2);

  Send(QZ::Client::Internal(), "{\"_\":\"pingNode\"}");
  EXPECT_EQ(events.Size(), before + 3);
  h.GetSettings().pingTimeoutInSeconds = 0;
  Send(QZ::Client::Internal(), "{\"_\":\"pingNode\"}");
  EXPECT_EQ(events.Size(), before + 3);
  // Only the hypervisor's own engine drives its periodic work.
  Send(remote_, "{\"_\":\"loop\"}");
  EXPECT_EQ(events.Size(), before + 3);
}

}  // namespace
