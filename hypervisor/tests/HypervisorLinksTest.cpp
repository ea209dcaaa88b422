// Two hypervisors of one process linked over their real socket ports: the
// "link" request and its answers, distant nodes, the key proof that
// authentication asks of both ends, peers that skip the handshake, and the
// handshake's time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZCuid.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/LoopbackTcp.h"
#include "runtime/transport/QZFrame.h"

namespace {

constexpr const char* kAuthentication = R"(,"authentication":{"tollbayURL":"https://cas.example/cas"})";

// One hypervisor on loopback with its own context and published errors.
struct LinkedHypervisor {
  // network: more keys of the "network" section; sections: more sections;
  // beforeStart: what the test sets before the compute thread runs.
  LinkedHypervisor(const QZTest::TempFolder& folder, const std::string& name, const std::string& network = "",
                   const std::string& sections = "",
                   double handshakeTimeout = QZ::HypervisorLinks::kDefaultHandshakeTimeout,
                   std::size_t maxDistantNodes = QZ::HypervisorLinks::kDefaultMaxDistantNodes,
                   const std::function<void(LinkedHypervisor&)>& beforeStart = nullptr)
      : context(std::make_unique<QZ::ContextImpl>("")), errors(*context) {
    const std::string text =
        R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true)" + network + "}" + sections + "}";
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder.Write(name + ".json", text), context.get())) << text;
    hypervisor = std::make_unique<QZ::HypervisorImpl>(*context, QZ::getImpl(settings));
    EXPECT_EQ(hypervisor->Declare(port), 0);
    // Before the compute thread runs: set once, read there only.
    hypervisor->GetInterpreter()->GetLinks().SetHandshakeTimeout(handshakeTimeout);
    hypervisor->GetInterpreter()->GetLinks().SetMaxDistantNodes(maxDistantNodes);
    if (beforeStart) beforeStart(*this);
    EXPECT_EQ(hypervisor->Start(port), 0);
  }
  ~LinkedHypervisor() { hypervisor->Stop(QZ::StopOptions()); }

  std::string Url() const { return QZ::HypervisorImpl::GetHypervisorUrl(port); }
  std::string Identifier() const { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}"; }
  // Sends text from a local sender and returns the answer text.
  std::string Ask(const std::string& text, int* status = nullptr) const {
    std::string answer = "ERROR ABORT";
    const int result = QZ::Controller::SendMessageAndWait(Url(), QZ::Message(text.c_str()), &answer, false, 10000);
    if (status) *status = result;
    return answer;
  }
  int Hypervisors() const {
    JSON::JIStream answer;
    const std::string text = Ask(R"({"_":"nbHypervisors"})");
    return answer.Parse(QZ::StringView(text), false) ? static_cast<int>(answer.ReadInteger("answer")) : -1;
  }
  std::string Graph() const { return Ask(R"({"_":"graph"})"); }
  // The grid of known links (its own mutex guards it).
  const QZ::Grid& Grid() const { return hypervisor->GetInterpreter()->GetHypervisors().GetGrid(); }
  // "link" asking this hypervisor to link to other.
  std::string LinkTo(const LinkedHypervisor& other) const {
    return Ask(R"({"_":"link","links":[)" + Identifier() + "," + other.Identifier() + R"(],"linkto":)" +
               other.Identifier() + R"(,"myself":)" + Identifier() + "}");
  }

  std::unique_ptr<QZ::ContextImpl> context;
  QZTest::PublishedErrors errors;
  QZ::HypervisorSettings settings;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor;
  int port = 0;
};

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    QZ::sleep(20);
  }
  return done();
}

