// Selection resolved by "connect!", end to end: node A selects a pool
// through the (fake) hypervisor, which has the chosen node B listen and
// tells A to connect; A's handle becomes connected and a request through it
// gets B's answer.  Also the connection that cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <future>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/tests/WiredNode.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZShm.h"

using namespace QZ;
using QZTest::Grid;
using QZTest::waitStatus;
using QZTest::WiredNode;

namespace {

NodeSettings onlyLocal() {
    NodeSettings s;
    s.SetOnlyLocal();
    return s;
}

// A port of 127.0.0.1 on which nothing listens (bound, then closed).
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Node alpha on a grid whose hypervisor serves no selection by itself,
// connected through pool to pool "beta"; null when either failed.
WiredNode* alphaAskingBeta(Grid& grid, NodePool& pool, int& idA) {
    grid.hv.SetServeSelections(false);
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    return a && a->Connect("beta", pool) == S_OK ? a : nullptr;
}

struct Transport {
    const char* name;
    int type;
};

class SelectionOver : public ::testing::TestWithParam<Transport> {};

}  // namespace

TEST_P(SelectionOver, ConnectResolvesTheHandleAndARequestGetsTheAnswer) {
    Grid grid;
    grid.hv.SetConnectionType(GetParam().type);
    int idA = 0, idB = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* b = grid.Launch("beta", onlyLocal(), &idB);
    ASSERT_TRUE(a && b);

    NodePool pool;
    ASSERT_EQ(a->Connect("beta", pool), S_OK);
    NodeId id;
    ASSERT_EQ(pool.Select(id, Criterion::Timeout(30)), S_OK);
    // Sent while pending: kept, and delivered first once connected.
    ASSERT_EQ(a->SendText(id, Message("early")), S_OK);
    ASSERT_TRUE(waitStatus(id, 1)) << QZTest::received(grid.hv) << " errors: " << (grid.errors.Get().empty() ? "" : grid.errors.Get()[0]);
    EXPECT_FALSE(getImpl(pool)->HasPending());

    EXPECT_EQ(a->SendTextAndWait(id, Message("echo:ping")), S_OK);
    ASSERT_TRUE(a->WaitFor("text"));
    EXPECT_EQ(a->Events("text")[0].body, "beta got echo:ping");
    const auto texts = b->Events("text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].body, "early");
    EXPECT_EQ(texts[1].body, "echo:ping");
    EXPECT_EQ(ClientId::GetId(texts[1].client), idA);
    // A selection was waiting: the accepting side announces the peer, once.
    ASSERT_TRUE(b->WaitFor("connect"));
    EXPECT_EQ(ClientId::GetId(b->Events("connect")[0].client), idA);
    EXPECT_EQ(a->Count("connect"), 0u);

    // Closed through the hypervisor, which removes the connection at both ends.
    ASSERT_EQ(id.Close(), S_OK);
    ASSERT_TRUE(grid.hv.WaitFor("closeId", 5000, idA).has_value());
    ASSERT_TRUE(b->WaitFor("disconnect"));
    EXPECT_EQ(id.GetStatus(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, SelectionOver,
                         ::testing::Values(Transport{"InProcess", 0}, Transport{"SharedMemory", 1},
                                           Transport{"Tcp", 2}, Transport{"WebSocket", 3}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

// "connect!" to an address where nothing listens: the failure is published,
// the hypervisor hears "clientRejected", and the selection ends at its
// time-out, closed.
TEST(SelectionEndToEnd, ConnectionThatCannotBeMadeEndsTheSelection) {
    Grid grid;
    int idA = 0;
    NodePool pool;
    WiredNode* a = alphaAskingBeta(grid, pool, idA);
    ASSERT_TRUE(a);
    NodeId id;
    ASSERT_EQ(pool.Select(id, Criterion::Timeout(1)), S_OK);
    auto request = grid.hv.WaitFor("id?");
    ASSERT_TRUE(request.has_value());

    const int port = closedPort();
    JSON::JOStream reply(request->Json());
    reply.Delete("_");
    JSON::JOStream connect;
    connect.Add("_", "connect!");
    connect.Add("hypervisorId", 0);
    connect.Add("id", 77);
    connect.Add("pool", "beta");
    connect.Add("type", 2);
    connect.Add("ip", "127.0.0.1");
    connect.Add("port", port);
    connect.Add("ssl", false);
    JSON::JOStream name;
    name.Add("hypervisorId", 0);
    name.Add("id", idA);
    connect.Add("name", name);
    connect.Add("uniqueName", "cxxxxxxxxxxxxxxxxxxxxxxxx/1/cyyyyyyyyyyyyyyyyyyyyyyyy");
    connect.Add("replyId", reply);
    ASSERT_TRUE(grid.hv.Send(idA, connect));

    EXPECT_TRUE(grid.errors.WaitFor("can't connect to the node from pool 'beta' on 127.0.0.1:" + std::to_string(port)));
    auto rejected = grid.hv.WaitFor("clientRejected", 5000, idA);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->Json().ReadInteger("id"), 77);
    ASSERT_TRUE(waitStatus(id, 2));
    EXPECT_TRUE(grid.hv.WaitFor("closeId", 5000, idA).has_value());
    EXPECT_FALSE(a->IsStopped());
}

// The road from the choice to a usable connection, when the chosen node is
// no longer there to take it: its shared-memory rendezvous outlives a node
// killed after the choice (the hypervisor then reports the node gone), or
// the node never accepts, or its port refuses the connection at once.  The
// selection ends by its time-out at the latest (at once when refused), the
// same for a caller that waits on the status, on the callback or on a
// request sent while the selection was pending.
struct DeadRoad {
    const char* name;
    int type;            // 1 shared memory, 2 socket
    int timeout;         // of the selection, seconds
    bool removed;        // the hypervisor names the node and reports it gone
    double endsWithin;   // seconds after "connect!"
};

class SelectionRoad : public ::testing::TestWithParam<DeadRoad> {};

TEST_P(SelectionRoad, EndsByItsTimeOutAtTheLatest) {
    const DeadRoad road = GetParam();
    Grid grid;
    int idA = 0;
    NodePool pool;
    WiredNode* a = alphaAskingBeta(grid, pool, idA);
    ASSERT_TRUE(a);
    NodeId id;
    // The callback is given before the selection, which takes it over.
    std::atomic<int> endings{0};
    ASSERT_EQ(id.OnStatusChange([&](const NodeId& changed, const StringView&) {
        if (changed.GetStatus() == 2) ++endings;
    }), S_OK);
    ASSERT_EQ(pool.Select(id, Criterion::Timeout(road.timeout)), S_OK);
    auto request = grid.hv.WaitFor("id?");
    ASSERT_TRUE(request.has_value());
    auto answer = std::async(std::launch::async, [&] { return a->SendTextAndWait(id, Message("echo:ping")); });

    // The listener of a node that is gone: its segment is there, nobody reads it.
    FileMapping rendezvous;
    std::uint32_t seed = 0;
    ASSERT_NE(rendezvous.Create(seed, ShmConnector::kRendezvousSize), nullptr);
    constexpr int kChosen = 77;
    JSON::JOStream reply(request->Json());
    reply.Delete("_");
    JSON::JOStream connect;
    connect.Add("_", "connect!");
    connect.Add("hypervisorId", 0);
    connect.Add("id", kChosen);
    connect.Add("pool", "beta");
    connect.Add("type", road.type);
    if (road.type == 1) {
        connect.Add("shm", seed);
    } else {
        connect.Add("ip", "127.0.0.1");
        connect.Add("port", closedPort());
    }
    JSON::JOStream name;
    name.Add("hypervisorId", 0);
    name.Add("id", idA);
    connect.Add("name", name);
    connect.Add("uniqueName", "cxxxxxxxxxxxxxxxxxxxxxxxx/1/cyyyyyyyyyyyyyyyyyyyyyyyy");
    connect.Add("replyId", reply);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(grid.hv.Send(idA, connect));
    if (road.removed) {
        // The hypervisor's answer for the selection, then its word that the
        // chosen node is gone, as it sends them when the node dies.
        JSON::JOStream resolved(reply);
        resolved.Add("_", "id!");
        resolved.Add("hypervisorId", 0);
        resolved.Add("id", kChosen);
        ASSERT_TRUE(grid.hv.Send(idA, resolved));
        JSON::JOStream forget;
        forget.Add("_", "connect!");
        forget.Add("type", 4);
        forget.Add("pool", "beta");
        forget.Add("name", name);
        forget.Add("hypervisorId", 0);
        forget.Add("id", kChosen);
        ASSERT_TRUE(grid.hv.Send(idA, forget));
        ASSERT_TRUE(grid.hv.Send(idA, R"({"_":"clientRemoved","hypervisorId":0,"id":77})"));
    }

    const auto deadline = start + std::chrono::duration<double>(road.endsWithin);
    while (id.GetStatus() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(id.GetStatus(), 2);
    ASSERT_EQ(answer.wait_until(deadline + std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_NE(answer.get(), S_OK);
    EXPECT_TRUE(QZTest::eventually([&] { return endings.load() == 1; }));
    // The hypervisor hears that the connection failed and that the selection ended.
    EXPECT_TRUE(grid.hv.WaitFor("clientRejected", 5000, idA).has_value());
    EXPECT_TRUE(grid.hv.WaitFor("closeId", 5000, idA).has_value());
    EXPECT_FALSE(a->IsStopped());
}

INSTANTIATE_TEST_SUITE_P(
    DeadNodes, SelectionRoad,
    ::testing::Values(DeadRoad{"KilledAfterTheChoice", 1, 2, true, 2 + 3.0},
                      DeadRoad{"NeverAccepts", 1, 2, false, 2 + 3.0},
                      DeadRoad{"RefusedAtOnce", 2, 30, false, 3.0}),
    [](const ::testing::TestParamInfo<DeadRoad>& info) { return info.param.name; });
