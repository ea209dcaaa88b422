// A node with authentication settings, reached over WebSocket by peers: one
// with a valid CAS service ticket is asked for it, granted and offered to
// the node; one with a refused ticket, and one that never authenticates, are
// rejected and disconnected before the node sees anything of theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZClock.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/auth/QZAuthenticationSubSystem.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/context/QZContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"
#include "foundation/logging/QZLogProvider.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "tests/fixtures/QZCasFixture.h"

using namespace QZ;

namespace {

// The fixture's ticket table, the peers' proxyValidate messages and the expected error text are
// all built from this one string, so a ticket's service and the service a peer claims stay equal.
const char* const kService = "https://svc.example/node";

// Records what the node is offered.
class GuardedNode : public Node {
public:
    GuardedNode(const char* name, const NodeSettings& settings) : Node(name, settings) {}

    // Notes the CAS user the connection was granted for, in the order peers are offered. The
    // E_NOTIMPL answer does not keep a peer out: alice's text still arrives in OnText afterwards.
    int OnNodeConnect(const ChannelId&, const ChannelInfos& infos) override {
        std::lock_guard<std::mutex> g(mutex_);
        users_.push_back(infos.StdCASUser());
        cv_.notify_all();
        return E_NOTIMPL;
    }
    int OnText(const StringView& message, Channel&) override {
        std::lock_guard<std::mutex> g(mutex_);
        texts_.push_back(message.ToString());
        cv_.notify_all();
        return S_OK;
    }
    void OnNodeDisconnect(const ChannelId&) override {
        std::lock_guard<std::mutex> g(mutex_);
        ++disconnects_;
        cv_.notify_all();
    }
    // Waits (up to 20 s) until n peers were announced gone.
    bool WaitDisconnects(int n) {
        // The count is tested before sleeping and with >=, so a disconnect that came before this
        // call counts too. On timeout the result is whatever the condition gives then.
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return disconnects_ >= n; });
    }
    template <class Pred>
    bool WaitUntil(Pred pred) {
        // pred runs with mutex_ held and must look only at the two vectors it is given. Calling
        // Users() or Texts() from it would lock the same non-recursive mutex twice.
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return pred(users_, texts_); });
    }
    // Returns a copy taken under the lock, so the caller can compare it while callbacks go on
    // adding.
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(mutex_);
        return texts_;
    }
    std::vector<std::string> Users() {
        std::lock_guard<std::mutex> g(mutex_);
        return users_;
    }

private:
    // Guards the two vectors and the disconnect count. Each callback changes them under it and
    // then notifies cv_, which both waits sleep on.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> users_, texts_;
    int disconnects_ = 0;
};