std::string proofOf(const std::string& key, const std::string& role, const std::string& initiatorChallenge,
                    const std::string& targetChallenge, const std::string& prover) {
  const std::string text = role + '\n' + initiatorChallenge + '\n' + targetChallenge + '\n' + prover;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

class HypervisorLinksTest : public ::testing::Test {
 protected:
  QZTest::TempFolder folder_;
};

TEST_F(HypervisorLinksTest, LinkedHypervisorsSeeEachOthersNodesAndAnswerEveryRequest) {
  LinkedHypervisor a(folder_, "a"), b(folder_, "b");
  auto node = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(node);
  node->Send(R"({"_":"createNode","pool":"far","uuid":"u"})");
  auto setId = node->Receive(10000);
  ASSERT_TRUE(setId);
  auto local = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(local);
  local->Send(R"({"_":"createNode","pool":"qz.local.hidden","uuid":"v"})");
  ASSERT_TRUE(local->Receive(10000));

  EXPECT_EQ(a.LinkTo(b), "SUCCEEDED");
  EXPECT_EQ(a.Hypervisors(), 2);
  EXPECT_TRUE(waitFor([&] { return b.Hypervisors() == 2; }));
  // b's node is a distant vertex of a; its "qz.local" node is not.
  EXPECT_NE(a.Graph().find("\"far\""), std::string::npos) << a.Graph();
  EXPECT_EQ(a.Graph().find("qz.local.hidden"), std::string::npos) << a.Graph();
  // Only b removes the distant vertices of its nodes: the same removal from
  // a peer that is not b changes nothing.
  auto rogue = QZTest::FramedPeer::ConnectTo(a.port);
  ASSERT_TRUE(rogue);
  rogue->Send(R"({"_":"clientRemoved","distant":{"hostname":"127.0.0.1","port":)" + std::to_string(b.port) +
              R"(,"id":)" + std::to_string(setId->Json().ReadInteger("id")) + "}}");
  EXPECT_EQ(a.Hypervisors(), 2);  // the rogue's message came before this answer
  EXPECT_NE(a.Graph().find("\"far\""), std::string::npos) << a.Graph();

  // A node registered later is announced to a as well.
  auto late = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(late);
  late->Send(R"({"_":"createNode","pool":"later","uuid":"w"})");
  ASSERT_TRUE(late->Receive(10000));
  EXPECT_TRUE(waitFor([&] { return a.Graph().find("\"later\"") != std::string::npos; }));

  // A requester of a selects b's node: a forwards the request, b picks its
  // node and asks it to listen, and the requester is told the node's id.
  auto requester = QZTest::FramedPeer::ConnectTo(a.port);
  ASSERT_TRUE(requester);
  requester->Send(R"({"_":"createNode","pool":"req","uuid":"r"})");
  ASSERT_TRUE(requester->Receive(10000));
  requester->Send(R"({"_":"id?","pool":"far","uniqueId":1})");
  auto receiveKey = [](QZTest::FramedPeer& peer, const std::string& key) {
    for (int i = 0; i < 10; ++i) {
      auto m = peer.Receive(1000);
      if (m && m->Json().ReadStringView("_").ToString() == key) return m->text;
    }
    return std::string();
  };
  const std::string id = receiveKey(*requester, "id!");
  EXPECT_NE(id.find(R"("pool":"far")"), std::string::npos) << id;
  EXPECT_EQ(id.find(R"("hypervisorId":0)"), std::string::npos) << id;
  EXPECT_NE(receiveKey(*node, "listen?"), "");
  EXPECT_FALSE(b.errors.Has("invalid message"));

  // Answered at once: already linked, itself, no target, nothing listening.
  EXPECT_EQ(a.LinkTo(b), "SUCCEEDED");
  EXPECT_EQ(b.LinkTo(a), "SUCCEEDED");
  EXPECT_EQ(a.Ask(R"({"_":"link","linkto":)" + a.Identifier() + R"(,"myself":)" + a.Identifier() + "}"),
            "SUCCEEDED");
  EXPECT_EQ(a.Ask(R"({"_":"link","links":[{"hostname":"h","port":1}]})"),
            R"(ERROR: Link failed to {"hostname":"h","port":1}, linkto is unknown)");
  const int idle = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);  // nothing listens there now
    return static_cast<int>(ntohs(address.sin_port));
  }();
  int status = 0;
  EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(idle) + "}}", &status),
            "ERROR: Link failed to 127.0.0.1:" + std::to_string(idle));
  EXPECT_EQ(status, 2);

  // Stopping b leaves a with its own entry only.
  b.hypervisor->Stop(QZ::StopOptions());
  EXPECT_TRUE(waitFor([&] { return a.Hypervisors() == 1; }));
  EXPECT_TRUE(waitFor([&] { return a.Graph().find("\"far\"") == std::string::npos; }));
}

