// The "graph" answers: what a local tool reads and what a monitoring client
// reads, which nodes each shows, and who may read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZHostCounters.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/node/QZConnectionInfos.h"

namespace {

class GraphAnswerTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // A hypervisor with nodes of a user pool, an internal pool and a hosted store.
  QZ::HypervisorInterpreter& MakeWithNodes(const std::string& settings = "\"group\":\"G\"") {
    QZ::HypervisorInterpreter& h = Make(settings);
    Register(100, "P");
    Register(101, "qz.tool");
    Register(102, "qz.store.s1");
    return h;
  }
  void Register(int id, const std::string& pool) {
    QZ::Channel none;
    const std::string text = R"({"_":"createNode","hostname":"h","pool":")" + pool + R"(","uuid":")" +
                             QZ::NodeUid().GetStringView().ToString() + "\"}";
    Interpreter().OnText(0, MakeClient(id), QZ::StringView(text), none);
  }
  // The answers that from receives to its request text.
  std::vector<std::string> Ask(const QZ::Client& from, const std::string& text) {
    DropSent();
    {
      QZ::Channel request(new QZ::ChannelImpl(from, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      Interpreter().OnText(0, from, QZ::StringView(text), request);
    }
    std::vector<std::string> answers;
    for (std::string& sent : Sent(from))
      if (!sent.empty()) answers.push_back(std::move(sent));
    return answers;
  }
  // The single answer, parsed (an empty object when there is not exactly one).
  JSON::JIStream AskOne(const QZ::Client& from, const std::string& text) {
    const std::vector<std::string> answers = Ask(from, text);
    JSON::JIStream json;
    if (answers.size() == 1) EXPECT_TRUE(json.Parse(answers[0].c_str(), false)) << answers[0];
    else ADD_FAILURE() << answers.size() << " answers to " << text;
    return json;
  }
  static std::vector<std::string> Strings(const JSON::JIStream& answer, const char* key) {
    std::vector<std::string> texts;
    for (const QZ::StringView& text : answer.ReadStringViews(key)) texts.push_back(text.ToString());
    return texts;
  }
  static std::vector<std::string> Pools(const JSON::JIStream& answer) {
    std::vector<std::string> pools;
    for (const JSON::JIStream& node : answer.ReadObjects("nodes"))
      if (node.Exist("pool")) pools.push_back(node.ReadStringView("pool").ToString());
    return pools;
  }
};

TEST_F(GraphAnswerTest, LocalToolsReadTheHypervisorAndItsUserNodes) {
  QZ::HypervisorInterpreter& h = MakeWithNodes();
  const JSON::JIStream answer = AskOne(MakeClient(8), R"({"_":"graph"})");
  EXPECT_EQ(answer.ReadInteger("revision"), 428260212);
  EXPECT_EQ(answer.ReadStringView("group").ToString(), "G");
  EXPECT_EQ(answer.ReadStringView("hostname").ToString(), h.GetIdentifier().GetHostname());
  EXPECT_EQ(answer.ReadUint32("port"), h.GetIdentifier().GetPort());
  EXPECT_TRUE(answer.Exist("links"));
  EXPECT_EQ(Strings(answer, "stores"), std::vector<std::string>{"s1"});
  // Internal pools are never shown to a local tool.
  EXPECT_EQ(Pools(answer), std::vector<std::string>{"P"});
  for (const char* absent : {"lastSecret", "monitoringUsers", "simulController", "scalability", "settingsRawFile"})
    EXPECT_FALSE(answer.Exist(absent)) << absent;

  Settings().SetSimulMode(2);
  EXPECT_TRUE(AskOne(MakeClient(9), R"({"_":"graph","debug":true})").ReadBoolean("simulController"));

  // Once a secret came, its time is shown, never the secret.
  QZ::Channel none;
  Interpreter().OnText(0, MakeClient(10), QZ::StringView(R"({"_":"secret!","name":"svc","key":"hidden-k9"})"), none);
  ASSERT_NE(h.GetLastSecret(), 0u);
  const std::vector<std::string> withSecret = Ask(MakeClient(11), R"({"_":"graph"})");
  ASSERT_EQ(withSecret.size(), 1u);
  EXPECT_EQ(withSecret[0].find("hidden-k9"), std::string::npos);
  JSON::JIStream read;
  ASSERT_TRUE(read.Parse(withSecret[0].c_str(), false));
  EXPECT_EQ(read.ReadUint64("lastSecret"), h.GetLastSecret());
}

// The freeze flag of a monitoring answer is the hypervisor's own at the
// time of the answer, not the one its last loop recorded.
TEST_F(GraphAnswerTest, TheFreezeFlagIsTheCurrentOne) {
  QZ::HypervisorInterpreter& h = Make();
  QZ::Channel none;
  const auto freeze = [&](bool status) {
    const std::string text = std::string(R"({"_":"freeze","status":)") + (status ? "true" : "false") + "}";
    h.OnText(0, QZ::Client::Internal(), QZ::StringView(text), none);
  };
  const auto loop = [&] { h.GetHypervisors().UpdateInfo(h.ComputeLoad()); };
  freeze(true);
  loop();
  freeze(false);
  EXPECT_FALSE(AskOne(MakeClient(40, false), R"({"_":"graph"})").ReadBoolean("freeze"));
  loop();
  freeze(true);
  EXPECT_TRUE(AskOne(MakeClient(41, false), R"({"_":"graph"})").ReadBoolean("freeze"));
}

TEST_F(GraphAnswerTest, MonitoringClientsSeeInternalPoolsOnlyWhenDebugging) {
  MakeWithNodes();
  struct Case {
    const char* request;
    std::vector<std::string> pools;
  };
  const Case cases[] = {
      {R"({"_":"graph"})", {"P"}},
      {R"({"_":"graph","debug":true})", {"P", "qz.tool", "qz.store.s1"}},
  };
  int id = 20;
  for (const Case& c : cases) {
    const JSON::JIStream answer = AskOne(MakeClient(id++, false), c.request);
    std::vector<std::string> pools = Pools(answer);
    std::sort(pools.begin(), pools.end());
    std::vector<std::string> expected = c.pools;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pools, expected) << c.request;
    EXPECT_EQ(answer.ReadInteger("id"), 0);
    EXPECT_EQ(Strings(answer, "stores"), std::vector<std::string>{"s1"});
    EXPECT_NE(answer.ReadStringView("settingsRawFile").ToString().find("\"G\""), std::string::npos);
    for (const char* key : {"hostname", "port", "revision", "sec", "provisioning", "group", "links", "cpuLoad"})
      EXPECT_TRUE(answer.Exist(key)) << key;
  }
}

