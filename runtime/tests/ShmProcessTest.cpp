// Shared-memory connections between two processes, each with a running
// engine: the peer (this test program started again in a peer role)
// connects through the listener's rendezvous, sends messages near and above
// the ring size so that both rings wrap, and checks the echoes.  Then it
// either closes (the listener sees the end only after reading everything
// sent before it) or dies without closing (the listener's heartbeat check
// declares it lost once 30 s of the framework clock have passed).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZClock.h"
#include "runtime/tests/EngineFixture.h"
#include "runtime/transport/QZShm.h"

extern char** environ;

using namespace QZ;

namespace {

const std::uint64_t kHeader = toHeader(true, 0);

// Sizes around the ring's 1 MiB (frames ending just before, at and across
// its end) and one of 3 MiB that crosses it in pieces.
const std::vector<std::size_t> kSizes = {1048000, 1048550, 1048560, 3u << 20, 1, 500, 1048400, 100000, 7, 1048566};
constexpr int kTail = 20;  // small messages sent right before a close

std::string body(std::size_t index, std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + (i * 7 + index * 13 + size) % 26);
    return b;
}

std::string tailBody(int i) { return "tail " + std::to_string(i) + std::string(10000, static_cast<char>('A' + i)); }

bool waitUntil(const std::function<bool()>& done, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Client onlyClient(Engine& engine) {
    Client found;
    engine.GetClients().Visit([&](Client& c) {
        found = c;
        return true;
    });
    return found;
}

// Starts this test program in the peer role; its pid.
pid_t startPeer(const std::string& role, unsigned seed) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QZ_SHM_PEER_ROLE=" + role);
    env.push_back("QZ_SHM_PEER_SEED=" + std::to_string(seed));
    env.push_back("QZC_SHM_HEARTBEAT=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ShmProcess.PeerRole";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// The exit status of pid, waiting up to 120 s; -1 when it did not end.
int waitPeer(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 12000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The listening side: echoes every message of the sizes above back to its
// peer; answers how many messages it received in all.
struct Listener {
    QZTest::RunningEngine e;
    std::unique_ptr<ShmConnector> connector;
    unsigned seed = 0;

    Listener() {
        ::setenv("QZC_SHM_HEARTBEAT", "1", 1);  // before any shared-memory connection reads the switch
        connector.reset(ShmConnector::Create(seed));
        if (connector) e.connectors.Add(*connector);
    }
    // The I/O loop polls the connector: stop it before the connector goes.
    ~Listener() { e.Shutdown(); }

    void EchoAll() {
        for (std::size_t i = 0; i < kSizes.size(); ++i) {
            auto seen = e.recorder.WaitFor(i + 1);
            ASSERT_GT(seen.size(), i) << "message " << i << " did not arrive";
            EXPECT_TRUE(seen[i].text == body(i, kSizes[i])) << "message " << i;
            Client peer = onlyClient(*e.engine);
            ASSERT_TRUE(getImpl(peer) && peer->IsValid());
            e.outputs.Push(peer, kHeader, toBinary(seen[i].text.data(), seen[i].text.size()));
        }
    }
};

}  // namespace

// The peer's side, run only in the process that startPeer starts.
TEST(ShmProcess, PeerRole) {
    const char* role = std::getenv("QZ_SHM_PEER_ROLE");
    const char* seedText = std::getenv("QZ_SHM_PEER_SEED");
    if (!role || !seedText) GTEST_SKIP() << "runs as the peer of the other tests of this file";
    QZTest::RunningEngine e;
    Client listener = e.engine->ShmConnect(ClientId::From(0, 1), static_cast<std::uint32_t>(std::stoul(seedText)));
    ASSERT_TRUE(getImpl(listener) && listener->IsValid());
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        std::string b = body(i, kSizes[i]);
        e.outputs.Push(listener, kHeader, toBinary(b.data(), b.size()));
    }
    auto echoes = e.recorder.WaitFor(kSizes.size());
    ASSERT_EQ(echoes.size(), kSizes.size());
    for (std::size_t i = 0; i < kSizes.size(); ++i) ASSERT_TRUE(echoes[i].text == body(i, kSizes[i])) << i;
    if (std::string(role) == "die") ::kill(::getpid(), SIGKILL);
    for (int i = 0; i < kTail; ++i) {
        std::string b = tailBody(i);
        e.outputs.Push(listener, kHeader, toBinary(b.data(), b.size()));
    }
    e.Shutdown();  // writes what is queued, then closes the connection
}

TEST(ShmProcess, WrapAroundBothWaysThenCloseAfterEverythingIsRead) {
    Listener l;
    ASSERT_TRUE(l.connector);
    pid_t pid = startPeer("close", l.seed);
    ASSERT_GT(pid, 0);
    l.EchoAll();
    int status = waitPeer(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
    // Everything the peer wrote before closing arrives (the end is declared
    // only once it has all been read), then the end.
    auto seen = l.e.recorder.WaitFor(kSizes.size() + kTail);
    EXPECT_TRUE(waitUntil([&] { return l.e.recorder.IoClosed() == 1; }, 30));
    std::vector<std::string> tail;
    for (auto& s : seen)
        if (s.text.rfind("tail ", 0) == 0) tail.push_back(s.text);
    ASSERT_EQ(tail.size(), static_cast<std::size_t>(kTail));
    for (int i = 0; i < kTail; ++i) EXPECT_TRUE(tail[i] == tailBody(i)) << i;
}

TEST(ShmProcess, PeerThatDiesIsLostAfterTheHeartbeatTime) {
    Listener l;
    ASSERT_TRUE(l.connector);
    pid_t pid = startPeer("die", l.seed);
    ASSERT_GT(pid, 0);
    l.EchoAll();
    int status = waitPeer(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "peer status " << status;
    // A dead peer never closes its ring: only the heartbeat can tell.  It
    // is not declared lost before 30 s of the framework clock...
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(l.e.recorder.IoClosed(), 0);
    // ...and is once they have passed.
    MockTime::FastForward(31);
    EXPECT_TRUE(waitUntil([&] { return l.e.recorder.IoClosed() == 1; }, 30));
    MockTime::FastForward(-31);
}