// A requester of one hypervisor and the node of the other that serves it
// connect: the node of the hypervisor with the higher port listens (the node
// asked for when the requester's hypervisor has the lower port), and the
// listening address, reported to the listener's own hypervisor, reaches the
// connector as "connect!" through the link.  A listening address that a peer
// other than the node's hypervisor reports for it is ignored.
static void connectAcrossTheLink(const QZTest::TempFolder& folder, bool requesterOnLowerPort) {
  {
    LinkedHypervisor first(folder, "first"), second(folder, "second");
    const bool firstLower = first.port < second.port;
    LinkedHypervisor& home = firstLower == requesterOnLowerPort ? first : second;
    LinkedHypervisor& away = &home == &first ? second : first;

    auto node = QZTest::FramedPeer::ConnectTo(away.port);
    ASSERT_TRUE(node);
    // Each in a process of its own, java (so the transport is a socket); the
    // pids name no running process.
    node->Send(R"({"_":"createNode","pool":"far","uuid":"u","pid":4194301,"java":true})");
    auto nodeId = node->Receive(10000);
    ASSERT_TRUE(nodeId);
    EXPECT_EQ(home.LinkTo(away), "SUCCEEDED");
    ASSERT_TRUE(waitFor([&] { return home.Graph().find("\"far\"") != std::string::npos; }));

    auto requester = QZTest::FramedPeer::ConnectTo(home.port);
    ASSERT_TRUE(requester);
    requester->Send(R"({"_":"createNode","pool":"req","uuid":"r","pid":4194302,"java":true})");
    auto requesterId = requester->Receive(10000);
    ASSERT_TRUE(requesterId);

    // A rogue peer of away speaks for home's requester: away connects nothing
    // to its node for it (the node's clients stay empty: "req" is named once,
    // by its distant vertex).
    if (!requesterOnLowerPort) {
      ASSERT_TRUE(waitFor([&] { return away.Graph().find("\"req\"") != std::string::npos; }));
      auto impostor = QZTest::FramedPeer::ConnectTo(away.port);
      ASSERT_TRUE(impostor);
      const std::string speakingForTheRequester =
          R"("hypervisorId":0,"id":)" + std::to_string(nodeId->Json().ReadInteger("id")) +
          R"(,"distant":{"hostname":"127.0.0.1","port":)" + std::to_string(home.port) + R"(,"id":)" +
          std::to_string(requesterId->Json().ReadInteger("id")) + "}}";
      impostor->Send(R"({"_":"id!","pool":"req","uniqueName":"x",)" + speakingForTheRequester);
      impostor->Send(R"({"_":"id?",)" + speakingForTheRequester);
      const std::string graph = away.Graph();  // answered after the impostor's message
      EXPECT_EQ(graph.find("\"req\""), graph.rfind("\"req\"")) << graph;
    }

    // A rogue peer of home claims that away's node listens elsewhere: home
    // must not pass that on to its requester.
    auto rogue = QZTest::FramedPeer::ConnectTo(home.port);
    ASSERT_TRUE(rogue);
    const std::string rogueListen = R"({"_":"listen!","type":2,"port":1,"distant":{"hostname":"127.0.0.1","port":)" +
                                    std::to_string(away.port) + R"(,"id":)" +
                                    std::to_string(nodeId->Json().ReadInteger("id")) + "}}";

    requester->Send(R"({"_":"id?","pool":"far","uniqueId":1})");
    // The listener is asked to listen; the other side waits for "connect!".
    QZTest::FramedPeer& listener = requesterOnLowerPort ? *node : *requester;
    QZTest::FramedPeer& connector = requesterOnLowerPort ? *requester : *node;
    auto listen = listener.ReceiveNamed("listen?", 10000);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->Json().ReadInteger("type"), 2);
    if (requesterOnLowerPort) {
      rogue->Send(rogueListen);
      EXPECT_EQ(home.Hypervisors(), 2);  // the rogue's message came before this answer
    }
    listener.Send(R"({"_":"listen!","type":2,"port":45678,"onlyLocal":true})");
    auto connect = connector.ReceiveNamed("connect!", 10000);
    ASSERT_TRUE(connect) << home.Graph() << away.Graph();
    const JSON::JIStream body = connect->Json();
    EXPECT_EQ(body.ReadInteger("type"), 2);
    EXPECT_EQ(body.ReadInteger("port"), 45678) << connect->text;
    EXPECT_EQ(body.ReadStringView("pool").ToString(), requesterOnLowerPort ? "far" : "req") << connect->text;
    EXPECT_FALSE(body.ReadStringView("uniqueName").ToString().empty()) << connect->text;
    EXPECT_FALSE(home.errors.Has("unknown message"));
    EXPECT_FALSE(away.errors.Has("unknown message"));
  }
}