// The host's network rates per interface and its disk rates, when asked.
TEST_F(GraphAnswerTest, NetworkAndDiskRatesAreGivenWhenAsked) {
  Make();
  const JSON::JIStream plain = AskOne(MakeClient(40, false), R"({"_":"graph"})");
  for (const char* key : {"network", "bytesReadPerSecond", "bytesWrittenPerSecond"})
    EXPECT_FALSE(plain.Exist(key)) << key;

  const JSON::JIStream answer = AskOne(MakeClient(41, false), R"({"_":"graph","network":true,"disk":true})");
  std::map<std::string, QZ::InterfaceCounters> interfaces;
  if (QZ::hostNetworkCounters(interfaces)) {
    std::vector<std::string> names;
    for (const JSON::JIStream& entry : answer.ReadObjects("network")) {
      names.push_back(entry.ReadStringView("name").ToString());
      EXPECT_TRUE(entry.Exist("download") && entry.Exist("upload")) << names.back();
      EXPECT_GE(entry.ReadDouble("download"), 0.0);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
  }
  std::uint64_t read = 0, written = 0;
  const bool disks = QZ::hostDiskCounters(read, written);
  EXPECT_EQ(answer.Exist("bytesReadPerSecond"), disks);
  EXPECT_EQ(answer.Exist("bytesWrittenPerSecond"), disks);
}

// A monitoring client that never registered gets the next client id, and
// its "stopMonitoring" waits in the engine for its disconnection.
TEST_F(GraphAnswerTest, UnregisteredMonitoringClientsGetIdsAndAStopOnDisconnection) {
  QZ::HypervisorInterpreter& h = Make();
  const std::int32_t before = h.GetClientCounter();
  for (int n = 1; n <= 2; ++n) {
    const QZ::Client web = MakeClient(0, false, true);
    AskOne(web, R"({"_":"graph","uniqueName":"u"})");
    EXPECT_EQ(web->Get(), QZ::ClientId::From(0, before + n));
    QZ::Input* kept = Engine().Pop(false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(QZ::Header::type(kept->header), 8);
    EXPECT_EQ(kept->client, web);
    EXPECT_NE(std::string(static_cast<const char*>(kept->body.GetData()), kept->body.GetSize()).find("stopMonitoring"),
              std::string::npos);
    delete kept;
  }
}

TEST_F(GraphAnswerTest, WithAuthenticationOnlyMonitoringUsersReadTheGraph) {
  QZ::HypervisorInterpreter& h =
      MakeWithNodes(R"("authentication":{"tollbayURL":"https://cas.example/cas"})");
  // A WebSocket client that was never granted is told it may not.
  EXPECT_EQ(Ask(MakeClient(30, false, true), R"({"_":"graph"})"),
            std::vector<std::string>{"ERROR: The hypervisor refused the message \"graph\" from an unauthenticated peer"});
  // Nor does a socket peer of another host that was never granted read the
  // state; a tool of this host does.
  for (const char* key : {"graph", "usage?", "load?", "nbOfNodesPerPool?"}) {
    const std::string question = std::string(R"({"_":")") + key + R"(","mode":1})";
    EXPECT_EQ(Ask(MakeClient(40, false, false), question),
              std::vector<std::string>{std::string("ERROR: The hypervisor refused the message \"") + key +
                                       "\" from an unauthenticated peer"})
        << key;
    const std::vector<std::string> local = Ask(MakeClient(41, true, false), question);
    ASSERT_FALSE(local.empty()) << key;
    EXPECT_EQ(local[0].rfind("ERROR", 0), std::string::npos) << key;
  }
  EXPECT_TRUE(errors_.Has("refused the message \"graph\" from an unauthenticated peer"));

  const QZ::Client bob = MakeClient(31, false, true);
  bob->Grant(new QZ::ConnectionInfos("h", "bob", "https://svc", "uuid-b"));
  EXPECT_TRUE(Ask(bob, R"({"_":"graph"})").empty());
  EXPECT_TRUE(errors_.Has("Unauthorized monitoring access by 'bob'"));
  EXPECT_TRUE(bob->IsRejected());

  h.AddMonitoringUsers({"B*"});
  const QZ::Client bert = MakeClient(32, false, true);
  bert->Grant(new QZ::ConnectionInfos("h", "bert", "https://svc", "uuid-c"));
  const JSON::JIStream answer = AskOne(bert, R"({"_":"graph"})");
  EXPECT_EQ(answer.ReadStringView("casuser").ToString(), "bert");
  EXPECT_EQ(Strings(answer, "monitoringUsers"), std::vector<std::string>{"B*"});
  EXPECT_EQ(Pools(answer), std::vector<std::string>{"P"});
  // A granted monitoring user reads the other state as well; a granted peer
  // that is none is refused.
  EXPECT_TRUE(AskOne(bert, R"({"_":"usage?","mode":1})").Exist("cumulativeUsage"));
  const QZ::Client carl = MakeClient(33, false, false);
  carl->Grant(new QZ::ConnectionInfos("h", "carl", "https://svc", "uuid-d"));
  EXPECT_EQ(Ask(carl, R"({"_":"load?"})"),
            std::vector<std::string>{"ERROR: The hypervisor refused the message \"load?\" from an unauthenticated peer"});
}

// A client's "graph" also goes to every linked hypervisor: the client gets
// their answers as they come, then this hypervisor's own once all have ended.
TEST_F(GraphAnswerTest, AnswersOfLinkedHypervisorsAreRelayedBeforeTheOwnOne) {
  QZ::HypervisorInterpreter& h = Make();
  int index = 0;
  const QZ::Client link = MakeLink(index);

  const QZ::Client monitor = MakeClient(40, false);
  EXPECT_TRUE(Ask(monitor, R"({"_":"graph"})").empty());
  const auto forwarded = SentWithHeaders(link);
  ASSERT_EQ(forwarded.size(), 1u);
  JSON::JIStream request;
  ASSERT_TRUE(request.Parse(forwarded[0].second.c_str(), false)) << forwarded[0].second;
  EXPECT_EQ(request.ReadInteger("distantId"), index);
  EXPECT_EQ(request.ReadInteger("id"), 40);  // the requester, named grid-wide

  const int requestId = QZ::Header::id(forwarded[0].first);
  Engine().PushInput(link, QZ::toHeader(false, requestId, 4), QZ::Message(R"({"id":1,"port":7000})"), nullptr,
                     nullptr);
  Engine().PushInput(link, QZ::toHeader(true, requestId, 5), QZ::Binary(), nullptr, nullptr);
  for (int i = 0; i < 10 && Engine().Callback(h).treated; ++i) {
  }
  std::vector<std::string> answers;
  for (std::string& sent : Sent(monitor))
    if (!sent.empty()) answers.push_back(std::move(sent));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], R"({"id":1,"port":7000})");
  JSON::JIStream own;
  ASSERT_TRUE(own.Parse(answers[1].c_str(), false));
  EXPECT_EQ(own.ReadInteger("id"), 0);
  EXPECT_EQ(own.ReadUint32("port"), h.GetIdentifier().GetPort());
}

}  // namespace
