// Two hypervisors of one process linked over their real socket ports: the
// "link" request and its answers, distant nodes, the key proof that
// authentication asks of both ends, peers that skip the handshake, and the
// handshake's time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What was published, for a failure's message.
std::string dump(QZTest::PublishedErrors& errors) {
  std::string text;
  for (const std::string& line : errors.Lines()) text += "\n  " + line;
  return text;
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    QZ::sleep(20);
  }
  return done();
}

// A proof of the link key: role, both challenges and both ends (host:port).
std::string proofOf(const std::string& key, const std::string& role, const std::string& initiatorChallenge,
                    const std::string& targetChallenge, const std::string& initiator, const std::string& target) {
  const std::string text =
      role + '\n' + initiatorChallenge + '\n' + targetChallenge + '\n' + initiator + '\n' + target;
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
  // A proof binds both ends: one made with the key for another target (as
  // a relay would pass on) is refused like one made without the key.
  const std::string self = "127.0.0.1:" + std::to_string(b.port);
  struct Case {
    const char* name;
    std::string key, target;
    bool rightProof;
    int hypervisors;
  };
  for (const Case& c : {Case{"wrong key", "guess", self, false, 1},
                        Case{"made for another target", "grid-secret", "127.0.0.1:1", false, 1},
                        Case{"right proof", "grid-secret", self, true, 2}}) {
    b.errors.Clear();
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
              proofOf("grid-secret", "target", "c0ffee", targetChallenge, "127.0.0.9:4444", self));
    EXPECT_EQ(newHypervisor.ReadInteger("port"), b.port);
    for (const char* fact : facts) EXPECT_FALSE(newHypervisor.Exist(fact)) << fact << ": " << answer->text;
    EXPECT_EQ(answer->text.find("cas.example"), std::string::npos) << answer->text;

    const std::string proof = proofOf(c.key, "initiator", "c0ffee", targetChallenge, "127.0.0.9:4444", c.target);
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
    const std::string proof = proofOf(rightProof ? "grid-secret" : "guess", "initiator", "c0ffee", targetChallenge, self,
                                      "127.0.0.1:" + std::to_string(b.port));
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
  const std::string proof =
      proofOf("grid-secret", "initiator", "c0ffee", answer->Json().ReadStringView("challenge").ToString(),
              "127.0.0.9:4444", "127.0.0.1:" + std::to_string(b.port));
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
  int silentPort = 0;
  const int silent = QZTest::listenOnLoopback(silentPort, 4);
  ASSERT_GE(silent, 0);
  const std::string port = std::to_string(silentPort);
  std::vector<int> accepted;
  std::thread target([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(silent, nullptr, nullptr);
      if (fd < 0) return;
      accepted.push_back(fd);
      if (!QZTest::answerConnectPing(fd)) return;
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

// A listener of 127.0.0.1 standing for a target that never answers a link:
// it drops SYNs (a full backlog), or accepts and never answers the
// transport's ping, or answers the ping and then nothing.
class SilentTarget {
 public:
  enum Kind { kDropsSyn, kNoPong, kPongThenSilent };
  explicit SilentTarget(Kind kind) : kind_(kind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, kind == kDropsSyn ? 0 : 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (kind == kDropsSyn) {
      // Connections that nobody accepts fill the backlog: later SYNs are dropped.
      for (int i = 0; i < 3; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds_.push_back(filler);
        QZ::sleep(50);
      }
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        if (kind_ == kPongThenSilent) QZTest::answerConnectPing(fd);
      }
    });
  }
  ~SilentTarget() { Close(); }
  // Connections accepted so far (none for kDropsSyn).
  std::size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kind_ == kDropsSyn ? 0 : fds_.size();
  }
  std::string Identifier() const { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(port_) + "}"; }
  int Port() const { return port_; }
  // Nothing listens any more; the connections are closed.
  void Close() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  const Kind kind_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> fds_;  // under mutex_
  std::thread thread_;
};

// The answer to the request numbered id among what peer receives within ms.
std::optional<std::string> answerTo(QZTest::FramedPeer& peer, int id, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    auto m = peer.Receive(100);
    if (m && QZ::Header::id(m->header) == id) return m->text;
  }
  return std::nullopt;
}

