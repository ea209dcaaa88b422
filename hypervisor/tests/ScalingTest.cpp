// Scaling decisions with real node processes: a request that no node
// serves starts one from the pool's launcher and is served when it
// registers; a request for an identifier waits for the grid's agreement;
// the answers to a linked hypervisor's "scale?"; refusals answered at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZScalingConsensus.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace {

using QZ::Criterion;

class ScalingTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  ~ScalingTest() override {
    if (hypervisor_) Send(R"({"_":"killProcesses"})");
  }
  void Send(const std::string& text, const QZ::Client& from = QZ::Client::Internal()) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  // A hypervisor whose pool P starts a script that records its arguments
  // (one per line) and stays up.
  QZ::HypervisorInterpreter& MakeWithRecorder(const std::string& extra = "") {
    args_ = folder_.Path() + "/args.txt";
    const std::string script =
        folder_.Write("node.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_ +
                                     "'\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    return Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["P"],)"
                R"("launcher":{"executable":")" + script + R"( <QZ_OPTIONS>"})" + extra + "}]}");
  }
  std::vector<std::string> Args(std::size_t n) {
    std::vector<std::string> lines;
    for (int waited = 0; waited < 5000 && lines.size() < n; waited += 10) {
      ::usleep(10000);
      std::ifstream in(args_);
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  QZ::Client Register(int id, const std::string& pool, const std::string& extra = "") {
    const QZ::Client client = MakeClient(id);
    Send(R"({"_":"createNode","hostname":"h","pool":")" + pool + R"(","uuid":")" +
             QZ::NodeUid().GetStringView().ToString() + "\"" + extra + "}",
         client);
    return client;
  }
  void Ask(const QZ::Client& requester, const std::string& pool, const Criterion& criterion) {
    JSON::JOStream message;
    message.Add("_", "id?");
    message.Add("pool", pool.c_str());
    QZ::Constraint::Serialize(criterion, message);
    Send(message.ToString(), requester);
  }
  std::vector<int> Ids(const QZ::Client& client) {
    std::vector<int> ids;
    for (const JSON::JIStream& m : SentWithKey(client, "id!"))
      ids.push_back(m.Exist("status") ? -1 : m.ReadInteger("id"));
    return ids;
  }
  // The pre-declared vertices of pool.
  std::vector<QZ::GraphNode*> PreDeclared(const std::string& pool) {
    std::vector<QZ::GraphNode*> found;
    for (const auto& [client, vertex] : Interpreter().GetGraph())
      if (vertex->GetPoolName() == pool && vertex->IsPreDeclared()) found.push_back(vertex);
    return found;
  }
  // The answers a linked hypervisor gets to its "scale?".
  std::vector<std::string> AskScale(const QZ::Client& link, const std::string& text) {
    Answers(link);  // what came before
    {
      QZ::Channel request(new QZ::ChannelImpl(link, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      Interpreter().OnText(0, link, QZ::StringView(text), request);
    }
    return Answers(link);
  }
  // The answers among what link received (the messages it is sent have a key).
  std::vector<std::string> Answers(const QZ::Client& link) {
    std::vector<std::string> answers;
    for (std::string& sent : Sent(link)) {
      JSON::JIStream m;
      if (!sent.empty() && m.Parse(sent.c_str(), false) && !m.Exist("_")) answers.push_back(std::move(sent));
    }
    return answers;
  }

  std::string args_;
};

TEST_F(ScalingTest, ARequestNoNodeServesStartsANodeThatServesItOnceRegistered) {
  QZ::HypervisorInterpreter& h = MakeWithRecorder(R"(,"estimatedMemoryInMB":128)");
  const QZ::Client requester = Register(100, "R");
  Ask(requester, "P", Criterion::Timeout(30));
  EXPECT_EQ(Args(4), (std::vector<std::string>{"-p", "P", "--estimatedMemoryInMB", "128"}));
  EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 1);
  const auto launched = PreDeclared("P");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(Ids(requester).empty());  // served once the node is there
  EXPECT_TRUE(errors_.Lines().empty());

  // The node of the process registers with its launch index.
  const QZ::Client node =
      Register(101, "P", R"(,"index":)" + std::to_string(QZ::ClientId::GetId(launched[0]->GetClient()->Get())));
  EXPECT_TRUE(PreDeclared("P").empty());
  std::vector<int> ids;
  EXPECT_TRUE(Pump([&] {
    ids = Ids(requester);
    return !ids.empty();
  }));
  EXPECT_EQ(ids, std::vector<int>{QZ::ClientId::GetId(node->Get())});
  EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 1);
}