TEST_F(HypervisorLinksTest, ARequesterConnectsToTheListeningNodeOfTheLinkedHypervisor) {
  connectAcrossTheLink(folder_, true);
}

TEST_F(HypervisorLinksTest, TheListeningRequesterIsReachedByTheNodeOfTheLinkedHypervisor) {
  connectAcrossTheLink(folder_, false);
}

// With authentication on, both ends prove that they hold the grid's key.
TEST_F(HypervisorLinksTest, UnderAuthenticationOnlyHypervisorsWithTheSameKeyLink) {
  const std::string key = folder_.Write("key", "grid-secret\n"), other = folder_.Write("other", "another-secret");
  const std::string withKey = R"(,"linkKeyFile":")" + key + "\"", withOther = R"(,"linkKeyFile":")" + other + "\"";
  struct Case {
    const char* name;
    std::string aNetwork, bNetwork;
    const char* answer;
    const char* said;  // the end of the refusal
  };
  const Case cases[] = {
      {"same key", withKey, withKey, "SUCCEEDED", ""},
      {"another key", withKey, withOther, "ERROR", ". The link keys are not the same"},
      {"no key on the target", withKey, "", "ERROR", ". The other hypervisor has no link key"},
      {"no key on the initiator", "", withKey, "ERROR", ". This hypervisor has no link key"},
  };
  for (const Case& c : cases) {
    LinkedHypervisor a(folder_, "a", c.aNetwork, kAuthentication), b(folder_, "b", c.bNetwork, kAuthentication);
    EXPECT_EQ(a.LinkTo(b), c.answer) << c.name;
    const int expected = std::string(c.answer) == "SUCCEEDED" ? 2 : 1;
    EXPECT_EQ(a.Hypervisors(), expected) << c.name;
    EXPECT_TRUE(waitFor([&] { return b.Hypervisors() == expected; })) << c.name;
    if (expected == 1) {
      EXPECT_TRUE(a.errors.Has("IMPOSSIBLE TO CONNECT to ") && a.errors.Has(c.said))
          << c.name;
      EXPECT_FALSE(a.errors.Has("The authentication settings are not compatible")) << c.name;
    }
    EXPECT_FALSE(a.errors.Has("grid-secret") || b.errors.Has("grid-secret")) << c.name;
  }
}