// The connect to a target and its first answer are waited for off the
// compute thread: a "graph" sent after a "link" on the same connection is
// answered while the link still waits, whatever the target does; the link
// is answered once the target is gone.
TEST_F(HypervisorLinksTest, ALinkToASilentTargetLeavesTheHypervisorAnswering) {
  struct Case {
    const char* name;
    SilentTarget::Kind kind;
  };
  for (const Case& c : {Case{"drops SYNs", SilentTarget::kDropsSyn}, Case{"never answers the ping", SilentTarget::kNoPong},
                        Case{"never answers doLink", SilentTarget::kPongThenSilent}}) {
    LinkedHypervisor a(folder_, "a");
    SilentTarget target(c.kind);
    auto requester = QZTest::FramedPeer::ConnectTo(a.port);
    ASSERT_TRUE(requester);
    requester->Send(R"({"_":"link","linkto":)" + target.Identifier() + "}", QZ::toHeader(false, 1, 3));
    requester->Send(R"({"_":"graph"})", QZ::toHeader(false, 2, 3));
    const auto graph = answerTo(*requester, 2, 3000);
    ASSERT_TRUE(graph) << c.name;
    EXPECT_NE(graph->find("\"links\""), std::string::npos) << c.name << ": " << *graph;
    if (c.kind != SilentTarget::kDropsSyn) {
      EXPECT_TRUE(waitFor([&] { return target.Accepted() == 1; })) << c.name;
    }
    EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":1}})"), "BUSY") << c.name;
    target.Close();
    const auto link = answerTo(*requester, 1, 10000);
    ASSERT_TRUE(link) << c.name;
    EXPECT_EQ(*link, c.kind == SilentTarget::kPongThenSilent ? "ERROR"
                                                             : "ERROR: Link failed to 127.0.0.1:" +
                                                                   std::to_string(target.Port()))
        << c.name;
  }
}

// Under authentication a "link" of a sender that proved nothing (another
// host's reverse link) holds the hypervisor's attempt for a short time
// only, one at a time, and gives way to the link of a trusted sender:
// this host's link command links at once, the stranger is answered "BUSY".
TEST_F(HypervisorLinksTest, AStrangersLinkGivesWayToTheOperatorsAndEndsSoon) {
  const std::string key = folder_.Write("key", "grid-secret");
  const std::string network = R"(,"linkKeyFile":")" + key + "\"";
  for (const SilentTarget::Kind kind : {SilentTarget::kNoPong, SilentTarget::kPongThenSilent}) {
    LinkedHypervisor a(folder_, "a", network, kAuthentication), b(folder_, "b", network, kAuthentication);
    SilentTarget target(kind);
    const std::string reverse = R"({"_":"link","reverseLink":true,"linkto":)" + target.Identifier() + "}";
    auto stranger = QZTest::FramedPeer::ConnectFrom("127.0.0.2", a.port);
    auto other = QZTest::FramedPeer::ConnectFrom("127.0.0.3", a.port);
    ASSERT_TRUE(stranger && other);
    stranger->Send(reverse, QZ::toHeader(false, 1, 3));
    ASSERT_TRUE(waitFor([&] { return target.Accepted() == 1; })) << kind;
    other->Send(reverse, QZ::toHeader(false, 1, 3));
    EXPECT_EQ(answerTo(*other, 1, 5000), "BUSY") << kind;

    EXPECT_EQ(a.LinkTo(b), "SUCCEEDED") << kind;
    EXPECT_EQ(answerTo(*stranger, 1, 5000), "BUSY") << kind;
    EXPECT_EQ(a.Hypervisors(), 2) << kind;

    // Alone, the stranger's attempt ends well before the handshake's time.
    stranger->Send(reverse, QZ::toHeader(false, 2, 3));
    const auto ended = answerTo(*stranger, 2, static_cast<int>(QZ::HypervisorLinks::kDefaultUnprovenTimeout * 1000) + 3000);
    ASSERT_TRUE(ended) << kind;
    EXPECT_EQ(ended->rfind("ERROR", 0), 0u) << kind << ": " << *ended;
    // a ends at once when it no longer holds b's link.
    b.hypervisor->Stop(QZ::StopOptions());
    EXPECT_TRUE(waitFor([&] { return a.Hypervisors() == 1; }));
  }
}

// ---- Who may link, and what a stranger may cost ----