// A refused scale-out answers the requester at once (it may not wait).
class RefusedScalingTest : public ScalingTest {
 protected:
  void Expect(const std::string& pool, const char* published) {
    QZ::HypervisorInterpreter& h = Make(std::string(R"("processProvisioning":{"strategy":"linearDistribution",)") +
                                        R"("pools":[{"names":["P"],)" + pool + "}]}");
    const QZ::Client requester = Register(100, "R");
    Ask(requester, "P", Criterion::Timeout(30).WithoutQueuing());
    Pump([] { return false; }, 100);
    EXPECT_EQ(Ids(requester), std::vector<int>{-1});
    EXPECT_TRUE(PreDeclared("P").empty());
    if (*published) {
      EXPECT_TRUE(errors_.Has(published));
    }
    EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 0);
  }
};

TEST_F(RefusedScalingTest, ALauncherThatCannotStart) {
  Expect(R"("launcher":{"executable":"qz-no-such-node-program"})",
         "The hypervisor can't execute 'qz-no-such-node-program'");
}

TEST_F(RefusedScalingTest, ThePoolsMaximumReached) {
  Expect(R"("launcher":{"executable":"/bin/true"},"maxNumberOfNodesForThisHypervisor":0)", "");
}

TEST_F(ScalingTest, AnIdentifierIsAgreedByTheGridFirst) {
  QZ::HypervisorInterpreter& h = MakeWithRecorder();
  const QZ::Client requester = Register(100, "R");
  Ask(requester, "P", Criterion::Identifier("alpha").WithTimeout(30));
  // No linked hypervisor: granted at once; the node starts with "doScaling".
  EXPECT_TRUE(h.GetConsensus().IsScaling());
  EXPECT_TRUE(Pump([&] { return !h.GetConsensus().IsScaling(); }));
  EXPECT_EQ(Args(4), (std::vector<std::string>{"-p", "P", "-id", "alpha"}));
  ASSERT_EQ(PreDeclared("P").size(), 1u);
  // The same identifier again: a local node carries it, no second process.
  const QZ::Client node = Register(101, "P",
                                   R"(,"identifier":"alpha","index":)" +
                                       std::to_string(QZ::ClientId::GetId(PreDeclared("P")[0]->GetClient()->Get())));
  std::vector<int> ids;
  EXPECT_TRUE(Pump([&] {
    ids = Ids(requester);
    return !ids.empty();
  }));
  EXPECT_EQ(ids, std::vector<int>{QZ::ClientId::GetId(node->Get())});
  EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 1);
}

// A free node this hypervisor launched is given the requested identifier
// once the grid agrees, serves the request, and the pool's minimum of free
// nodes is started again.
TEST_F(ScalingTest, AFreeLaunchedNodeIsGivenTheIdentifierAndTheMinimumComesBack) {
  QZ::HypervisorInterpreter& h = MakeWithRecorder(R"(,"minNumberOfAvailableNodesForThisHypervisor":1)");
  Send(R"({"_":"loop"})");
  ASSERT_EQ(PreDeclared("P").size(), 1u);
  const QZ::Client node = Register(
      101, "P", R"(,"index":)" + std::to_string(QZ::ClientId::GetId(PreDeclared("P")[0]->GetClient()->Get())));
  const QZ::Client requester = Register(100, "R");
  DropSent();
  Ask(requester, "P", Criterion::Identifier("alpha").WithTimeout(30));
  std::vector<int> ids;
  EXPECT_TRUE(Pump([&] {
    ids = Ids(requester);
    return !ids.empty();
  }));
  EXPECT_EQ(ids, std::vector<int>{QZ::ClientId::GetId(node->Get())});
  EXPECT_EQ(h.GetNode(node)->GetIdentifier(), "alpha");
  const auto told = SentWithKey(node, "setIdentifier");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].ReadStringView("identifier").ToString(), "alpha");
  // The node is taken: another one starts for the pool's minimum.
  EXPECT_EQ(PreDeclared("P").size(), 1u);
  EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 2);
}

