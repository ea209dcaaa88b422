// A hypervisor in simulation mode takes its CPU and memory figures from a
// simulation server node it keeps selected, rather than from the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

namespace {

// A simulation server: records every text it gets and answers it with
// fixed figures.
class SimulServer : public QZ::Node {
 public:
  explicit SimulServer(std::string answer) : QZ::Node("rw_simulserverpool"), answer_(std::move(answer)) {}

  int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.push_back(message.ToString());
      cv_.notify_all();
    }
    channel.AnswerText(QZ::Message(answer_));
    return 0;
  }
  // Starts a server in context; null when it could not start.
  static std::unique_ptr<SimulServer, void (*)(SimulServer*)> Run(QZ::ContextImpl& context, std::string answer) {
    std::unique_ptr<SimulServer, void (*)(SimulServer*)> server(new SimulServer(std::move(answer)), &finish);
    QZ::NodeImpl* impl = getImpl(*server);
    if (impl->ExecuteAsync(context, impl, nullptr) < 0) server.reset();
    return server;
  }
  // The first text received, once one came (within 60 s).
  std::optional<std::string> First() {
    std::unique_lock<std::mutex> g(mutex_);
    if (!cv_.wait_for(g, std::chrono::seconds(60), [this] { return !received_.empty(); })) return std::nullopt;
    return received_.front();
  }

 private:
  const std::string answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;

  static void finish(SimulServer* server) {
    server->Stop();
    getImpl(*server)->Join();
    QZ::deleteNode(*server);
  }
};

class HypervisorSimulationTest : public ::testing::Test {
 protected:
  HypervisorSimulationTest() : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {}

  // A started hypervisor of that simulation mode, looping every 0.2 s.
  std::unique_ptr<QZ::HypervisorImpl> Start(int mode, int& port) {
    QZ::HypervisorSettings settings;
    const std::string text = R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true},)"
                             R"("simulation":{"simulMode":)" +
                             std::to_string(mode) + R"(,"totalMemoryInMB":4096}})";
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder_.Write("s.json", text), context_.get()));
    QZ::getImpl(settings)->backOffBase = 0.2;
    auto h = std::make_unique<QZ::HypervisorImpl>(*context_, QZ::getImpl(settings));
    EXPECT_EQ(h->Start(port), 0);
    return h;
  }
  // The hypervisor's "load?" answer once it satisfies done (polled for up to 60 s).
  static JSON::JIStream LoadWhen(QZTest::FramedPeer& peer, const std::function<bool(const JSON::JIStream&)>& done) {
    JSON::JIStream load;
    for (int i = 0; i < 600; ++i) {
      peer.Send(R"({"_":"load?"})");
      const auto answer = peer.Receive(10000);
      if (answer) load = answer->Json();
      if (answer && done(load)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return load;
  }

  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
};

TEST_F(HypervisorSimulationTest, ModeOneTakesTheServersFiguresAndFollowsANewServer) {
  int port = -1;
  auto h = Start(1, port);
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  // No server yet: no figures.
  EXPECT_EQ(LoadWhen(*peer, [](const JSON::JIStream&) { return true; }).ReadInteger("totalMemory"), 0);
  {
    // The servers are nodes of the hypervisor's own process and context.
    auto first =
        SimulServer::Run(*context_, R"({"_":"getSimulLoad!","cpuLoad":40,"totalMemoryInMB":8192,"usedMemoryInMB":2048})");
    ASSERT_TRUE(first);
    const auto question = first->First();
    ASSERT_TRUE(question);
    JSON::JIStream asked;
    ASSERT_TRUE(asked.Parse(QZ::StringView(*question), false));
    EXPECT_EQ(asked.ReadStringView("_").ToString(), "getSimulLoad?");
    EXPECT_EQ(asked.ReadInteger("totalMemoryInMB"), 4096);
    EXPECT_EQ(asked.ReadInteger("pid"), static_cast<int>(::getpid()));
    EXPECT_TRUE(asked.Exist("pids"));

    JSON::JIStream load = LoadWhen(*peer, [](const JSON::JIStream& l) { return l.ReadInteger("totalMemory") != 0; });
    EXPECT_DOUBLE_EQ(load.ReadDouble("cpuLoad"), 40);
    EXPECT_EQ(load.ReadInteger("totalMemory"), 8192);
    EXPECT_EQ(load.ReadInteger("availableMemory"), 6144);

    // The server goes: the hypervisor's questions reach the one that comes next.
    first.reset();
    auto second =
        SimulServer::Run(*context_, R"({"_":"getSimulLoad!","cpuLoad":55,"totalMemoryInMB":1000,"usedMemoryInMB":250})");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->First());
    load = LoadWhen(*peer, [](const JSON::JIStream& l) { return l.ReadInteger("totalMemory") == 1000; });
    EXPECT_DOUBLE_EQ(load.ReadDouble("cpuLoad"), 55);
    EXPECT_EQ(load.ReadInteger("availableMemory"), 750);
  }
  EXPECT_EQ(h->Stop(QZ::StopOptions()), 0);
  EXPECT_NE(h->GetInterpreter()->GetSimulNode(), nullptr);
  EXPECT_FALSE(errors_.Has("simulation"));
}

TEST_F(HypervisorSimulationTest, ModeZeroKeepsTheMachinesFiguresAndStartsNoNode) {
  int port = -1;
  auto h = Start(0, port);
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  // "init" came before this question: the node would exist by now.
  EXPECT_GT(LoadWhen(*peer, [](const JSON::JIStream&) { return true; }).ReadInteger("totalMemory"), 0);
  EXPECT_EQ(h->Stop(QZ::StopOptions()), 0);
  EXPECT_EQ(h->GetInterpreter()->GetSimulNode(), nullptr);
}

}  // namespace
