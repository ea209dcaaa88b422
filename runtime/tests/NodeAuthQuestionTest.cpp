// "auth?" asks a node for its credentials (a service ticket of its user and
// its granting settings). Only a node that this node connected to may ask: a
// peer that connected in is refused and learns nothing, and the question does
// not change this node's own settings.  The ticket comes from the callback
// given for the connection that asks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/header/QZHeader.h"
#include "foundation/ids/QZUrl.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZConnectOptions.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNodeHandshake.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::SocketPeer;

TEST(NodeAuthQuestion, APeerThatConnectedInGetsNoCredentials) {
    Context context{Context::noHypervisor{}};
    QZTest::ContextErrors errors;
    errors.Attach(context);
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    auto* node = new RecordingNode("asked", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    ASSERT_EQ(getImpl(*node)->GetGranting(), nullptr);
    const Url url = node->GetUrl(ConnectionSocket);
    auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);

    SocketPeer peer(infos->port);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.SendText("{\"_\":\"setPool\",\"pool\":\"asked\",\"hypervisorId\":0,\"id\":41}", 2));
    ASSERT_TRUE(peer.SendText("{\"_\":\"auth?\",\"originSetPool\":{\"_\":\"setPool\",\"pool\":\"x\"},"
                              "\"credentials\":{\"tollbayURL\":\"https://cas.invalid/cas\",\"waitingCredentials\":true}}",
                              2));
    EXPECT_TRUE(errors.WaitFor("refuses \"auth?\" from connection"));
    // The question's settings were not taken as this node's own.
    EXPECT_EQ(getImpl(*node)->GetGranting(), nullptr);
    EXPECT_FALSE(node->IsStopped());
}

namespace {

// A TCP listener of 127.0.0.1 that plays the accepting node by hand: its one
// connection is read and written as framed node messages.
class FramedListener {
public:
    FramedListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~FramedListener() {
        if (connection_) connection_->Close();
        ::close(fd_);
    }
    Url GetUrl() const { return Url(std::string_view("127.0.0.1:" + std::to_string(port_))); }
    // The connection once made (within 5 s), else null.
    QZTest::FramedConnection* Accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return nullptr;
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0) return nullptr;
        connection_ = std::make_unique<QZTest::FramedConnection>(fd);
        return connection_.get();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::unique_ptr<QZTest::FramedConnection> connection_;
};

// The accepting side's question for the "setPool" it received.
JSON::JOStream authQuestion(const QZTest::FramedMessage& setPool) {
    JSON::JOStream credentials;
    credentials.Add("tollbayURL", "https://cas.invalid/cas");
    credentials.Add("waitingCredentials", true);
    return NodeHandshake::MakeAuthQuestion(setPool.Json(), credentials);
}

}  // namespace

// A node that connected by address answers "auth?" with the ticket of the
// callback given for that connection, and only to the connection it was
// given for: another peer naming that connection's selection gets nothing
// (and without a callback of its own, nor a context one, no ticket at all).
TEST(NodeAuthQuestion, ATicketComesFromTheCallbackOfTheConnectionThatAsks) {
    Context context{Context::noHypervisor{}};
    QZTest::ContextErrors errors;
    errors.Attach(context);
    NodesLauncher launcher(context);
    auto* node = new RecordingNode("asker", NodeSettings());
    ASSERT_TRUE(launcher.Launch(*node));

    std::atomic<int> calls{0};
    ConnectOptions options;
    options.authenticationCallback = [&](const Granting& granting, ZULUnicodeString& service, ZULUnicodeString& ticket) {
        EXPECT_EQ(granting.TollbayURLStd(), "https://cas.invalid/cas");
        ++calls;
        service = toString(std::string("https://svc"));
        ticket = toString(std::string("ST-for-first"));
        return 0;
    };
    FramedListener first, second;
    NodeId toFirst, toSecond;
    ASSERT_EQ(node->ConnectNode(first.GetUrl(), toFirst, options), S_OK);
    QZTest::FramedConnection* a = first.Accept();
    ASSERT_NE(a, nullptr);
    const auto setPoolA = a->ReceiveNamed("setPool", 5000);
    ASSERT_TRUE(setPoolA);
    ASSERT_EQ(node->ConnectNode(second.GetUrl(), toSecond), S_OK);
    QZTest::FramedConnection* b = second.Accept();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->ReceiveNamed("setPool", 5000));

    // The second peer asks in the name of the first connection's selection.
    ASSERT_TRUE(b->Send(authQuestion(*setPoolA), toHeader(false, 2)));
    const auto answerB = b->ReceiveNamed("setPool", 5000);
    ASSERT_TRUE(answerB);
    EXPECT_FALSE(answerB->Json().Exist("subMessage"));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(errors.WaitFor("doesn't receive a S_OK from the GetServiceUrlAndTicket call-back"));

    // The first peer asks for its own connection.
    ASSERT_TRUE(a->Send(authQuestion(*setPoolA), toHeader(false, 2)));
    const auto answerA = a->ReceiveNamed("setPool", 5000);
    ASSERT_TRUE(answerA);
    const JSON::JIStream ticket = answerA->Json().ReadObject("subMessage");
    EXPECT_EQ(ticket.ReadStringView("_").ToString(), "proxyValidate");
    EXPECT_EQ(ticket.ReadStringView("serviceURL").ToString(), "https://svc");
    EXPECT_EQ(ticket.ReadStringView("serviceTicket").ToString(), "ST-for-first");
    EXPECT_EQ(calls.load(), 1);
}
