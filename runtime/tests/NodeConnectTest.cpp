// Direct connections of a node to another node by address, without any
// hypervisor: over each transport the handle becomes connected and carries
// messages; a bad address is refused and an unreachable one ends closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::waitStatus;

namespace {

// Only the socket transport needs more than its type: a port range, and the restriction to local
// connections.
NodeSettings listeningOn(ConnectionType type) {
  NodeSettings s;
  s.SetConnectionType(type);
  if (type == ConnectionSocket) s.SetSocketRange("0").SetOnlyLocal();
  return s;
}

// Launches a listening target and a source without a listener. The launcher is built from the
// context, so context must stay declared before it; it is then also destroyed after it.
struct TwoNodes {
  explicit TwoNodes(ConnectionType type) : launcher(context) {
    errors.Attach(context);
    target = new RecordingNode("target", listeningOn(type));
    source = new RecordingNode("source", NodeSettings());
    // The source is not launched when the target fails. Tests must check launched before they use
    // either node.
    launched = launcher.Launch(*target) && launcher.Launch(*source);
  }
  // Both nodes are told to stop first, because WaitAll() returns only once they have ended.
  ~TwoNodes() {
    source->Stop();
    target->Stop();
    launcher.WaitAll();
  }
  Context context{Context::noHypervisor{}};
  QZTest::ContextErrors errors;
  NodesLauncher launcher;
  RecordingNode* target;
  RecordingNode* source;
  bool launched = false;
};

}  // namespace

TEST(NodeConnect, HandleBecomesConnectedAndCarriesMessagesOverEachTransport) {
  for (ConnectionType type : {ConnectionInProcess, ConnectionSharedMemory, ConnectionSocket}) {
    SCOPED_TRACE(type);
    TwoNodes t(type);
    ASSERT_TRUE(t.launched);
    const Url url = t.target->GetUrl(type);
    ASSERT_FALSE(url.IsEmpty());
    NodeId id;
    ASSERT_EQ(t.source->ConnectNode(url, id), S_OK);
    // S_OK from ConnectNode only says that the attempt has begun. Status 1 means connected and
    // status 2 closed, and the handle reaches one of them later.
    ASSERT_TRUE(waitStatus(id, 1)) << url.ToString() << " status " << id.GetStatus() << " " << ::testing::PrintToString(t.errors.Get());
    ASSERT_EQ(t.source->SendText(id, Message("{\"hello\":1}")), S_OK);
    auto texts = t.target->WaitFor("text", 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].body, "{\"hello\":1}");

    // A second direct connection to the same address is a handle of its own.
    NodeId second;
    ASSERT_EQ(t.source->ConnectNode(url, second), S_OK);
    ASSERT_TRUE(waitStatus(second, 1));
    ASSERT_EQ(t.source->SendText(second, Message("{\"hello\":2}")), S_OK);
    // The recorded texts add up, so the expected two are the message sent through the first handle
    // and the one sent through this one.
    EXPECT_EQ(t.target->WaitFor("text", 2).size(), 2u);
  }
}

TEST(NodeConnect, UnparsableAddressIsRefusedAndLeavesTheHandleAlone) {
  TwoNodes t(ConnectionSocket);
  ASSERT_TRUE(t.launched);
  // Rejected while parsing, so no connection is tried: empty text, plain words, an unknown scheme,
  // a segment that is not a number and a port that is not a number.
  for (const char* text : {"", "nonsense", "qz+foo://1", "qz+shm://x", "host:port"}) {
    SCOPED_TRACE(text);
    NodeId id;
    // The identity of the implementation is compared, which shows that the refused call did not
    // put a new one into the handle.
    NodeIdImpl* before = getImpl(id);
    EXPECT_EQ(t.source->ConnectNode(Url(std::string_view(text)), id), E_INVALIDARG);
    EXPECT_EQ(getImpl(id), before);
  }
}

TEST(NodeConnect, AddressNobodyListensOnEndsClosed) {
  TwoNodes t(ConnectionSocket);
  ASSERT_TRUE(t.launched);
  // The authentication callback of the options goes to the new handle.
  ConnectOptions options;
  options.authenticationCallback = [](const Granting&, ZULUnicodeString&, ZULUnicodeString&) { return 0; };
  NodeId id;
  // The address parses, so the call succeeds; that nobody listens there is learned later and shows
  // up as status 2.
  ASSERT_EQ(t.source->ConnectNode(Url(std::string_view("127.0.0.1:1")), id, options), S_OK);
  EXPECT_TRUE(static_cast<bool>(id.GetAuthenticationCb()));
  EXPECT_TRUE(waitStatus(id, 2));
  NodeId shm;
  // The same rule for shared memory: a well-formed number is accepted first, and the missing
  // segment closes the handle.
  ASSERT_EQ(t.source->ConnectNode(Url(std::string_view("qz+shm://4000000001")), shm), S_OK);
  EXPECT_TRUE(waitStatus(shm, 2));
}

// With a hypervisor the node still makes the connection itself; the
// hypervisor is not asked, and a failure closes the handle here.
TEST(NodeConnect, NodeOfAHypervisorConnectsByAddressToo) {
  // Must come first, as the context is constructed with its port.
  QZTest::FakeHypervisor hv;
  Context context(hv.Port());
  NodesLauncher launcher(context);
  auto* target = new RecordingNode("target", listeningOn(ConnectionSocket));
  auto* source = new RecordingNode("source", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*target) && launcher.Launch(*source));
  // Both registrations are awaited so that the connection below is made by nodes that already have
  // a hypervisor.
  ASSERT_GT(hv.WaitForNode("target"), 0);
  ASSERT_GT(hv.WaitForNode("source"), 0);
  source->WaitFor("hypervisorConnect", 1);

  NodeId id;
  ASSERT_EQ(source->ConnectNode(target->GetUrl(ConnectionSocket), id), S_OK);
  ASSERT_TRUE(waitStatus(id, 1));
  ASSERT_EQ(source->SendText(id, Message("{\"via\":\"address\"}")), S_OK);
  auto texts = target->WaitFor("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "{\"via\":\"address\"}");

  NodeId nowhere;
  ASSERT_EQ(source->ConnectNode(Url(std::string_view("127.0.0.1:1")), nowhere), S_OK);
  EXPECT_TRUE(waitStatus(nowhere, 2));
  // Checks for an absence, so a passing run waits out the full 200 ms.
  EXPECT_FALSE(hv.WaitFor("clientRejected", 200).has_value());

  source->Stop();
  target->Stop();
  launcher.WaitAll();
}