// A peer that did not go through "doLink" on its connection, or that cannot
// prove the key, is never taken for a linked hypervisor; one that proves
// it is.  Before its proof, a stranger learns nothing of the target but the
// target's own proof: no group, instance, limits, pools, load or identity
// service.
TEST_F(HypervisorLinksTest, APeerLinksOnlyThroughTheHandshakeAndItsProof) {
  const std::string key = folder_.Write("key", "grid-secret");
  LinkedHypervisor b(folder_, "b", R"(,"linkKeyFile":")" + key + "\"", kAuthentication);
  const std::string fake = R"("hostname":"127.0.0.9","port":4444)";

  auto skipper = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(skipper);
  skipper->Send(R"({"_":"newHypervisorAdded",)" + fake + R"(,"index":1,"distantNodes":[{"id":7,"pool":"p"}]})");
  EXPECT_TRUE(waitFor([&] { return b.errors.Has("it did not ask to link on this connection"); }));
  EXPECT_EQ(b.Hypervisors(), 1);

  const char* const facts[] = {"group",     "vmInstanceId",        "vmInstanceNumber", "maxNodesByTenant",
                               "credentials", "distantProvisioning", "cpuLoad",          "totalMemory"};
  struct Case {
    const char* name;
    bool rightProof;
    int hypervisors;
  };
  for (const Case& c : {Case{"wrong proof", false, 1}, Case{"right proof", true, 2}}) {
    auto peer = QZTest::FramedPeer::ConnectTo(b.port);
    ASSERT_TRUE(peer);
    peer->Send(R"({"_":"doLink","uniqueName":"x","fastRepair":0,"challenge":"c0ffee","origin":{)" + fake + "}}");
    auto answer = peer->Receive(10000);
    ASSERT_TRUE(answer) << c.name;
    const JSON::JIStream newHypervisor = answer->Json();
    ASSERT_EQ(newHypervisor.ReadStringView("_").ToString(), "newHypervisor") << answer->text;
    const std::string targetChallenge = newHypervisor.ReadStringView("challenge").ToString();
    // The target proves the key first, and says nothing more.
    EXPECT_EQ(newHypervisor.ReadStringView("proof").ToString(),
              proofOf("grid-secret", "target", "c0ffee", targetChallenge, "127.0.0.1:" + std::to_string(b.port)));
    EXPECT_EQ(newHypervisor.ReadInteger("port"), b.port);
    for (const char* fact : facts) EXPECT_FALSE(newHypervisor.Exist(fact)) << fact << ": " << answer->text;
    EXPECT_EQ(answer->text.find("cas.example"), std::string::npos) << answer->text;

    const std::string proof = c.rightProof ? proofOf("grid-secret", "initiator", "c0ffee", targetChallenge,
                                                     "127.0.0.9:4444")
                                           : proofOf("guess", "initiator", "c0ffee", targetChallenge, "127.0.0.9:4444");
    peer->Send(R"({"_":"linkProof","proof":")" + proof + "\"}");
    if (!c.rightProof) {
      // Refused and closed: the facts never come.
      EXPECT_TRUE(waitFor([&] { return b.errors.Has("IMPOSSIBLE TO CONNECT to 127.0.0.9:4444"); })) << c.name;
      EXPECT_FALSE(peer->ReceiveNamed("newHypervisor", 1000));
      EXPECT_TRUE(peer->IsLost());
      EXPECT_EQ(b.Hypervisors(), 1) << c.name;
      continue;
    }
    auto full = peer->ReceiveNamed("newHypervisor", 10000);
    ASSERT_TRUE(full) << c.name;
    for (const char* fact : facts) EXPECT_TRUE(full->Json().Exist(fact)) << fact << ": " << full->text;
    peer->Send(R"({"_":"newHypervisorAdded",)" + fake + R"(,"index":1,"proof":")" + proof + "\"}");
    EXPECT_TRUE(waitFor([&] { return b.Hypervisors() == c.hypervisors; })) << c.name;
  }
  // A proof on a connection that asked nothing is refused.
  auto stray = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(stray);
  stray->Send(R"({"_":"linkProof","proof":"00"})");
  EXPECT_TRUE(waitFor([&] { return b.errors.Has("refused a link proof"); }));
}

