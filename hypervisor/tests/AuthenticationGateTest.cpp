// The authentication gate: which peers must prove their identity, what they
// may send before, how their ticket is validated (apart from the compute
// thread, against the hypervisor's own service) and what happens to their
// messages meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/transport/QZInflightBound.h"

namespace {

constexpr const char* kCas = R"("authentication":{"tollbayURL":"https://cas.example/cas","timeoutInSeconds":30})";
constexpr const char* kCasApart =
    R"("authentication":{"tollbayURL":"https://cas.example/cas","useSubProcess":true,"timeoutInSeconds":30})";

// The CAS answer that validates a ticket for user.
std::string casSuccess(const std::string& user) {
  return "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess><cas:user>" + user +
         "</cas:user></cas:authenticationSuccess></cas:serviceResponse>";
}

// A user that neither the tests nor root run as.
constexpr int kOtherUser = 65534;

class AuthenticationGateTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Delivers text from from as the engine does: the gate first, then the
  // dispatch; the answers that reached from.
  std::vector<std::string> Deliver(const QZ::Client& from, const std::string& text) {
    DropSent();
    {
      QZ::Channel channel(new QZ::ChannelImpl(from, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      const QZ::Message body(QZ::StringView(text.c_str(), text.size()));
      if (!Interpreter().AuthenticationCheckpointStop(from, body, channel))
        Interpreter().OnText(0, from, QZ::StringView(text), channel);
    }
    std::vector<std::string> answers;
    for (std::string& sent : Sent(from))
      if (!sent.empty()) answers.push_back(std::move(sent));
    return answers;
  }
  static JSON::JIStream Parse(const std::string& text) {
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str(), false)) << text;
    return json;
  }
  static std::string Register(const std::string& pool) {
    return R"({"_":"createNode","hostname":"h","pool":")" + pool + R"(","uuid":")" +
           QZ::NodeUid().GetStringView().ToString() + "\"}";
  }
  static std::string Ticket(const std::string& ticket, const std::string& service = "https://elsewhere/app") {
    return R"({"_":"proxyValidate","serviceURL":")" + service + R"(","serviceTicket":")" + ticket + "\"}";
  }
  // Handles the inputs queued meanwhile (answers of validations, replayed
  // messages), through the gate as the engine would, until done.
  bool PumpGate(const std::function<bool()>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QZ::Input* input = Engine().Pop(false);
      if (!input) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      QZ::Channel channel(new QZ::ChannelImpl(input->client, input->header, &Engine(), nullptr));
      if (!Interpreter().AuthenticationCheckpointStop(input->client, input->body, channel))
        Interpreter().OnText(
            0, input->client,
            QZ::StringView(static_cast<const char*>(input->body.GetData()), input->body.GetSize()), channel);
      delete input;
    }
    return true;
  }
  bool ErrorsHold(const std::string& part) {
    for (const std::string& line : errors_.Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// Who must pass the gate: with authentication on, WebSocket clients and
// peers of other hosts that are no linked hypervisor; never local tools, the
// hypervisor's own engine, linked hypervisors or granted peers.
TEST_F(AuthenticationGateTest, PeersOfOtherHostsMustPassNotOnlyWebSocketClients) {
  Make(kCas);
  QZ::AuthenticationGate& gate = Interpreter().GetGate();
  struct Case {
    QZ::Client client;
    bool mustPass;
    const char* what;
  };
  QZ::Client granted = MakeClient(5, false, true);
  granted->Grant();
  const Case cases[] = {
      {MakeClient(0, false, true), true, "WebSocket client"},
      {MakeClient(0, true, true), true, "WebSocket client of this host"},
      {MakeClient(0, false, false), true, "socket peer of another host"},
      {MakeClient(0, true, false), false, "tool of this host"},
      {MakeLocalClientOfUser(0, 0), false, "tool of this host run by root"},
      {MakeLocalClientOfUser(0, kOtherUser), true, "socket peer of this host run by another user"},
      {MakeClient(-2, false, false, 1), false, "linked hypervisor"},
      {granted, false, "granted peer"},
  };
  // What they are sending is bounded for the same peers, read on the I/O thread.
  const std::shared_ptr<QZ::InflightBound> sending = QZ::AuthenticationGate::MakeInflightBound();
  EXPECT_EQ(sending->PerPeer(), QZ::AuthenticationGate::kMaxHeldBytes);
  EXPECT_EQ(sending->InAll(), QZ::AuthenticationGate::kMaxHeldBytesInAll);
  for (const Case& c : cases) {
    EXPECT_EQ(gate.MustPass(c.client), c.mustPass) << c.what;
    EXPECT_EQ(sending->Trusts(c.client), !c.mustPass) << c.what;
  }

  // A socket peer of another host registers through the gate: it is told to
  // prove its identity, and what it sends before is not served: it is
  // answered why (a command line of another host ends at once), not held
  // even where tickets are validated apart, and its connection closes once
  // the answer had its time to go.
  for (const char* authentication : {kCas, kCasApart}) {
    Make(authentication);
    errors_.Clear();
    const QZ::Client remote = MakeClient(0, false, false);
    Engine().GetClients().Add(remote);
    std::vector<std::string> answers = Deliver(remote, Register("P"));
    ASSERT_EQ(answers.size(), 1u);
    const JSON::JIStream setId = Parse(answers[0]);
    EXPECT_EQ(setId.ReadStringView("_").ToString(), "setId");
    EXPECT_TRUE(setId.ReadObject("credentials").ReadBoolean("waitingCredentials"));
    EXPECT_EQ(setId.ReadObject("credentials").ReadStringView("from").ToString(), "QZ.Hypervisor");
    answers = Deliver(remote, R"({"_":"id?","pool":"P"})");
    ASSERT_EQ(answers.size(), 1u) << authentication;
    EXPECT_EQ(answers[0], "ERROR: The hypervisor refused the message \"id?\": its sender proved no user (with "
                          "authentication on, it serves only its own host's user, linked hypervisors and peers that "
                          "proved a CAS user)");
    EXPECT_EQ(Interpreter().GetGate().HeldCount(remote), 0u) << authentication;
    // Told once; what follows until the close is dropped.
    EXPECT_TRUE(Deliver(remote, R"({"_":"stop"})").empty());
    EXPECT_FALSE(Interpreter().IsStopping());
    EXPECT_TRUE(errors_.Has("The hypervisor rejects and closes a Connection from a node 'P'")) << authentication;
    Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
    EXPECT_TRUE(PumpGate([&] { return remote->IsRejected(); })) << authentication;
  }
}

// A node that registered but never proved a user is chosen for no request,
// whether it came over a socket from another host, over WebSocket, or from
// another user of this host; once granted it serves the requests that
// waited for it.
TEST_F(AuthenticationGateTest, OnlyGrantedNodesAreChosenForRequests) {
  QZ::HypervisorInterpreter& h = Make(kCas);
  struct Case {
    QZ::Client stranger;
    const char* what;
  };
  const Case cases[] = {
      {MakeClient(0, false, false), "socket peer of another host"},
      {MakeClient(0, false, true), "WebSocket client"},
      {MakeLocalClientOfUser(0, kOtherUser), "socket peer of another user"},
  };
  const QZ::Client requester = MakeClient(0);
  Deliver(requester, Register("R"));
  const QZ::Client honest = MakeClient(0);
  Deliver(honest, Register("P"));
  const int honestId = QZ::ClientId::GetId(honest->Get());
  for (const Case& c : cases) {
    const std::vector<std::string> answers = Deliver(c.stranger, Register("P"));
    ASSERT_EQ(answers.size(), 1u) << c.what;
    ASSERT_TRUE(Parse(answers[0]).ReadObject("credentials").ReadBoolean("waitingCredentials")) << c.what;
    ASSERT_NE(h.GetNode(c.stranger), nullptr) << c.what;
  }
  // The selector rotates over the pool's nodes: every request still gets
  // the one node that may serve.
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::string> answers = Deliver(requester, R"({"_":"id?","pool":"P"})");
    ASSERT_EQ(answers.size(), 1u) << i;
    EXPECT_EQ(Parse(answers[0]).ReadInteger("id"), honestId) << answers[0];
  }
  // A balancer that connects to every node of the pool skips them as well.
  Deliver(requester, R"({"_":"connect?","pool":"P","balancer":true})");
  for (const Case& c : cases) EXPECT_TRUE(SentWithKey(c.stranger, "listen?").empty()) << c.what;

  // A request for a pool whose only node is not granted waits, and is
  // served once that node proves a user.
  const QZ::Client late = MakeClient(0, false, false);
  Deliver(late, Register("Q"));
  EXPECT_TRUE(Deliver(requester, R"({"_":"id?","pool":"Q","timeout":30})").empty());
  EXPECT_EQ(h.GetNode(requester)->GetPoolConnections().NbPendingConnections(nullptr), 1u);
  const std::string cas = "https://cas.example/cas", service = h.GetGate().OwnServiceURL();
  QZ::ConnectionInfos* alice = context_.CASValidate(cas, service, late->GetIP(), casSuccess("alice"), nullptr);
  ASSERT_NE(alice, nullptr);
  DropSent();
  EXPECT_TRUE(h.AuthenticationAnswer(alice, late, cas, service, "ST-1", 0));
  const std::vector<JSON::JIStream> served = SentWithKey(requester, "id!");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].ReadInteger("id"), QZ::ClientId::GetId(late->Get()));
}