// A plain TCP relay from a port of 127.0.0.1 to the target port, both
// ways, for every connection it accepts: what a party on the path between
// two hypervisors can be.
class Relay {
 public:
  explicit Relay(int target) : target_(target), listener_(QZTest::listenOnLoopback(port_)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // accepted, to the target
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [from, to] : pairs) {
        fds.push_back({from, POLLIN, 0});
        fds.push_back({to, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      std::vector<bool> lost(pairs.size(), false);
      for (std::size_t i = 0; i < pairs.size(); ++i)
        for (int side = 0; side < 2; ++side) {
          if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const int from = side == 0 ? pairs[i].first : pairs[i].second;
          const int to = side == 0 ? pairs[i].second : pairs[i].first;
          char bytes[1 << 16];
          const ssize_t n = ::read(from, bytes, sizeof bytes);
          if (n <= 0 || QZTest::sendAll(to, std::string(bytes, static_cast<std::size_t>(n))) != static_cast<std::size_t>(n))
            lost[i] = true;
        }
      for (std::size_t i = pairs.size(); i-- > 0;)
        if (lost[i]) {
          ::close(pairs[i].first);
          ::close(pairs[i].second);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        }
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept(listener_, nullptr, nullptr);
        const int onward = QZTest::connectTo(target_);
        if (accepted >= 0 && onward >= 0)
          pairs.emplace_back(accepted, onward);
        else
          for (int fd : {accepted, onward})
            if (fd >= 0) ::close(fd);
      }
    }
    for (const auto& [from, to] : pairs) {
      ::close(from);
      ::close(to);
    }
  }

  int target_, port_ = 0, listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string doLinkFrom(const std::string& host, int port, const std::string& uid = std::string()) {
  return R"({"_":"doLink","uniqueName":"x","fastRepair":0,"challenge":"c0ffee","origin":{"hostname":")" + host +
         R"(","port":)" + std::to_string(port) + (uid.empty() ? "" : R"(,"uuid":")" + uid + "\"") + "}}";
}

// Two key holders linked through a relay: the initiator dialled the relay,
// and the target proves the key for itself, not for the relay's address.
// No end links; the genuine link is then made directly.
TEST_F(HypervisorLinksTest, ARelayBetweenTwoKeyHoldersGetsNoLink) {
  const std::string network = R"(,"linkKeyFile":")" + folder_.Write("key", "grid-secret") + "\"";
  LinkedHypervisor a(folder_, "a", network, kAuthentication), b(folder_, "b", network, kAuthentication);
  Relay relay(b.port);
  const std::string viaRelay = R"({"hostname":"127.0.0.1","port":)" + std::to_string(relay.Port()) + "}";
  EXPECT_EQ(a.Ask(R"({"_":"link","reverseLink":true,"linkto":)" + viaRelay + "}"), "ERROR");
  EXPECT_TRUE(a.errors.Has("IMPOSSIBLE TO CONNECT to 127.0.0.1:" + std::to_string(relay.Port())));
  EXPECT_EQ(a.Hypervisors(), 1);
  EXPECT_EQ(b.Hypervisors(), 1);
  EXPECT_EQ(a.LinkTo(b), "SUCCEEDED");
  EXPECT_TRUE(waitFor([&] { return b.Hypervisors() == 2; }));
}

