// The client side of authentication: the requests a node's client node sends
// to the authentication node, how their answers reach the owner's engine, and
// how the tenant of a requesting peer is found.
#include "runtime/auth/QZAuthenticationProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZOutputs.h"

using QZ::AuthenticationProtocol;
using Routed = QZ::AuthenticationProtocol::Routed;

namespace {

// An engine that is never started: what is posted to it stays in its queue.
class ParentEngine {
public:
    ParentEngine() : engine_(new QZ::Engine(connectors_, outputs_, false, "owner")) {}
    ~ParentEngine() {
        engine_->Stop();
        engine_->Release();
    }
    QZ::Engine* get() { return engine_; }
    std::vector<std::string> Drain() {
        std::vector<std::string> texts;
        while (QZ::Input* input = engine_->Pop(false)) {
            texts.emplace_back(static_cast<const char*>(input->body.GetData()), input->body.GetSize());
            delete input;
        }
        return texts;
    }

private:
    QZ::ConnectorComposite connectors_;
    QZ::Outputs outputs_;
    QZ::Engine* engine_;
};

JSON::JIStream parse(const std::string& text) {
    JSON::JIStream r;
    EXPECT_TRUE(r.Parse(QZ::StringView(text), false)) << text;
    return r;
}

TEST(AuthenticationProtocol, RequestsCarryWhatTheAuthenticationNodeReads) {
    const std::uint64_t client = QZ::ClientId::From(0xFFFFFF, 4);
    EXPECT_EQ(AuthenticationProtocol::ValidationRequest(client, "https://cas", "https://svc", "ST-1", 60000).ToString(),
              R"({"hypervisorId":16777215,"id":4,"serviceTicket":"ST-1","serviceURL":"https://svc",)"
              R"("timeoutInMilliseconds":60000,"tollbayURL":"https://cas"})");
    const JSON::JIStream createNode = parse(R"({"_":"setPool","pool":"p","replyId":2})");
    EXPECT_EQ(AuthenticationProtocol::RegistryRequest("https://reg", "T1", "q9tollbay", "p", 2.5, createNode, &client)
                  .ToString(),
              R"({"createNode":{"_":"setPool","pool":"p","replyId":2},"hypervisorId":16777215,"id":4,"pool":"p",)"
              R"("registry":"https://reg","service":"q9tollbay","tenant":"T1","timeoutInMilliseconds":2500})");
    EXPECT_FALSE(parse(AuthenticationProtocol::RegistryRequest("r", "t", "s", "p", 1, createNode, nullptr).ToString())
                     .Exist("id"));
}

TEST(AuthenticationProtocol, AnswersForPeersBecomeMessagesOfTheOwner) {
    ParentEngine parent;
    std::string last = "before";
    const std::string validation =
        R"({"hypervisorId":3,"id":9,"internalReturnCode":0,"serviceTicket":"ST-1","serviceURL":"s",)"
        R"("tollbayURL":"t","xml":"<cas:serviceResponse/>"})";
    EXPECT_EQ(AuthenticationProtocol::Route(validation, parent.get(), last), Routed::authenticationAnswer);
    const std::string registry =
        R"({"createNode":{"_":"setPool","replyId":1},"hypervisorId":3,"id":9,"pool":"p","serviceURL":"https://cas"})";
    EXPECT_EQ(AuthenticationProtocol::Route(registry, parent.get(), last), Routed::registryAnswer);
    EXPECT_EQ(AuthenticationProtocol::Route(R"({"hypervisorId":3,"id":9})", parent.get(), last), Routed::dropped);
    EXPECT_EQ(last, "before");
    EXPECT_EQ(parent.Drain(),
              (std::vector<std::string>{
                  R"({"_":"authenticationAnswer","hypervisorId":3,"id":9,"internalReturnCode":0,)"
                  R"("serviceTicket":"ST-1","serviceURL":"s","tollbayURL":"t","xml":"<cas:serviceResponse/>"})",
                  R"({"_":"registryAnswer","createNode":{"_":"setPool","replyId":1},"hypervisorId":3,"id":9,)"
                  R"("pool":"p","serviceURL":"https://cas"})"}));

    // Without client id, or without a parent engine: kept for the blocking request.
    const std::string blocking = R"({"createNode":{},"pool":"p","serviceURL":"https://cas"})";
    EXPECT_EQ(AuthenticationProtocol::Route(blocking, parent.get(), last), Routed::kept);
    EXPECT_EQ(last, blocking);
    EXPECT_EQ(AuthenticationProtocol::Route(registry, nullptr, last), Routed::kept);
    EXPECT_EQ(last, registry);
    EXPECT_TRUE(parent.Drain().empty());
}

TEST(AuthenticationProtocol, TenantOfARequestingPeer) {
    QZ::ConnectionInfos record("rec-host", "alice", "svc", "U-1");
    ASSERT_EQ(record.TenantId(), "REC");
    const struct {
        const char* request;
        bool onPremise;
        bool withRecord;
        const char* tenant;
    } cases[] = {
        {R"({"tenant":"t1"})", true, true, "t1"},  // the request's own tenant first, even on premise
        {R"({"tenant":""})", true, true, "OnPremise"},
        {R"({})", false, true, "REC"},
        {R"({})", false, false, "PEER"},  // from the address
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuthenticationProtocol::FindTenant(parse(c.request), c.onPremise, c.withRecord ? &record : nullptr,
                                                     "peer-7.example"),
                  c.tenant)
            << c.request;
    }
}

}  // namespace
