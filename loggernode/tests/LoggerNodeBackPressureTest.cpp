// A logger node whose compute thread falls behind holds its senders back:
// once the records waiting for it pass the input bound, the node reads no
// more from its peers (the socket or the ring fills up and the sender
// waits), its queue stays near the bound, and when the compute thread goes
// on every line arrives, in order.  Over TCP and over shared memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/ids/QZUrl.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZLoggerNode.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "loggernode/tests/QZRawSenderTestSupport.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHigh = 64 * 1024;
constexpr std::size_t kLow = 16 * 1024;
constexpr std::size_t kRecords = 60000;  // about 12 MB: more than a socket's or a ring's buffers hold

// A logger node whose compute thread waits at its first line until opened:
// the slow disk of a node that senders outrun.
class GatedLoggerNode : public LoggerNode {
 public:
  using LoggerNode::LoggerNode;
  void Log(int index, const EventRecordHeader& header, const StringView& fields) override {
    {
      std::unique_lock<std::mutex> g(mutex_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return open_; });
    }
    LoggerNode::Log(index, header, fields);
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(20), [this] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;  // under mutex_
  bool open_ = false;     // under mutex_
};

std::string recordsBytes() {
  const EventRecordOrigin origin("host1", "sender", 77);
  const EventInfo& info = kEventCatalogue[91];  // rnwv_users info_v2
  std::string bytes;
  for (std::size_t i = 0; i < kRecords; ++i) {
    const std::string message = "record " + std::to_string(i) + std::string(120, '.');
    const EventArgument args[] = {"billing", "sent", message.c_str(), "{}"};
    bytes += QZTest::wireBytes(EventEncoder::Encode(origin, info, args, 4));
  }
  return bytes + QZTest::wireBytes(toBinary("sync", 4), false);  // writes the buffers out
}

class LoggerNodeBackPressureTest : public ::testing::TestWithParam<ConnectionType> {};

TEST_P(LoggerNodeBackPressureTest, HeldSendersLoseNothingAndTheQueueStaysBounded) {
  const bool shm = GetParam() == ConnectionSharedMemory;
  const fs::path dir = fs::temp_directory_path() / ("qz_backpressure_" + std::to_string(::getpid()) + (shm ? "_shm" : "_tcp"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "users.log").string();
  LoggerNodeSettings settings;
  settings.connectionTypes[shm ? LoggerNodeSettings::kSharedMemory : LoggerNodeSettings::kSocket] = true;
  settings.flushFrequency = 3600;
  settings.logLevel = LogLevel::Info;
  settings.events = {{log, {"rnwv_users"}}};
  const std::string bytes = recordsBytes();

  Context context{Context::noHypervisor{}};
  {
    NodesLauncher launcher(context);
    auto* node = new GatedLoggerNode(settings);
    Engine& engine = getImpl(*node)->GetEngine();
    engine.SetInputBound(kHigh, kLow);
    ASSERT_TRUE(launcher.Launch(*node));
    const Url url = node->GetUrl(GetParam());
    std::unique_ptr<QZTest::RawTcpSender> tcp;
    std::unique_ptr<QZTest::RawShmSender> ring;
    if (shm) {
      auto* infos = dynamic_cast<ShmUrlInfos*>(getImpl(url));
      ASSERT_NE(infos, nullptr);
      ring = std::make_unique<QZTest::RawShmSender>(infos->seed);
      ASSERT_TRUE(ring->Connected());
    } else {
      auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
      ASSERT_NE(infos, nullptr);
      tcp = std::make_unique<QZTest::RawTcpSender>(infos->port);
      ASSERT_TRUE(tcp->Connected());
    }
    std::atomic<bool> written{false}, failed{false};
    std::thread sender([&] {
      const bool ok = tcp ? tcp->Write(bytes.data(), bytes.size()) : ring->Write(bytes.data(), bytes.size());
      failed = !ok;
      written = true;
    });

    ASSERT_TRUE(node->WaitReached());
    for (int i = 0; i < 4000 && !engine.IsInputHeld(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(engine.IsInputHeld());
    // Held: the queue does not grow past the bound (plus what one read step
    // takes), and the sender cannot finish.
    std::size_t peak = 0;
    for (int i = 0; i < 40; ++i) {
      peak = std::max(peak, engine.GetInputsBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(peak, kHigh + 512 * 1024);
    EXPECT_FALSE(written.load());
    EXPECT_EQ(testing::readFile(log), "");

    node->Open();
    sender.join();
    EXPECT_FALSE(failed.load()) << "queued " << engine.GetInputsBytes() << " bytes, held " << engine.IsInputHeld();
    std::string text;
    for (int i = 0; i < 4000; ++i) {
      text = testing::readFile(log);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= kRecords) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), kRecords) << "queued " << engine.GetInputsBytes() << " bytes, held " << engine.IsInputHeld();
    std::size_t at = 0;
    for (std::size_t i = 0; i < kRecords; ++i) {
      at = text.find("message = \"record " + std::to_string(i) + ".", at);
      ASSERT_NE(at, std::string::npos) << "record " << i << " missing or out of order";
    }
    node->Stop();
    launcher.WaitAll();
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, LoggerNodeBackPressureTest,
                         ::testing::Values(ConnectionSocket, ConnectionSharedMemory),
                         [](const auto& info) { return info.param == ConnectionSocket ? "Tcp" : "Shm"; });

}  // namespace
}  // namespace QZ