TEST_F(ScalingTest, ALinkedHypervisorsQuestionIsAnsweredByStateClockAndIdentifier) {
  QZ::HypervisorInterpreter& h = MakeWithRecorder();
  QZ::ScalingConsensus& consensus = h.GetConsensus();
  const QZ::HypervisorIdentifier& own = h.GetIdentifier();
  // Two linked hypervisors, one ordered before this one and one after.
  ASSERT_GT(own.GetPort(), 0u);
  const QZ::HypervisorIdentifier before(own.GetHostname(), own.GetPort() - 1, QZ::NodeUid());
  const QZ::HypervisorIdentifier after(own.GetHostname() + "z", own.GetPort() + 1, QZ::NodeUid());
  ASSERT_TRUE(before < own);
  ASSERT_TRUE(own < after);
  const QZ::Client low = MakeClient(-2, false, false, 1);
  const QZ::Client high = MakeClient(-2, false, false, 2);
  JSON::JOStream none;
  h.GetHypervisors().SetHypervisor(h.GetHypervisors().Add(before, nullptr, "", "", -1, false), low, none,
                                   QZ::NodeUid());
  h.GetHypervisors().SetHypervisor(h.GetHypervisors().Add(after, nullptr, "", "", -1, false), high, none,
                                   QZ::NodeUid());

  // Idle: granted, the clock moved past the question's.
  std::vector<std::string> answers = AskScale(high, R"({"_":"scale?","pool":"P","name":"n1","time":5})");
  ASSERT_EQ(answers.size(), 1u);
  JSON::JIStream answer;
  ASSERT_TRUE(answer.Parse(answers[0].c_str(), false));
  EXPECT_TRUE(answer.ReadBoolean("ok"));
  EXPECT_EQ(answer.ReadUint64("time"), 7u);
  // Not from a linked hypervisor: nothing.
  EXPECT_TRUE(AskScale(MakeClient(50), R"({"_":"scale?","pool":"P","name":"n1","time":1})").empty());

  // This hypervisor asks too (its question goes to both links).
  const QZ::Client requester = Register(100, "R");
  DropSent();
  Ask(requester, "P", Criterion::Identifier("mine").WithTimeout(30));
  EXPECT_EQ(consensus.GetState(), QZ::ScalingConsensus::kAsking);
  const std::vector<JSON::JIStream> questions = SentWithKey(high, "scale?");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(SentWithKey(low, "scale?").size(), 1u);
  const std::uint64_t time = questions[0].ReadUint64("time");
  EXPECT_EQ(questions[0].ReadStringView("name").ToString(), "mine");
  const std::string same = R"({"_":"scale?","pool":"P","name":"n2","time":)" + std::to_string(time) + "}";
  // The same clock: the lower identifier wins; the higher one waits.
  EXPECT_EQ(AskScale(low, same).size(), 1u);
  EXPECT_TRUE(AskScale(high, same).empty());
  // An older question is granted, a newer one waits.
  EXPECT_EQ(AskScale(high, R"({"_":"scale?","pool":"P","name":"n3","time":1})").size(), 1u);
  EXPECT_TRUE(AskScale(high, R"({"_":"scale?","pool":"P","name":"n4","time":1000})").empty());
  // Leaving the section answers the waiting ones, in order.
  consensus.ExitScaling();
  answers = Answers(high);
  ASSERT_EQ(answers.size(), 2u);
  for (const std::string& text : answers) {
    JSON::JIStream a;
    ASSERT_TRUE(a.Parse(text.c_str(), false));
    EXPECT_TRUE(a.ReadBoolean("ok"));
  }

  // Scaling now (state 2): deferred even for an old question; refused at
  // once for a name a local node carries.
  consensus.EnterScaling();
  EXPECT_TRUE(AskScale(high, R"({"_":"scale?","pool":"P","name":"n5","time":1})").empty());
  Register(101, "P", R"(,"identifier":"taken")");
  answers = AskScale(high, R"({"_":"scale?","pool":"P","name":"taken","time":1})");
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answer.Parse(answers[0].c_str(), false));
  EXPECT_FALSE(answer.Exist("ok"));
  consensus.ExitScaling();
  EXPECT_EQ(Answers(high).size(), 1u);

  // The links go without answering this hypervisor's own question: it ends
  // without agreement, and the request waits on this hypervisor.
  Engine().RemoveResults(low);
  Engine().RemoveResults(high);
  Pump([] { return false; }, 200);
  EXPECT_TRUE(Ids(requester).empty());
  EXPECT_EQ(consensus.GetState(), QZ::ScalingConsensus::kIdle);
}

}  // namespace