// With authentication off, the same peers are served as before.
TEST_F(AuthenticationGateTest, WithoutAuthenticationEveryPeerIsServed) {
  Make();
  std::vector<std::string> answers;
  EXPECT_FALSE(Interpreter().GetGate().MustPass(MakeClient(0, false, true)));
  const QZ::Client plain = MakeClient(0, false, false);
  answers = Deliver(plain, Register("P"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(Parse(answers[0]).Exist("credentials"));
}

// The grid's road stays open to a socket peer of another host that proved
// nothing (hypervisors of other hosts link, rejoin and repair with it), and
// nothing else does; a WebSocket client never takes it.  A link request of
// such a peer names no member of the grid, where a local tool's does, and
// a linked hypervisor is refused, and told, the keys served only to this
// host.
TEST_F(AuthenticationGateTest, TheGridsRoadPassesTheGateAndNothingMoreComesWithIt) {
  QZ::HypervisorInterpreter& h = Make(kCas);
  QZ::AuthenticationGate& gate = h.GetGate();
  const struct {
    const char* text;
    bool road;
  } keys[] = {
      {R"({"_":"doLink"})", true},
      {R"({"_":"newHypervisor"})", true},
      {R"({"_":"linkProof"})", true},
      {R"({"_":"newHypervisorAdded"})", true},
      {R"({"_":"addDistantNodesToNewHyp"})", true},
      {R"({"_":"getPrivateIP"})", true},
      {R"({"_":"link","reverseLink":true})", true},
      {R"({"_":"link"})", false},
      {R"({"_":"grid","set":[]})", false},
  };
  for (const auto& k : keys) {
    for (const bool webSocket : {false, true}) {
      const QZ::Client peer = MakeClient(0, false, webSocket);
      QZ::Channel channel(new QZ::ChannelImpl(peer, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      const QZ::Message body(QZ::StringView(k.text, std::strlen(k.text)));
      EXPECT_EQ(!gate.CheckpointStop(peer, body, channel), k.road && !webSocket) << k.text << " " << webSocket;
    }
  }

  const std::string listed = R"({"hostname":"10.0.0.7","port":5000})";
  const QZ::HypervisorIdentifier listedId("10.0.0.7", 5000, QZ::NodeUid(nullptr));
  const std::string request = R"({"_":"link","reverseLink":true,"links":[)" + listed + "]}";
  const std::vector<std::string> unproven = Deliver(MakeClient(0, false, false), request);
  ASSERT_EQ(unproven.size(), 1u);
  EXPECT_EQ(unproven[0].rfind("ERROR: Link failed to ", 0), 0u) << unproven[0];
  EXPECT_FALSE(h.GetHypervisors().GetGrid().Find(listedId));
  Deliver(MakeClient(61), request);
  EXPECT_TRUE(h.GetHypervisors().GetGrid().Find(listedId));

  int index = 0;
  const QZ::Client link = MakeLink(index);
  for (const char* key : {"settings?", "execute", "secret!"}) {
    const std::vector<std::string> answers =
        Deliver(link, std::string(R"({"_":")") + key + R"(","executable":"/bin/true","name":"n","key":"k"})");
    ASSERT_EQ(answers.size(), 1u) << key;
    EXPECT_EQ(answers[0], std::string("ERROR: The hypervisor refused the message \"") + key +
                              "\" from a linked hypervisor: it is served only to senders of the hypervisor's own "
                              "host")
        << key;
  }
  EXPECT_EQ(h.GetLastSecret(), 0u);
}

// A refused peer is answered why and closed a moment later, so that the
// answer reaches it; one that leaves first goes at once, not when its close
// is due.
TEST_F(AuthenticationGateTest, ARefusedPeerThatLeavesGoesAtOnce) {
  QZ::HypervisorInterpreter& h = Make(kCas);
  const QZ::Client remote = MakeClient(0, false, false);
  Engine().GetClients().Add(remote);
  ASSERT_EQ(Deliver(remote, Register("P")).size(), 1u);
  ASSERT_EQ(h.GetGraph().count(remote), 1u);
  const std::vector<std::string> answers = Deliver(remote, R"({"_":"id?","pool":"P"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("ERROR: The hypervisor refused the message \"id?\"", 0), 0u) << answers[0];
  EXPECT_EQ(h.GetGraph().count(remote), 1u);  // its close is not due yet

  Deliver(remote, R"({"_":"clientClosed"})");
  EXPECT_EQ(h.GetGraph().count(remote), 0u);
  // Its close, due later, finds nothing left to close.
  Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
  PumpGate([] { return false; }, 300);
  EXPECT_FALSE(remote->IsRejected());
}

// A monitoring client's first "graph" gives it an id and the credentials
// to send, no graph; in direct mode anything else before its ticket ends
// its connection, while "stopMonitoring" passes.
TEST_F(AuthenticationGateTest, AMonitoringClientIsFirstToldHowToAuthenticate) {
  Make(kCas);
  const QZ::Client web = MakeClient(0, false, true);
  std::vector<std::string> answers = Deliver(web, R"({"_":"graph","uniqueName":"u"})");
  ASSERT_EQ(answers.size(), 1u);
  const JSON::JIStream first = Parse(answers[0]);
  EXPECT_FALSE(first.Exist("nodes"));
  const JSON::JIStream credentials = first.ReadObject("credentials");
  EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials"));
  EXPECT_EQ(credentials.ReadStringView("tollbayURL").ToString(), "https://cas.example/cas");
  EXPECT_NE(QZ::ClientId::GetId(web->Get()), 0);

  Deliver(web, R"({"_":"stopMonitoring"})");
  EXPECT_FALSE(web->IsRejected());
  Deliver(web, R"({"_":"graph"})");
  EXPECT_TRUE(web->IsRejected());
  EXPECT_TRUE(errors_.Has("The hypervisor rejects and closes a Connection"));
}

// The ticket is checked apart from the compute thread: while the identity
// service takes its time the hypervisor keeps handling other messages, the
// client's own messages wait, and they are replayed in order once it is
// granted.  The request names this hypervisor's own service, whatever
// service the peer claims, and carries the ticket percent-encoded.
TEST_F(AuthenticationGateTest, TicketsAreValidatedApartAgainstTheOwnService) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::string requested;
  context_.SetHttpClient([&](const std::string& url, std::string& answer, std::int32_t) {
    std::unique_lock<std::mutex> g(mutex);
    requested = url;
    cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
    answer = casSuccess("alice");
    return 200;
  });
  QZ::HypervisorInterpreter& h = Make(kCas);
  const QZ::Client web = MakeClient(0, false, true);
  Deliver(web, Register("P"));
  const auto before = std::chrono::steady_clock::now();
  Deliver(web, Ticket("ST-1&renew=true"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));  // not waiting for the service
  EXPECT_FALSE(web->HasBeenGranted());

  // Others are served meanwhile; the client's messages wait.
  EXPECT_FALSE(Deliver(MakeClient(60), R"({"_":"revision"})").empty());
  Deliver(web, R"({"_":"usage!","pool":"P","usage":"u1","increment":1})");
  Deliver(web, R"({"_":"usage!","pool":"P","usage":"u2","increment":1})");
  EXPECT_EQ(h.GetGate().HeldCount(web), 2u);
  EXPECT_FALSE(web->IsRejected());

  {
    std::lock_guard<std::mutex> g(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(PumpGate([&] { return web->HasBeenGranted() && h.GetGate().HeldCount(web) == 0; }));
  EXPECT_EQ(web->GetConnectionInfos()->CASUser(), "alice");
  EXPECT_EQ(requested, "https://cas.example/cas/proxyValidate?ticket=ST-1%26renew%3Dtrue&service=" +
                           QZ::HttpClient::EncodeURI(h.GetGate().OwnServiceURL()));
  EXPECT_EQ(requested.find("elsewhere"), std::string::npos);
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-1"), std::string::npos) << line;
}

// A ticket the identity service refuses, or that is never answered in
// time (code 99), ends the connection; the published reason shows the
// ticket masked.
TEST_F(AuthenticationGateTest, RefusedOrUnansweredTicketsEndTheConnection) {
  context_.SetHttpClient([](const std::string&, std::string& answer, std::int32_t) {
    answer = "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationFailure "
             "code='INVALID_TICKET'/></cas:serviceResponse>";
    return 200;
  });
  Make(kCas);
  const QZ::Client web = MakeClient(0, false, true);
  Deliver(web, Register("P"));
  Deliver(web, Ticket("ST-forged-42"));
  ASSERT_TRUE(PumpGate([&] { return web->IsRejected(); }));
  EXPECT_TRUE(errors_.Has("The hypervisor cannot validate the following Credentials: https://cas.example/cas - "));
  EXPECT_TRUE(errors_.Has("************ - 200 from a node 'P'"));

}

// In sub-process mode an answer that never comes: the time-out rejects with 99.
TEST_F(AuthenticationGateTest, AnUnansweredTicketEndsTheConnectionWithCode99) {
  Make(kCasApart);
  const QZ::Client late = MakeClient(0, false, true);
  Engine().GetClients().Add(late);  // the timer finds it among the engine's clients
  Deliver(late, Register("Q"));
  Deliver(late, Ticket("ST-late-7"));
  Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
  ASSERT_TRUE(PumpGate([&] { return late->IsRejected(); }));
  EXPECT_TRUE(errors_.Has(" - 99"));
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-"), std::string::npos) << line;
}

// In sub-process mode a client's messages wait for its validation; past
// the limit each further message is refused with a published reason and
// an answer, not dropped unseen.  "publishError" is never held.
TEST_F(AuthenticationGateTest, HeldMessagesPastTheLimitAreRefusedAloud) {
  QZ::HypervisorInterpreter& h = Make(kCasApart);
  const QZ::Client web = MakeClient(0, false, true);
  Deliver(web, Register("P"));
  for (std::size_t i = 0; i < QZ::AuthenticationGate::kMaxHeld; ++i)
    Deliver(web, R"({"_":"usage!","pool":"P","usage":"u","increment":1})");
  EXPECT_EQ(h.GetGate().HeldCount(web), QZ::AuthenticationGate::kMaxHeld);
  EXPECT_FALSE(errors_.Has("refuses the message"));
  const std::vector<std::string> answers = Deliver(web, R"({"_":"usage!","pool":"P","usage":"u","increment":1})");
  const std::string reason = "The hypervisor refuses the message \"usage!\": it already holds 1000 messages of a "
                             "peer that is not yet authenticated from a node 'P'";
  EXPECT_TRUE(errors_.Has(reason));
  EXPECT_EQ(answers, std::vector<std::string>{"ERROR: " + reason});
  EXPECT_EQ(h.GetGate().HeldCount(web), QZ::AuthenticationGate::kMaxHeld);
  EXPECT_FALSE(web->IsRejected());

  Deliver(web, R"({"_":"publishError","message":"x"})");
  EXPECT_TRUE(web->IsRejected());
  EXPECT_EQ(h.GetGate().HeldCount(web), 0u);
}

// What a peer sends before it is authenticated is never published as it
// is: it may hold a ticket.
TEST_F(AuthenticationGateTest, PublishedTextsNeverShowTickets) {
  Make(kCas);
  const QZ::Client web = MakeClient(0, false, true);
  Deliver(web, "not json ST-secret-1");
  Deliver(web, Register("P"));
  Deliver(web, R"({"_":"closeId","serviceTicket":"ST-secret-2"})");
  EXPECT_TRUE(errors_.Has("The hypervisor received, before Authentication, an invalid message: a message of 20 bytes"));
  EXPECT_TRUE(web->IsRejected());
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-secret"), std::string::npos) << line;
  EXPECT_EQ(QZ::AuthenticationGate::Masked("ST-12"), "*****");
}

}  // namespace

namespace {

// "secret!" of a local sender hands the CAS service secret to the settings
// and is shown, as its time, in the monitoring answer; from a peer of
// another host it is refused.
TEST_F(AuthenticationGateTest, TheSecretIsTakenFromLocalSendersOnly) {
  QZ::HypervisorInterpreter& h = Make(kCas);
  const QZ::Client remote = MakeClient(0, false, false);
  Deliver(remote, R"({"_":"secret!","name":"svc","key":"forged"})");
  EXPECT_EQ(h.GetLastSecret(), 0u);
  Deliver(MakeClient(61), R"({"_":"secret!","name":"svc","key":"k1"})");
  EXPECT_NE(h.GetLastSecret(), 0u);
  JSON::JOStream secret;
  h.GetSettings().GetSecret(secret);
  EXPECT_NE(secret.ToString().find("k1"), std::string::npos) << secret.ToString();
  JSON::JIStream request;
  request.Parse("{}", false);
  const JSON::JIStream info = Parse(h.GetHypervisorInfo(MakeClient(62), 0, 62, request));
  EXPECT_EQ(info.ReadUint64("lastSecret"), h.GetLastSecret());
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

}  // namespace

namespace {

// With a service registry, the identity service of a registering client's
// tenant is asked first: its "setId" and credentials wait for the answer;
// no answer, or an empty one, rejects the client with the reasons published.
TEST_F(AuthenticationGateTest, WithARegistryTheCredentialsWaitForItsAnswer) {
  QZ::HypervisorInterpreter& h =
      Make(R"("authentication":{"registryURL":"https://registry.example","useSubProcess":true,"timeoutInSeconds":30})");
  const QZ::Client internal = QZ::Client::Internal();  // the engine's own messages
  auto own = [&](const std::string& text) {
    QZ::Channel none;
    h.OnText(0, internal, QZ::StringView(text), none);
  };
  const auto idOf = [](const QZ::Client& c) {
    return R"("hypervisorId":0,"id":)" + std::to_string(QZ::ClientId::GetId(c->Get()));
  };

  const QZ::Client web = MakeClient(0, false, true);
  Engine().GetClients().Add(web);
  EXPECT_TRUE(Deliver(web, Register("P")).empty());  // nothing before the registry answers
  EXPECT_EQ(h.GetNode(web), nullptr);
  own(R"({"_":"registryAnswer",)" + idOf(web) +
      R"(,"pool":"P","serviceURL":"https://cas.acme/cas","createNode":{"_":"createNode","pool":"P","uuid":"u"}})");
  const std::vector<JSON::JIStream> setIds = SentWithKey(web, "setId");
  ASSERT_EQ(setIds.size(), 1u);
  const JSON::JIStream credentials = setIds[0].ReadObject("credentials");
  EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials"));
  EXPECT_EQ(credentials.ReadStringView("tollbayURL").ToString(), "https://cas.acme/cas");
  EXPECT_NE(h.GetNode(web), nullptr);
  EXPECT_FALSE(web->IsRejected());

  // An empty answer: the tenant has no identity service.
  const QZ::Client lost = MakeClient(0, false, true);
  Engine().GetClients().Add(lost);
  Deliver(lost, Register("Q"));
  own(R"({"_":"registryAnswer",)" + idOf(lost) + R"(,"pool":"Q","serviceURL":"","createNode":{"pool":"Q"}})");
  EXPECT_TRUE(lost->IsRejected());
  EXPECT_TRUE(errors_.Has("The hypervisor is unable to retrieve the Q9TollbayURL from the R9Evodazev "
                          "(https://registry.example) with the given tenant ("));
  EXPECT_TRUE(errors_.Has("The hypervisor rejects the node 'Q' due to authentication error"));

  // No answer in time.
  const QZ::Client late = MakeClient(0, false, true);
  Engine().GetClients().Add(late);
  Deliver(late, Register("R"));
  Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
  ASSERT_TRUE(PumpGate([&] { return late->IsRejected(); }));
  EXPECT_TRUE(errors_.Has("The hypervisor rejects the node 'R' due to authentication error"));
}

}  // namespace

namespace {

constexpr const char* kRegistryApart =
    R"("authentication":{"registryURL":"https://registry.example","useSubProcess":true,"timeoutInSeconds":30})";

// The end of an authentication as the interpreter's callers see it: a
// refusal is published (code, ticket masked) and leaves the client waiting;
// a validated record grants it, cancels its time-out and serves the
// messages it held, in order; a rejected connection is never granted.
TEST_F(AuthenticationGateTest, AnAuthenticationAnswerGrantsAndServesWhatWasHeld) {
  QZ::HypervisorInterpreter& h = Make(kCasApart);
  const std::string cas = "https://cas.example/cas";
  const std::string service = h.GetGate().OwnServiceURL();
  const QZ::Client web = MakeClient(0, false, true);
  Engine().GetClients().Add(web);  // the time-out finds it among the engine's clients
  Deliver(web, Register("P"));
  const std::vector<std::string> held = {R"({"_":"usage!","pool":"P","usage":"u1","increment":1})",
                                         R"({"_":"usage!","pool":"P","usage":"u2","increment":1})"};
  for (const std::string& text : held) Deliver(web, text);
  ASSERT_EQ(h.GetGate().HeldCount(web), 2u);

  EXPECT_FALSE(h.AuthenticationAnswer(nullptr, web, cas, service, "ST-77", 7));
  EXPECT_TRUE(errors_.Has("The hypervisor cannot validate the following Credentials: " + cas + " - " + service +
                          " - ***** - 7 from a node 'P'"));
  EXPECT_FALSE(web->HasBeenGranted());
  EXPECT_FALSE(web->IsRejected());
  EXPECT_EQ(h.GetGate().HeldCount(web), 2u);

  QZ::ConnectionInfos* alice = context_.CASValidate(cas, service, web->GetIP(), casSuccess("alice"), nullptr);
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(h.AuthenticationAnswer(alice, web, cas, service, "ST-77", 0));
  EXPECT_TRUE(web->HasBeenGranted());
  EXPECT_EQ(web->GetConnectionInfos()->CASUser(), "alice");
  EXPECT_EQ(h.GetGate().HeldCount(web), 0u);
  std::vector<std::string> replayed;
  while (QZ::Input* input = Engine().Pop(false)) {
    if (input->client == web)
      replayed.emplace_back(static_cast<const char*>(input->body.GetData()), input->body.GetSize());
    delete input;
  }
  EXPECT_EQ(replayed, held);
  // Its registration's time-out no longer applies.
  Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
  EXPECT_FALSE(PumpGate([&] { return web->IsRejected(); }, 200));
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-77"), std::string::npos) << line;

  const QZ::Client gone = MakeClient(0, false, true);
  Deliver(gone, Register("Q"));
  Deliver(gone, R"({"_":"publishError","message":"x"})");
  ASSERT_TRUE(gone->IsRejected());
  QZ::ConnectionInfos* bob = context_.CASValidate(cas, service, gone->GetIP(), casSuccess("bob"), nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_FALSE(h.AuthenticationAnswer(bob, gone, cas, service, "ST-78", 0));
  EXPECT_FALSE(gone->HasBeenGranted());
}

// The credentials a client is given, by mode: nothing with authentication
// off; what to send and where with a CAS service; with a registry and the
// authentication sub-process, only "wait" (the registry's answer brings the
// rest), and no answer at all to a monitoring client's first "graph".
TEST_F(AuthenticationGateTest, CredentialsAndTheRegistryRequestFollowTheMode) {
  struct Case {
    const char* settings;
    bool waiting;
    bool async;           // RetrieveServicesURLAsync(waiting)
    const char* tollbay;  // expected "tollbayURL" of the credentials, null: no credentials
    const char* what;
  };
  const Case cases[] = {
      {"", true, false, nullptr, "authentication off"},
      {kCas, true, false, "https://cas.example/cas", "CAS, waiting"},
      {kCas, false, false, "https://cas.example/cas", "CAS, granting fields only"},
      {kCasApart, true, false, "https://cas.example/cas", "CAS through the sub-process"},
      {kRegistryApart, false, false, "", "registry, not waiting"},
      {kRegistryApart, true, true, "", "registry through the sub-process"},
  };
  for (const Case& c : cases) {
    hypervisor_.reset();  // one hypervisor at a time
    QZ::HypervisorInterpreter& h = Make(c.settings);
    EXPECT_EQ(h.RetrieveServicesURLAsync(c.waiting), c.async) << c.what;
    EXPECT_FALSE(h.RetrieveServicesURLAsync(false)) << c.what;
    const QZ::Client web = MakeClient(90, false, true);
    const std::size_t timers = Engine().GetDelayedEvents().Size();
    JSON::JOStream out;
    JSON::JIStream none;
    EXPECT_TRUE(h.StreamCredentialsIfThereAre(out, web, c.waiting, "P", none)) << c.what;
    const JSON::JIStream written = Parse(out.ToString());
    ASSERT_EQ(written.Exist("credentials"), c.tollbay != nullptr) << c.what << ": " << out.ToString();
    // A registry request waits for its answer under a time-out.
    EXPECT_EQ(Engine().GetDelayedEvents().Size(), timers + (c.async ? 1 : 0)) << c.what;
    if (!c.tollbay) continue;
    const JSON::JIStream credentials = written.ReadObject("credentials");
    EXPECT_EQ(credentials.Exist("waitingCredentials"), c.waiting) << c.what;
    if (c.waiting) {
      EXPECT_EQ(credentials.ReadStringView("from").ToString(), "QZ.Hypervisor") << c.what;
    }
    EXPECT_EQ(credentials.ReadStringView("tollbayURL").ToString(), c.tollbay) << c.what;

    // A monitoring client's first "graph" (waiting credentials) is answered
    // now unless the registry is asked first.
    if (!c.waiting) continue;
    const QZ::Client monitor = MakeClient(0, false, true);
    EXPECT_EQ(Deliver(monitor, R"({"_":"graph","uniqueName":"m"})").size(), c.async ? 0u : 1u) << c.what;
  }
}

}  // namespace

namespace {

class AuthenticationGateBoundsTest : public AuthenticationGateTest {};

// What peers that proved nothing make the hypervisor hold is bounded in
// bytes, per peer and in all: the message that would pass a bound ends its
// peer's connection, aloud, and what that peer held is let go; a peer that
// leaves lets go of what it held too.
TEST_F(AuthenticationGateBoundsTest, HeldBytesAreBoundedPerPeerAndInAllAndGoWithThePeer) {
  QZ::HypervisorInterpreter& h = Make(kCasApart);
  QZ::AuthenticationGate& gate = h.GetGate();
  const std::string mib = R"({"_":"usage!","pad":")" + std::string(1 << 20, 'x') + "\"}";

  // One peer, with no credentials at all, sends one MiB after another.
  const QZ::Client greedy = MakeClient(0, false, true);
  int held = 0;
  while (!greedy->IsRejected() && held < 10) {
    Deliver(greedy, mib);
    if (!greedy->IsRejected()) ++held;
  }
  EXPECT_EQ(held, static_cast<int>(QZ::AuthenticationGate::kMaxHeldBytes / mib.size()));
  EXPECT_TRUE(greedy->IsRejected());
  EXPECT_TRUE(errors_.Has("of peers that are not yet authenticated"));
  EXPECT_TRUE(errors_.Has("The hypervisor rejects and closes a Connection"));
  EXPECT_EQ(gate.HeldBytes(), 0u);

  // Many peers, each under its own bound: the one whose message passes the
  // bound for all goes, the others keep what they hold.
  std::vector<QZ::Client> peers;
  bool refused = false;
  while (!refused && peers.size() < 100) {
    peers.push_back(MakeClient(0, false, true));
    for (int i = 0; i < 3 && !refused; ++i) {
      Deliver(peers.back(), mib);
      refused = peers.back()->IsRejected();
      EXPECT_LE(gate.HeldBytes(), QZ::AuthenticationGate::kMaxHeldBytesInAll);
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(gate.HeldCount(peers.back()), 0u);
  for (std::size_t i = 0; i + 1 < peers.size(); ++i) EXPECT_FALSE(peers[i]->IsRejected());
  EXPECT_GT(gate.HeldBytes() + mib.size(), QZ::AuthenticationGate::kMaxHeldBytesInAll);

  // A peer that leaves takes its held bytes with it.
  const std::size_t before = gate.HeldBytes();
  const std::size_t own = gate.HeldCount(peers.front());
  ASSERT_GT(own, 0u);
  Deliver(peers.front(), R"({"_":"clientClosed"})");
  EXPECT_EQ(gate.HeldCount(peers.front()), 0u);
  EXPECT_EQ(gate.HeldBytes(), before - own * mib.size());
}

// Each ticket validation holds a request to a slow identity service (and,
// in process, a thread): a peer has one under way at a time, and all peers
// together a bounded number; a further ticket is refused with an answer,
// and the peer may send it again later.
TEST_F(AuthenticationGateBoundsTest, OneValidationPerPeerAndABoundInAll) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  context_.SetHttpClient([&](const std::string&, std::string& answer, std::int32_t) {
    std::unique_lock<std::mutex> g(mutex);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    answer = casSuccess("alice");
    return 200;
  });
  QZ::HypervisorInterpreter& h = Make(kCas);
  QZ::AuthenticationGate& gate = h.GetGate();
  std::vector<QZ::Client> peers;
  for (std::size_t i = 0; i < QZ::AuthenticationGate::kMaxValidations + 3; ++i) {
    peers.push_back(MakeClient(0, false, true));
    Deliver(peers.back(), Register("P"));
  }
  Deliver(peers[0], Ticket("ST-1"));
  const std::vector<std::string> again = Deliver(peers[0], Ticket("ST-2"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("ERROR: The hypervisor refuses a message \"proxyValidate\": the previous ticket of this "
                          "peer is still being validated"),
            std::string::npos)
      << again[0];
  EXPECT_EQ(gate.ValidationsInFlight(), 1u);
  EXPECT_FALSE(peers[0]->IsRejected());

  std::size_t refused = 0;
  for (std::size_t i = 1; i < peers.size(); ++i) {
    const std::vector<std::string> answers = Deliver(peers[i], Ticket("ST-" + std::to_string(i + 10)));
    if (!answers.empty() && answers[0].find("tickets are being validated") != std::string::npos) ++refused;
    EXPECT_LE(gate.ValidationsInFlight(), QZ::AuthenticationGate::kMaxValidations);
  }
  EXPECT_EQ(gate.ValidationsInFlight(), QZ::AuthenticationGate::kMaxValidations);
  EXPECT_EQ(refused, 3u);
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-"), std::string::npos) << line;

  {
    std::lock_guard<std::mutex> g(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(PumpGate([&] { return gate.ValidationsInFlight() == 0; }, 20000));
  EXPECT_TRUE(peers[0]->HasBeenGranted());
  // A refused peer sends its ticket again once the others are done.
  const QZ::Client& late = peers.back();
  EXPECT_FALSE(late->HasBeenGranted());
  Deliver(late, Ticket("ST-99"));
  ASSERT_TRUE(PumpGate([&] { return late->HasBeenGranted(); }, 20000));
}

}  // namespace