// The initiator takes the target's proof only when it was made for both
// ends of this link: its own identifier and the host and port it dialled.
// A key holder that proves the key for another pair is refused, and the
// initiator's own proof (for the same two ends) never goes out.
TEST_F(HypervisorLinksTest, AnInitiatorTakesOnlyAProofMadeForItsTwoEnds) {
  const std::string network = R"(,"linkKeyFile":")" + folder_.Write("key", "grid-secret") + "\"";
  LinkedHypervisor a(folder_, "a", network, kAuthentication);
  const std::string initiator = "127.0.0.1:" + std::to_string(a.port);
  struct Case {
    const char* name;
    std::string initiatorEnd;
    bool otherTarget;
    bool proved;
  };
  for (const Case& c : {Case{"made for this link", initiator, false, true},
                        Case{"made for another initiator", "127.0.0.9:4444", false, false},
                        Case{"made for another target", initiator, true, false}}) {
    a.errors.Clear();
    int port = 0;
    const int listener = QZTest::listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    std::string challenge, sent;
    std::thread target([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0 || !QZTest::answerConnectPing(fd)) return;
      QZTest::FramedConnection link(fd);
      auto doLink = link.ReceiveNamed("doLink", 10000);
      if (!doLink) return;
      challenge = doLink->Json().ReadStringView("challenge").ToString();
      link.Send(R"({"_":"newHypervisor","hostname":"127.0.0.1","port":)" + std::to_string(port) +
                R"(,"uuid":")" + QZ::Cuid(QZ::Cuid::generate()).GetStringView().ToString() +
                R"(","challenge":"beef","proof":")" +
                proofOf("grid-secret", "target", challenge, "beef", c.initiatorEnd,
                        c.otherTarget ? "127.0.0.1:1" : self) +
                "\"}");
      if (auto proof = link.ReceiveNamed("linkProof", c.proved ? 10000 : 1000))
        sent = proof->Json().ReadStringView("proof").ToString();
      link.Close();
    });
    // The target leaves after the proofs: the attempt ends in an error
    // either way.
    EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}}"),
              "ERROR")
        << c.name;
    target.join();
    ::close(listener);
    if (c.proved) {
      EXPECT_EQ(sent, proofOf("grid-secret", "initiator", challenge, "beef", initiator, self)) << c.name;
    } else {
      EXPECT_EQ(sent, "") << c.name;
      EXPECT_TRUE(a.errors.Has("IMPOSSIBLE TO CONNECT to " + self + ". The link keys are not the same")) << c.name;
    }
    EXPECT_EQ(a.Hypervisors(), 1) << c.name;
  }
}

// A target holds a bounded number of handshakes per source address: a
// stranger that opens more than the bound in all from one address pushes
// out only its own, and the genuine handshake of another address, begun
// first, still completes.
TEST_F(HypervisorLinksTest, HandshakesOfOneAddressNeverPushOutAnotherAddresss) {
  const std::string network = R"(,"linkKeyFile":")" + folder_.Write("key", "grid-secret") + "\"";
  LinkedHypervisor b(folder_, "b", network, kAuthentication);
  auto genuine = QZTest::FramedPeer::ConnectFrom("127.0.0.2", b.port);
  ASSERT_TRUE(genuine);
  genuine->Send(doLinkFrom("127.0.0.9", 4444));
  auto answer = genuine->ReceiveNamed("newHypervisor", 10000);
  ASSERT_TRUE(answer);
  std::vector<std::unique_ptr<QZTest::FramedPeer>> strangers;
  for (std::size_t i = 0; i < QZ::HypervisorLinks::kMaxPendingTargets + 8; ++i) {
    auto stranger = QZTest::FramedPeer::ConnectFrom("127.0.0.3", b.port);
    ASSERT_TRUE(stranger);
    stranger->Send(doLinkFrom("127.0.0.8", static_cast<int>(i) + 1));
    ASSERT_TRUE(stranger->ReceiveNamed("newHypervisor", 10000)) << i << dump(b.errors);
    strangers.push_back(std::move(stranger));
  }
  const std::string proof =
      proofOf("grid-secret", "initiator", "c0ffee", answer->Json().ReadStringView("challenge").ToString(),
              "127.0.0.9:4444", "127.0.0.1:" + std::to_string(b.port));
  genuine->Send(R"({"_":"linkProof","proof":")" + proof + "\"}");
  auto facts = genuine->ReceiveNamed("newHypervisor", 10000);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->Json().Exist("group")) << facts->text;
  EXPECT_FALSE(b.errors.Has("it did not answer a link request on this connection"));
}