// A WebSocket peer whose received messages land in an engine that is never
// started, read back one by one.
class WebPeer {
public:
    // connectors_ and outputs_ are declared before engine_ and so exist when they are passed here.
    // If the connection fails, client_ stays default-constructed, which is why the tests assert
    // Connected() before anything else.
    explicit WebPeer(const std::string& url) : engine_(new Engine(connectors_, outputs_, false, "peer")) {
        if (Socket* socket = doWebConnect(url, WebConnectOptions())) {
            client_ = engine_->GetClients().Add(new WebSocket(socket, true));
        }
    }
    // Destroying the peer is also how a test hangs up. The clients are closed first, while the
    // engine still runs its course, and Release comes last because it gives up this object's
    // reference.
    ~WebPeer() {
        engine_->GetClients().Close();
        engine_->Stop();
        engine_->Release();
    }
    bool Connected() const { return client_->GetTransport() != nullptr; }
    // The tests pass type 2 for setPool messages and 0 for the texts that OnText receives. The
    // output is built once and offered again after each failed attempt, 2000 times 1 ms apart, so
    // about two seconds pass before false is returned.
    bool Send(const std::string& text, int type) {
        Output out(Client(), toHeader(false, type), Message(text), nullptr);
        for (int i = 0; i < 2000; ++i) {
            if (client_->Send(out)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The next message whose "_" is name (others are skipped); empty after 20 s.
    // lost tells whether the connection ended meanwhile.
    std::string Next(const std::string& name, bool* lost = nullptr) {
        for (int i = 0; i < 4000; ++i) {
            // Messages already queued are used up before the socket is read again. A popped input
            // belongs to this loop, so its body is copied into text before the delete.
            while (Input* input = engine_->Pop(false)) {
                std::string text(static_cast<const char*>(input->body.GetData()), input->body.GetSize());
                delete input;
                JSON::JIStream m;
                // A message that does not parse or has another name is dropped for good, so names
                // must be asked for in the order they arrive.
                if (m.Parse(StringView(text), true) && m.ReadStringView("_").ToString() == name) return text;
            }
            // The engine is not started, so this call is what moves bytes from the socket into its
            // queue. When it reports the end, messages may still have been queued: the empty
            // result is returned only if none are, otherwise the next round pops them. A found
            // message can therefore come back with lost set to true.
            if (client_->GetTransport()->Listen(*engine_, client_, interpreter_, getCurrentTime())) {
                if (lost) *lost = true;
                if (engine_->GetInputsCount() == 0) return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
    // True once the node has closed the connection (within 20 s).
    bool WaitClosed() {
        // The end of the connection is noticed only by reading, hence Listen in each round.
        // Messages that arrive meanwhile stay in the engine's queue.
        for (int i = 0; i < 4000; ++i) {
            if (client_->GetTransport()->Listen(*engine_, client_, interpreter_, getCurrentTime())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    ConnectorComposite connectors_;
    Outputs outputs_;
    Engine* engine_;
    NodeInterpreter interpreter_;
    Client client_;
};

// extra goes in just before the closing brace, so it must be empty or start with a comma.
// setPool(71) ends in "id":71,"replyId":{"_":"id!"}} with nothing between the last two braces.
std::string setPool(int id, const std::string& extra = "") {
    return R"({"_":"setPool","pool":"peers","hypervisorId":16777215,"id":)" + std::to_string(id) +
           R"(,"replyId":{"_":"id!"})" + extra + "}";
}

// The ticket travels as the subMessage of an ordinary setPool. It is pasted in without JSON
// escaping, so it must not hold quotes or backslashes.
std::string proxyValidate(int id, const std::string& ticket) {
    return setPool(id, R"(,"subMessage":{"_":"proxyValidate","serviceURL":")" + std::string(kService) +
                           R"(","serviceTicket":")" + ticket + R"("})");
}

// A node listening on WebSocket that admits only peers whose tickets the
// identity service at tollbay validates.
NodeSettings guardedSettings(const std::string& tollbay) {
    AuthenticationSettings authentication;
    authentication.SetTollbayURL(ZULUnicodeString(tollbay.c_str())).SetTimeoutInSeconds(10);
    NodeSettings settings;
    // The tests do not assume a port from this range; they read the address back with GetUrl once
    // the node is launched.
    settings.SetConnectionType(ConnectionWebSocket).SetWebSocketRange("0").SetOnlyLocal();
    settings.AddAuthentication(authentication);
    return settings;
}

// Collects the context's error messages. The callback appends under mutex, and Get copies under
// it, so Has searches a copy without holding up the callback.
struct Errors {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }
    bool Has(const std::string& part) {
        for (const auto& l : Get())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST(NodeAuthentication, AdmitsAPeerWithAValidTicketAndRejectsOthers) {
    QZTest::CasFixture cas;
    // The fixture knows one ticket, ST-good-1, issued to alice for kService. ST-forged is absent
    // from it, which is what makes the second peer's validation fail.
    ASSERT_TRUE(cas.Start(std::string(R"({"users": {"alice": {"password": "pw", "uuid": "U-1"}},
        "tickets": {"ST-good-1": {"user": "alice", "service": ")") + kService + R"("}}})"));

    Context context{Context::noHypervisor{}};
    // The error callback keeps a reference to this object. It is declared before the launcher so
    // that it is destroyed after it.
    Errors errors;
    context.RegisterErrors([&](const StringView&, const StringView& message) {
        std::lock_guard<std::mutex> g(errors.mutex);
        errors.lines.push_back(message.ToString());
    });
    const NodeSettings settings = guardedSettings(cas.Url());

    NodesLauncher launcher(context);
    auto* node = new GuardedNode("guarded", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    ASSERT_NE(getImpl(*node)->GetAuthenticationSubSystem(), nullptr);
    ASSERT_NE(getImpl(*node)->GetGranting(), nullptr);
    const Url url = node->GetUrl(ConnectionWebSocket);
    auto* web = dynamic_cast<WebUrlInfos*>(getImpl(url));
    ASSERT_NE(web, nullptr);
    const std::string address = web->url;

    // A peer with a valid ticket: asked for credentials, then granted.
    WebPeer good(address);
    ASSERT_TRUE(good.Connected());
    // This setPool carries no ticket, which makes the node answer with "auth?". The ticket follows
    // in a second setPool with the same id, 71.
    ASSERT_TRUE(good.Send(setPool(71), 2));
    const std::string auth = good.Next("auth?");
    ASSERT_FALSE(auth.empty());
    JSON::JIStream question;
    ASSERT_TRUE(question.Parse(StringView(auth), true));
    EXPECT_EQ(question.ReadObject("credentials").ReadStringView("tollbayURL").ToString(), cas.Url());
    EXPECT_EQ(question.ReadObject("originSetPool").ReadStringView("pool").ToString(), "peers");
    ASSERT_TRUE(good.Send(proxyValidate(71, "ST-good-1"), 2));
    ASSERT_TRUE(node->WaitUntil([](auto& users, auto&) { return !users.empty(); }));
    EXPECT_EQ(node->Users(), (std::vector<std::string>{"alice"}));
    // Sent only after the node was offered the peer, so this text belongs to a granted connection.
    ASSERT_TRUE(good.Send(R"({"hello":"from alice"})", 0));
    ASSERT_TRUE(node->WaitUntil([](auto&, auto& texts) { return !texts.empty(); }));

    // A refused ticket: rejected and disconnected, its messages never reach the node.
    WebPeer refused(address);
    ASSERT_TRUE(refused.Connected());
    // This peer does not wait for "auth?": its first message already carries the ticket.
    ASSERT_TRUE(refused.Send(proxyValidate(72, "ST-forged"), 2));
    // The result is ignored because the node may have closed the connection by now. Whether or not
    // the text leaves, it must not show up in Texts() below.
    refused.Send(R"({"hello":"from mallory"})", 0);
    EXPECT_TRUE(refused.WaitClosed());

    // A peer that never authenticates: its first message rejects it.
    WebPeer silent(address);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(silent.Send(R"({"hello":"unannounced","password":"hunter2"})", 0));
    EXPECT_TRUE(silent.WaitClosed());

    // Checked again once both other peers are closed: a second user or text from either of them
    // would break the equality.
    EXPECT_EQ(node->Users(), (std::vector<std::string>{"alice"}));
    EXPECT_EQ(node->Texts(), (std::vector<std::string>{R"({"hello":"from alice"})"}));
    EXPECT_TRUE(errors.Has("cannot validate the following Credentials: " + cas.Url() + " - " + kService + " - 0"));
    EXPECT_TRUE(errors.Has("doesn't receive the setPool with the proxyValidate as subMessage. It receives: a "
                           "message of "));
    EXPECT_TRUE(errors.Has("rejects a Connection and closes it"));
    // Error lines may describe a rejected message but must not quote it: neither the silent peer's
    // password nor the refused ticket may appear in any of them.
    for (const auto& line : errors.Get()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("ST-forged"), std::string::npos) << line;
    }

    node->Stop();
    launcher.WaitAll();
}

// A peer admitted by its ticket is announced like any other: its
// connection is logged as it comes, and its end as it goes.
TEST(NodeAuthentication, APeerAdmittedByTicketIsLoggedLikeAnyOther) {
    QZ::testing::RecordingScope log;
    // Switched on before the context and node exist, so that the peer's connection is recorded
    // from its start.
    SetLogProvider(LogProvider::EventLibrary);
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(std::string(R"({"users": {"alice": {"password": "pw", "uuid": "U-1"}},
        "tickets": {"ST-one": {"user": "alice", "service": ")") + kService + R"("}}})"));
    Context context{Context::noHypervisor{}};
    const NodeSettings settings = guardedSettings(cas.Url());
    NodesLauncher launcher(context);
    auto* node = new GuardedNode("guarded", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    const Url url = node->GetUrl(ConnectionWebSocket);
    auto* web = dynamic_cast<WebUrlInfos*>(getImpl(url));
    ASSERT_NE(web, nullptr);
    {
        // The inner scope ends the connection: the peer's destructor closes it, and
        // WaitDisconnects then sees the node announce it.
        WebPeer peer(web->url);
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.Send(setPool(81), 2));
        ASSERT_FALSE(peer.Next("auth?").empty());
        ASSERT_TRUE(peer.Send(proxyValidate(81, "ST-one"), 2));
        ASSERT_TRUE(node->WaitUntil([](auto& users, auto&) { return !users.empty(); }));
    }
    // Waiting before Stop makes the logged end the one caused by the peer leaving, not by the node
    // shutting down.
    ASSERT_TRUE(node->WaitDisconnects(1));
    node->Stop();
    launcher.WaitAll();

    std::vector<std::vector<std::string>> connections, disconnections;
    // Read after WaitAll, when the node has finished. Slot 43 entries are gathered as connections
    // and slot 44 entries as disconnections, each with its full list of values.
    for (const auto& e : log.table->Take()) {
        if (e.slot == 43) connections.push_back(e.values);
        if (e.slot == 44) disconnections.push_back(e.values);
    }
    SetLogProvider(LogProvider::Off);
    // The peer's connection, by its unique name (the node may log others of its own).
    ASSERT_EQ(disconnections.size(), 1u);
    // Whole value lists are compared, so the end must carry exactly the values that one of the
    // connections was logged with.
    EXPECT_NE(std::find(connections.begin(), connections.end(), disconnections[0]), connections.end());
}

}  // namespace