// A hypervisor restarted before its peer noticed that the old link was
// gone: its new instance (same host and port, another uid) links anew once
// it proved the key, and the peer drops the link of the former instance
// rather than answering "busy" for it, so no end keeps a link the other
// one lacks.  A peer that only claims the identity, without the key,
// breaks nothing.
TEST_F(HypervisorLinksTest, ANewInstanceOfALinkedHypervisorReplacesItsFormerLink) {
  const std::string key = folder_.Write("key", "grid-secret");
  const std::string network = R"(,"linkKeyFile":")" + key + "\"";
  for (const bool rightProof : {true, false}) {
    LinkedHypervisor a(folder_, "a", network, kAuthentication), b(folder_, "b", network, kAuthentication);
    ASSERT_EQ(a.LinkTo(b), "SUCCEEDED");
    ASSERT_TRUE(waitFor([&] { return b.Hypervisors() == 2; }));
    // a as b knows it (its private address).
    JSON::JIStream graph;
    ASSERT_TRUE(graph.Parse(QZ::StringView(b.Graph()), false));
    ASSERT_EQ(graph.ReadObjects("links").size(), 1u);
    const std::string host = graph.ReadObjects("links")[0].ReadStringView("hostname").ToString();
    const std::string self = host + ":" + std::to_string(a.port);
    const std::string restarted = R"("hostname":")" + host + R"(","port":)" + std::to_string(a.port) + R"(,"uuid":")" +
                                  QZ::Cuid(QZ::Cuid::generate()).GetStringView().ToString() + "\"";
    auto peer = QZTest::FramedPeer::ConnectTo(b.port);
    ASSERT_TRUE(peer);
    peer->Send(R"({"_":"doLink","uniqueName":"x","fastRepair":0,"challenge":"c0ffee","origin":{)" + restarted + "}}");
    auto answer = peer->ReceiveNamed("newHypervisor", 10000);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->Json().Exist("busy")) << answer->text;
    const std::string targetChallenge = answer->Json().ReadStringView("challenge").ToString();
    const std::string proof = proofOf(rightProof ? "grid-secret" : "guess", "initiator", "c0ffee", targetChallenge, self);
    peer->Send(R"({"_":"linkProof","proof":")" + proof + "\"}");
    if (!rightProof) {
      EXPECT_TRUE(waitFor([&] { return b.errors.Has("IMPOSSIBLE TO CONNECT to " + self); }));
      EXPECT_FALSE(peer->ReceiveNamed("newHypervisor", 1000));
      EXPECT_TRUE(peer->IsLost());
      EXPECT_EQ(b.Hypervisors(), 2);
      EXPECT_EQ(a.Hypervisors(), 2);
      continue;
    }
    ASSERT_TRUE(peer->ReceiveNamed("newHypervisor", 10000));
    peer->Send(R"({"_":"newHypervisorAdded",)" + restarted + R"(,"index":1,"proof":")" + proof + "\"}");
    ASSERT_TRUE(peer->ReceiveNamed("addDistantNodesToNewHyp", 10000));
    // The former instance's link is gone on both ends; the new one holds.
    EXPECT_TRUE(waitFor([&] { return a.Hypervisors() == 1; }));
    EXPECT_EQ(b.Hypervisors(), 2);
    EXPECT_FALSE(peer->IsLost());
  }
}