// Under authentication a peer that proved nothing may send on the grid's
// road what one handshake needs: past that, or once a handshake's time is
// up without a proof (even having sent road keys only), it is closed and
// the closure published.
TEST_F(HypervisorLinksTest, APeerThatProvedNothingIsGivenOneHandshake) {
  const std::string network = R"(,"linkKeyFile":")" + folder_.Write("key", "grid-secret") + "\"";
  const std::string privateIP = R"({"_":"getPrivateIP"})";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    double handshakeTimeout;
    const char* said;
  };
  const Case cases[] = {
      {"a second handshake", {doLinkFrom("127.0.0.9", 4444), doLinkFrom("127.0.0.9", 4444)}, 30.0,
       "sent more than 1 \"doLink\""},
      {"more questions than a link command asks", std::vector<std::string>(5, privateIP), 30.0,
       "sent more than 4 \"getPrivateIP\""},
      {"road keys only, never a handshake", {privateIP}, 0.5, "proved nothing within 0.5 seconds"},
      {"a handshake never proved", {doLinkFrom("127.0.0.9", 4444)}, 0.5, "proved nothing within 0.5 seconds"},
  };
  for (const Case& c : cases) {
    LinkedHypervisor b(folder_, "b", network, kAuthentication, c.handshakeTimeout);
    auto peer = QZTest::FramedPeer::ConnectFrom("127.0.0.2", b.port);
    ASSERT_TRUE(peer) << c.name;
    for (const std::string& message : c.messages) peer->Send(message);
    EXPECT_TRUE(waitFor([&] {
      peer->Receive(20);
      return peer->IsLost();
    }))
        << c.name;
    EXPECT_TRUE(b.errors.Has("closes the connection from 127.0.0.2: a peer ")) << c.name << dump(b.errors);
    EXPECT_TRUE(b.errors.Has(c.said)) << c.name;
  }
}

// The target reads the link key again when its file changes, so that a new
// key needs no restart, and not for each handshake: a file rewritten with
// the same size, inode and time is not read again.
TEST_F(HypervisorLinksTest, TheLinkKeyIsReadAgainWhenItsFileChanges) {
  const std::string path = folder_.Write("key", "secret-1");
  LinkedHypervisor b(folder_, "b", R"(,"linkKeyFile":")" + path + "\"", kAuthentication);
  const std::string self = "127.0.0.1:" + std::to_string(b.port);
  const auto proves = [&](const std::string& key) {
    auto peer = QZTest::FramedPeer::ConnectTo(b.port);
    if (!peer) return false;
    peer->Send(doLinkFrom("127.0.0.9", 4444));
    auto answer = peer->ReceiveNamed("newHypervisor", 10000);
    return answer && answer->Json().ReadStringView("proof").ToString() ==
                         proofOf(key, "target", "c0ffee", answer->Json().ReadStringView("challenge").ToString(),
                                 "127.0.0.9:4444", self);
  };
  const auto rewrite = [&](const std::string& key, const timespec& modified) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << key;
    const timespec times[2] = {modified, modified};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  EXPECT_TRUE(proves("secret-1"));
  struct stat state {};
  ASSERT_EQ(::stat(path.c_str(), &state), 0);
  timespec later = state.st_mtim;
  later.tv_sec += 10;
  ASSERT_TRUE(rewrite("secret-2", later));
  EXPECT_TRUE(proves("secret-2"));
  ASSERT_TRUE(rewrite("secret-3", later));
  EXPECT_TRUE(proves("secret-2"));
}

