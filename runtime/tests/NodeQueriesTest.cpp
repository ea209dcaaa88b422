// A node's questions to its hypervisor, answered by a fake hypervisor: the
// count of hypervisors, a distant pool with its address, the refusal on the
// compute thread and the request node that asks from there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/header/QZHeader.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZSelectOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

namespace QZ {
namespace {

using QZTest::FakeHypervisor;

// Answers the count-th question `name` of node `id` with `answer` and ends it.
bool answer(FakeHypervisor& hv, int id, const char* name, const std::string& answer, std::size_t count = 1) {
  // Blocks until the count-th question of that name from that node has been recorded, or gives up
  // after 10000 ms and returns false.
  auto q = hv.WaitFor(name, 10000, id, count);
  if (!q) return false;
  // The id in the question's header goes back in both replies, so the asking node can match them
  // to its waiting call. The first message carries the answer, the second has an empty body and
  // ends the exchange; if the first cannot be sent, the second is not tried.
  const int rid = Header::id(q->message.header);
  return hv.Send(id, answer, toHeader(false, rid, 4)) && hv.Send(id, std::string(), toHeader(false, rid, 5));
}

// Asks from its compute thread when a peer sends it a text.
class AskingNode : public Node {
 public:
  // The socket type gives the node a URL with a port, which the test's peer needs to reach it.
  AskingNode() : Node("asker", NodeSettings().AddConnectionType(ConnectionSocket)) {}
  int OnText(const StringView&, Channel&) override {
    // Asked first, so that its refusal is the first error the test finds in its list.
    count = GetNbHypervisors();
    std::string url = "unchanged";
    distant = IsPoolDistant("far", url);
    this->url = url;
    // Set last: the test polls this flag from its own thread and reads the plain string url only
    // after seeing it true.
    done = true;
    return 0;
  }
  // Starts at 7, which is not the expected -1, so the test can tell a refusal from a call that
  // never ran.
  std::atomic<int> count{7};
  std::atomic<bool> distant{false}, done{false};
  std::string url;
};

// Each question blocks its caller until the hypervisor answers, so it is asked on a second thread
// while the test thread plays the hypervisor. The results are plain variables, read only after
// join.
TEST(NodeQueriesTest, QuestionsAnsweredByTheHypervisor) {
  FakeHypervisor hv;
  Context context(hv.Port());
  NodesLauncher launcher(context);
  auto* node = new QZTest::RecordingNode("alpha", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  const int id = hv.WaitForNode("alpha");
  ASSERT_GT(id, 0);

  int count = -5;
  std::thread asker([&] { count = node->GetNbHypervisors(); });
  ASSERT_TRUE(answer(hv, id, "nbHypervisors", R"({"_":"nbHypervisors!","answer":3})"));
  asker.join();
  EXPECT_EQ(count, 3);

  std::string url = "before";
  bool distant = false;
  std::thread pool([&] { distant = node->IsPoolDistant("far", url); });
  ASSERT_TRUE(answer(hv, id, "isPoolDistant", R"({"answer":1,"url":"tcp://10.1.2.3:7000"})"));
  pool.join();
  EXPECT_TRUE(distant);
  EXPECT_EQ(url, "tcp://10.1.2.3:7000");
  // Finds the question already answered above, since the fake hypervisor keeps what it received.
  // That is also why the next question of this name must be asked for as number 2.
  auto q = hv.WaitFor("isPoolDistant", 100, id);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Json().ReadStringView("pool").ToString(), "far");

  // Not JSON: no, and the address stays.
  std::thread notJson([&] { distant = node->IsPoolDistant("far", url); });
  ASSERT_TRUE(answer(hv, id, "isPoolDistant", "garbage", 2));
  notJson.join();
  EXPECT_FALSE(distant);
  EXPECT_EQ(url, "tcp://10.1.2.3:7000");

  // IsPoolSelectable sends the same question as IsPoolProvisionable. The shared result is false
  // from the step before, so true can only come from this answer.
  std::thread provisionable([&] { distant = node->IsPoolSelectable("p"); });
  ASSERT_TRUE(answer(hv, id, "isPoolProvisionable", R"({"answer":1})"));
  provisionable.join();
  EXPECT_TRUE(distant);
  q = hv.WaitFor("isPoolProvisionable", 100, id);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Json().Exist("pool"));
}

// The provisioning question carries the caller's criterion; on behalf of a
// user over a socket link, which cannot carry the user, it is not asked.
TEST(NodeQueriesTest, ProvisioningQuestionCarriesTheCallersCriterion) {
  FakeHypervisor hv;
  Context context(hv.Port());
  NodesLauncher launcher(context);
  auto* node = new QZTest::RecordingNode("alpha", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  const int id = hv.WaitForNode("alpha");
  ASSERT_GT(id, 0);

  const Criterion mine = Criterion::OnlyMyHypervisor();
  bool provisionable = false;
  std::thread asker([&] { provisionable = node->IsPoolProvisionable("render", SelectOptions(mine)); });
  ASSERT_TRUE(answer(hv, id, "isPoolProvisionable", R"({"answer":1})"));
  asker.join();
  EXPECT_TRUE(provisionable);
  auto q = hv.WaitFor("isPoolProvisionable", 100, id);
  ASSERT_TRUE(q);
  // A copy of the question without its type and pool leaves just the criterion's fields. They are
  // compared as text with what Constraint::Serialize writes for the same criterion, so the order
  // of the fields counts too.
  JSON::JOStream fields(q->Json());
  EXPECT_EQ(q->Json().ReadStringView("pool").ToString(), "render");
  fields.Delete("_");
  fields.Delete("pool");
  JSON::JOStream expected;
  Constraint::Serialize(mine, expected);
  EXPECT_EQ(fields.ToString(), expected.ToString());

  const ChannelInfos alice(toString(std::string("acme-eu1.example")), toString(std::string("alice")),
                           toString(std::string("https://svc")), toString(std::string("U-1")));
  EXPECT_FALSE(node->IsPoolProvisionable("render", SelectOptions(Criterion(), alice)));
  // The count is still 1, from the first question: the refusal for alice was decided in the node,
  // without a message.
  EXPECT_EQ(hv.Count("isPoolProvisionable"), 1u);
}

// The peer's text makes the node ask from inside OnText. GetNbHypervisors returns -1 there without
// a question being answered, while IsPoolDistant goes through a separate node that registers with
// the hypervisor, asks, and disconnects.
TEST(NodeQueriesTest, OnTheComputeThreadCountIsRefusedAndPoolQuestionsUseARequestNode) {
  FakeHypervisor hv;
  Context context(hv.Port());
  std::vector<std::string> errors;
  std::mutex errorsLock;
  context.RegisterErrors([&](const StringView&, const StringView& message) {
    std::lock_guard<std::mutex> g(errorsLock);
    errors.push_back(message.ToString());
  });
  NodesLauncher launcher(context);
  auto* node = new AskingNode();
  ASSERT_TRUE(launcher.Launch(*node));
  ASSERT_GT(hv.WaitForNode("asker"), 0);
  const std::string text = node->GetUrl(ConnectionSocket).ToString();
  // The port is what follows the last colon of the node's URL: an ending of ":4321" gives 4321.
  QZTest::SocketPeer peer(std::atoi(text.substr(text.rfind(':') + 1).c_str()));
  ASSERT_TRUE(peer.SendText("ask"));

  const int request = hv.WaitForNode("qz.local.requestHypervisorNode", 10000);
  ASSERT_GT(request, 0);
  // The question comes from the request node, so the answer goes to its id and not to the asker's.
  ASSERT_TRUE(answer(hv, request, "isPoolDistant", R"({"answer":1,"url":"ws://far:1"})"));
  // Polls for at most 2000 times 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !node->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(node->done);
  EXPECT_EQ(node->count, -1);
  EXPECT_TRUE(node->distant);
  EXPECT_EQ(node->url, "ws://far:1");
  EXPECT_TRUE(hv.WaitForDisconnect(request));  // the request node stopped
  std::lock_guard<std::mutex> g(errorsLock);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("should not use GetNbHypervisors inside the Compute thread"), std::string::npos)
      << errors[0];
}

}  // namespace
}  // namespace QZ