// Three hypervisors: b restarts (its stop announced) and its new instance
// relinks a; c, which has not relinked it yet, still relays b's former stop
// to a.  That stop is older than the link a has just seen working: a keeps
// b running, to be repaired when it is lost, while c still holds it stopped.
TEST_F(HypervisorLinksTest, AStopRelayedByAThirdHypervisorDoesNotUndoARelink) {
  // A short loop, so that c's relays come quickly; no repair command, so
  // that c keeps b stopped and only the links the test makes exist.
  const auto quick = [](LinkedHypervisor& h) {
    QZ::getImpl(h.settings)->backOffBase = 0.5;
    h.hypervisor->GetInterpreter()->GetHypervisors().RepairingGrid(true);
  };
  const double timeout = QZ::HypervisorLinks::kDefaultHandshakeTimeout;
  const std::size_t nodes = QZ::HypervisorLinks::kDefaultMaxDistantNodes;
  LinkedHypervisor a(folder_, "a", "", "", timeout, nodes, quick), c(folder_, "c", "", "", timeout, nodes, quick);
  auto b = std::make_unique<LinkedHypervisor>(folder_, "b", "", "", timeout, nodes, quick);
  const int portB = b->port;
  ASSERT_EQ(a.LinkTo(*b), "SUCCEEDED");
  ASSERT_EQ(a.LinkTo(c), "SUCCEEDED");
  ASSERT_EQ(b->LinkTo(c), "SUCCEEDED");
  ASSERT_TRUE(waitFor([&] { return a.Hypervisors() == 3 && b->Hypervisors() == 3 && c.Hypervisors() == 3; }));
  // b as a knows it (its private address).
  JSON::JIStream graph;
  ASSERT_TRUE(graph.Parse(QZ::StringView(a.Graph()), false));
  std::string host;
  for (const JSON::JIStream& link : graph.ReadObjects("links"))
    if (link.ReadInteger("port") == portB) host = link.ReadStringView("hostname").ToString();
  ASSERT_FALSE(host.empty()) << a.Graph();
  const QZ::HypervisorIdentifier idB(host, static_cast<unsigned>(portB), QZ::NodeUid(nullptr));

  b.reset();  // stopped, its stop announced
  ASSERT_TRUE(waitFor([&] { return a.Grid().IsStopped(idB) && c.Grid().IsStopped(idB); }));
  // Its new instance, on the same port.
  b = std::make_unique<LinkedHypervisor>(folder_, "b", R"(,"socketPort":)" + std::to_string(portB), "", timeout,
                                         nodes, quick);
  ASSERT_EQ(b->port, portB);
  ASSERT_EQ(b->LinkTo(a), "SUCCEEDED");
  ASSERT_TRUE(waitFor([&] { return a.Hypervisors() == 3; }));
  EXPECT_FALSE(a.Grid().IsStopped(idB));

  // A mark c holds from now on: once a has it, c's relays since the relink
  // have reached a.
  const std::string marker = R"({"stoppedLinks":[{"hostname":"127.0.0.9","port":4444,"stoppedTime":)" +
                             std::to_string(QZ::getCurrentTime()) + R"(,"stopped":true}]})";
  JSON::JIStream relayed;
  ASSERT_TRUE(relayed.Parse(QZ::StringView(marker), false));
  c.hypervisor->GetInterpreter()->GetHypervisors().UnserializeKnownLinks(relayed);
  const QZ::HypervisorIdentifier markerId("127.0.0.9", 4444, QZ::NodeUid(nullptr));
  ASSERT_TRUE(waitFor([&] { return a.Grid().IsStopped(markerId); }));
  EXPECT_TRUE(c.Grid().IsStopped(idB));
  EXPECT_FALSE(a.Grid().IsStopped(idB));
}

// Under authentication a peer of another host that proved nothing is
// closed once the message it is sending passes the bound, and the closure
// is published; one that proved the grid's key sends its nodes in a larger
// message and links.
TEST_F(HypervisorLinksTest, APeerThatProvedTheKeySendsMoreThanAnUnprovenOne) {
  const std::string key = folder_.Write("key", "grid-secret");
  LinkedHypervisor b(folder_, "b", R"(,"linkKeyFile":")" + key + "\"", kAuthentication);
  const std::string pad(QZ::AuthenticationGate::kMaxHeldBytes + (1 << 20), 'p');

  const int stranger = QZTest::connectFrom("127.0.0.3", b.port);
  ASSERT_GE(stranger, 0);
  char head[10];
  const std::size_t headSize = QZ::makeFrame(head, 8 << 20, false);
  const std::string announced = std::string(head, headSize) + pad;
  for (std::size_t at = 0; at < announced.size();) {
    const ssize_t n = ::send(stranger, announced.data() + at, announced.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(waitFor([&] {
    return b.errors.Has("connection from 127.0.0.3 closed: a message of a peer that has not proved who it is passes " +
                        std::to_string(QZ::AuthenticationGate::kMaxHeldBytes) + " bytes");
  }));
  ::close(stranger);

  auto peer = QZTest::FramedPeer::ConnectFrom("127.0.0.2", b.port);
  ASSERT_TRUE(peer);
  peer->Send(R"({"_":"doLink","uniqueName":"x","fastRepair":0,"challenge":"c0ffee",)"
             R"("origin":{"hostname":"127.0.0.9","port":4444}})");
  auto answer = peer->ReceiveNamed("newHypervisor", 10000);
  ASSERT_TRUE(answer);
  const std::string proof = proofOf("grid-secret", "initiator", "c0ffee",
                                    answer->Json().ReadStringView("challenge").ToString(), "127.0.0.9:4444");
  peer->Send(R"({"_":"linkProof","proof":")" + proof + "\"}");
  ASSERT_TRUE(peer->ReceiveNamed("newHypervisor", 10000));
  EXPECT_TRUE(peer->Send(R"({"_":"newHypervisorAdded","hostname":"127.0.0.9","port":4444,"index":1,"proof":")" + proof +
                         R"(","pad":")" + pad + "\"}"));
  EXPECT_TRUE(waitFor([&] { return b.Hypervisors() == 2; }, 20000));
  EXPECT_FALSE(b.errors.Has("connection from 127.0.0.2 closed"));
}