// A hypervisor that still holds the link of a former instance of another
// one (same host and port, another uid: its connection not closed yet)
// links with the new instance when asked to link to that host and port,
// instead of answering from the stale entry; asked again, the same
// instance holds it too and the answer comes without a new link.  With
// authentication on and off.
TEST_F(HypervisorLinksTest, ALinkRequestToAFormerInstanceLinksTheNewOne) {
  const std::string key = folder_.Write("key", "grid-secret");
  for (const bool authentication : {true, false}) {
    const std::string network = authentication ? R"(,"linkKeyFile":")" + key + "\"" : "";
    const std::string sections = authentication ? kAuthentication : "";
    LinkedHypervisor a(folder_, "a", network, sections), b(folder_, "b", network, sections);
    // b links with a former instance of a, whose connection stays open.
    auto former = QZTest::FramedPeer::ConnectTo(b.port);
    ASSERT_TRUE(former);
    const std::string uid = QZ::Cuid(QZ::Cuid::generate()).GetStringView().ToString();
    former->Send(doLinkFrom("127.0.0.1", a.port, uid));
    auto answer = former->ReceiveNamed("newHypervisor", 10000);
    ASSERT_TRUE(answer);
    const std::string proof =
        proofOf("grid-secret", "initiator", "c0ffee", answer->Json().ReadStringView("challenge").ToString(),
                "127.0.0.1:" + std::to_string(a.port), "127.0.0.1:" + std::to_string(b.port));
    if (authentication) {
      former->Send(R"({"_":"linkProof","proof":")" + proof + "\"}");
      ASSERT_TRUE(former->ReceiveNamed("newHypervisor", 10000));
    }
    former->Send(R"({"_":"newHypervisorAdded","hostname":"127.0.0.1","port":)" + std::to_string(a.port) +
                 R"(,"uuid":")" + uid + R"(","index":1,"proof":")" + proof + "\"}");
    ASSERT_TRUE(former->ReceiveNamed("addDistantNodesToNewHyp", 10000));
    ASSERT_EQ(b.Hypervisors(), 2);
    ASSERT_EQ(a.Hypervisors(), 1);

    EXPECT_EQ(b.LinkTo(a), "SUCCEEDED") << authentication;
    EXPECT_TRUE(waitFor([&] { return a.Hypervisors() == 2; })) << authentication;
    EXPECT_EQ(b.Hypervisors(), 2) << authentication;
    EXPECT_TRUE(waitFor([&] {
      former->Receive(20);
      return former->IsLost();
    }))
        << authentication;
    EXPECT_EQ(b.LinkTo(a), "SUCCEEDED") << authentication;
    EXPECT_EQ(a.LinkTo(b), "SUCCEEDED") << authentication;
    EXPECT_EQ(a.Hypervisors(), 2) << authentication;
    EXPECT_EQ(b.Hypervisors(), 2) << authentication;
    EXPECT_FALSE(a.errors.Has("IMPOSSIBLE") || b.errors.Has("IMPOSSIBLE")) << authentication;
  }
}

// Under authentication the connection opened for a link is bounded as an
// unproven peer's until its target proved the grid's key: a target that
// sends a message past the bound first is closed, the closure is published
// and the attempt ends; one that proved the key may then send its facts in
// a message past that bound, and they are read.
TEST_F(HypervisorLinksTest, TheConnectionOpenedForALinkIsBoundedUntilTheTargetProvedTheKey) {
  const std::string network = R"(,"linkKeyFile":")" + folder_.Write("key", "grid-secret") + "\"";
  LinkedHypervisor a(folder_, "a", network, kAuthentication);
  const std::string initiator = "127.0.0.1:" + std::to_string(a.port);
  const std::string pad(QZ::AuthenticationGate::kMaxHeldBytes + (1 << 20), 'p');
  const std::string closed = "closed: a message of a peer that has not proved who it is passes " +
                             std::to_string(QZ::AuthenticationGate::kMaxHeldBytes) + " bytes";
  for (const bool proved : {false, true}) {
    a.errors.Clear();
    int port = 0;
    const int listener = QZTest::listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    std::thread target([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0 || !QZTest::answerConnectPing(fd)) return;
      QZTest::FramedConnection link(fd);
      auto doLink = link.ReceiveNamed("doLink", 10000);
      if (!doLink) return;
      if (!proved) {
        // Its first answer is one endless message.
        char head[10];
        QZTest::sendAll(fd, std::string(head, QZ::makeFrame(head, 8 << 20, false)) + pad);
        return;
      }
      const std::string challenge = doLink->Json().ReadStringView("challenge").ToString();
      const std::string identity = R"("hostname":"127.0.0.1","port":)" + std::to_string(port);
      link.Send(R"({"_":"newHypervisor",)" + identity + R"(,"challenge":"beef","proof":")" +
                proofOf("grid-secret", "target", challenge, "beef", initiator, self) + "\"}");
      if (!link.ReceiveNamed("linkProof", 10000)) return;
      // Facts that no hypervisor here shares (other credentials), in one
      // large message.
      link.Send(R"({"_":"newHypervisor",)" + identity + R"(,"credentials":{},"pad":")" + pad + "\"}");
      link.ReceiveNamed("never", 3000);
    });
    EXPECT_EQ(a.Ask(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}}"),
              "ERROR")
        << proved;
    target.join();
    ::close(listener);
    EXPECT_EQ(a.errors.Has(closed), !proved) << proved << dump(a.errors);
    // The large facts were read: the attempt ended at their check.
    if (proved) {
      EXPECT_TRUE(a.errors.Has("The authentication settings are not compatible")) << dump(a.errors);
    }
  }
}

}  // namespace