// A linked hypervisor may make this one hold so many of its nodes at once:
// those past the bound are refused, in the handshake as one by one, and the
// refusal is published; the hypervisor answers all along.
TEST_F(HypervisorLinksTest, ALinkedHypervisorDeclaresABoundedNumberOfNodes) {
  LinkedHypervisor b(folder_, "b", "", "", QZ::HypervisorLinks::kDefaultHandshakeTimeout, 3);
  auto peer = QZTest::FramedPeer::ConnectTo(b.port);
  ASSERT_TRUE(peer);
  peer->Send(R"({"_":"doLink","uniqueName":"x","fastRepair":0,"origin":{"hostname":"127.0.0.9","port":4444}})");
  ASSERT_TRUE(peer->ReceiveNamed("newHypervisor", 10000));
  std::string nodes;
  for (int id = 1; id <= 5; ++id)
    nodes += std::string(id > 1 ? "," : "") + R"({"id":)" + std::to_string(id) + R"(,"pool":"far","distantId":1})";
  peer->Send(R"({"_":"newHypervisorAdded","hostname":"127.0.0.9","port":4444,"index":1,"distantNodes":[)" + nodes +
             "]}");
  const auto held = [&] {
    const std::string graph = b.Graph();
    int count = 0;
    for (std::size_t at = graph.find(R"("pool":"far")"); at != std::string::npos;
         at = graph.find(R"("pool":"far")", at + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return b.errors.Has("refused 2 distant nodes of the linked hypervisor 127.0.0.9:4444"); }));
  EXPECT_EQ(held(), 3);
  peer->Send(R"({"_":"addDistantNode","id":9,"pool":"far","distantId":1})");
  EXPECT_TRUE(waitFor([&] { return b.errors.Has("refused a distant node of the linked hypervisor 127.0.0.9:4444"); }));
  EXPECT_EQ(held(), 3);
}

// A target that accepts the connection (and answers the transport's ping)
// but never the handshake ends the attempt once the handshake's time is up,
// and the next request is not kept busy.
TEST_F(HypervisorLinksTest, AHandshakeWithoutAnswerTimesOut) {
  LinkedHypervisor a(folder_, "a", "", "", 0.5);
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::vector<int> accepted;
  std::thread target([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(silent, nullptr, nullptr);
      if (fd < 0) return;
      accepted.push_back(fd);
      unsigned char ping[6];
      std::size_t got = 0;
      while (got < sizeof ping) {
        const ssize_t n = ::read(fd, ping + got, sizeof ping - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const unsigned char pong[6] = {0x8A, 0x04, 'p', 'i', 'n', 'g'};
      if (::write(fd, pong, sizeof pong) != static_cast<ssize_t>(sizeof pong)) return;
    }
  });

  int status = 0;
  EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + port + "}}", &status), "ERROR");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(a.errors.Has("Abort link. No answer from"));
  EXPECT_EQ(a.Hypervisors(), 1);
  // Not busy any more: a second attempt is made (and times out the same way).
  EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + port + "}}"), "ERROR");
  target.join();
  for (int fd : accepted) ::close(fd);
  ::close(silent);
}

}  // namespace
