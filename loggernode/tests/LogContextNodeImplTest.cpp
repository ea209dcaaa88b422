// The event sink to a logger node, in one process: each road reaches a real
// logger node and its events become lines; Flush and Sync wait for the
// node; a sink that cannot reach its node prints why and drops its events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "foundation/logging/QZLogContext.h"
#include "loggernode/QZLogContextNodeImpl.h"
#include "loggernode/QZLoggerNode.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/context/QZContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/FakeHypervisor.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The messages of the sink's console lines, each line's frame checked.
std::vector<std::string> consoleMessages(const std::string& out) {
  static const std::regex frame(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[([^\]]*)\] \[pid: (\d+)\] (.*)$)");
  std::vector<std::string> messages;
  std::size_t begin = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; begin = end + 1, end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    std::smatch m;
    if (!std::regex_match(line, m, frame)) {
      messages.push_back("<not a sink line> " + line);
      continue;
    }
    EXPECT_EQ(m[1].str(), LogContextNodeImpl::ProcessName());
    EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
    messages.push_back(m[3]);
  }
  return messages;
}

class LogContextNodeImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_sink_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // A logger node listening on `type`, keeping rnwv_qz and rnwv_users up to
  // warning in two files, lines buffered until a sync or its end.
  LoggerNode* StartLogger(NodesLauncher& launcher, int type) {
    LoggerNodeSettings s;
    s.connectionTypes[type] = true;
    s.flushFrequency = 3600;
    s.logLevel = LogLevel::Warning;
    s.events = {{Path("qz.log"), {"rnwv_qz"}}, {Path("users.log"), {"rnwv_users"}}};
    auto* node = new LoggerNode(s);
    return launcher.Launch(*node) ? node : nullptr;
  }

  // Events of both providers at several levels; 3 of them are kept at warning.
  static void Emit(LogContextImpl& sink, const char* tag) {
    sink.Slot<23>()(tag);                          // rnwv_qz error
    sink.Slot<0>()("info: dropped");               // rnwv_qz info
    sink.Slot<88>()("p", "e", tag, "{\"k\":1}");  // rnwv_users critical
    sink.Slot<90>()("p", "e", "line\nfeed", "");  // rnwv_users warning
    sink.Slot<92>()("p", "e", "debug: dropped", "");
  }

  fs::path dir_;
};

TEST_F(LogContextNodeImplTest, UrlRoadOverTcpAndSharedMemory) {
  for (int type : {LoggerNodeSettings::kSocket, LoggerNodeSettings::kSharedMemory}) {
    SCOPED_TRACE(type);
    fs::remove(Path("qz.log"));
    fs::remove(Path("users.log"));
    Context context{Context::noHypervisor{}};
    {
      NodesLauncher launcher(context);
      LoggerNode* logger = StartLogger(launcher, type);
      ASSERT_TRUE(logger);
      const std::string url = logger->GetUrl(static_cast<ConnectionType>(type)).ToString();

      ::testing::internal::CaptureStderr();
      {
        LogContextNodeImpl sink(url);
        EXPECT_EQ(sink.FilledSlotCount(), kEventCount);
        EXPECT_TRUE(sink.IsActive());
        Emit(sink, "first");
        // Sync: the node writes its buffers out.
        sink.Sync();
        EXPECT_EQ(countOf(readFile(Path("qz.log")), "\n") + countOf(readFile(Path("users.log")), "\n"), 3u);
        Emit(sink, "second");
        sink.Flush();
      }  // the destructor flushes too
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      logger->Stop();
    }  // the launcher deletes the node, which writes out its buffers
    const std::string qz = readFile(Path("qz.log"));
    const std::string users = readFile(Path("users.log"));
    EXPECT_EQ(countOf(qz, "\n"), 2u) << qz;
    EXPECT_EQ(countOf(qz, "name = rnwv_qz:error_qz"), 2u) << qz;
    EXPECT_EQ(countOf(users, "\n"), 4u) << users;
    EXPECT_EQ(countOf(users, R"(message = "line\nfeed")"), 2u) << users;
    EXPECT_NE(users.find("procname = " + LogContextNodeImpl::ProcessName() + ", vpid = " + std::to_string(::getpid())),
              std::string::npos)
        << users;
    EXPECT_EQ(countOf(qz + users, "dropped"), 0u);
  }
}

TEST_F(LogContextNodeImplTest, UrlRoadFailuresLeaveTheSinkInactiveWithTheirMessage) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"", "ERROR: Logger node URL can not be empty!"},
      {"nonsense", "ERROR: Failed to connect to logger node! URL = \"nonsense\""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    {
      LogContextNodeImpl sink(c.url);
      EXPECT_EQ(sink.FilledSlotCount(), 0u);
      EXPECT_FALSE(sink.IsActive());
      sink.Flush();  // nothing to wait for
      sink.Sync();
    }
    EXPECT_EQ(consoleMessages(::testing::internal::GetCapturedStderr()), std::vector<std::string>{c.message});
  }
}

TEST_F(LogContextNodeImplTest, UnreachableNodeIsReportedOnceAndEventsAreDropped) {
  ::testing::internal::CaptureStderr();
  {
    LogContextNodeImpl sink("127.0.0.1:1");
    EXPECT_EQ(sink.FilledSlotCount(), kEventCount);  // the request was accepted
    for (int i = 0; i < 2000 && sink.IsActive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(sink.IsActive());
    sink.Slot<23>()("dropped");
    sink.Flush();
  }
  // The refusal normally comes first; on a starved machine the 5-second check
  // may get there before it. Either way the failure is reported exactly once.
  const std::vector<std::string> messages = consoleMessages(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(messages.size(), 1u);
  const std::string prefix = "ERROR: Failed to connect to logger node at \"127.0.0.1:1\": ";
  EXPECT_TRUE(messages[0] == prefix + "Unreachable node" || messages[0] == prefix + "Timed out after 5.000000s")
      << messages[0];
}

TEST_F(LogContextNodeImplTest, EmbeddedRoadWritesOneFileNamedAfterTheProcess) {
  ::testing::internal::CaptureStderr();
  {
    LogContextNodeImpl sink(LogLevel::Warning, dir_.string());
    EXPECT_TRUE(sink.IsActive());
    Emit(sink, "embedded");
    sink.Sync();
  }
  const std::vector<std::string> console = consoleMessages(::testing::internal::GetCapturedStderr());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(console.size(), 1u) << ::testing::PrintToString(console);
  EXPECT_EQ(console[0], "INFO: QZ log file: " + files[0].string());
  const std::string stem = fs::path(LogContextNodeImpl::ProcessName()).stem().string();
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(stem + R"(_\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d_)" +
                                          std::to_string(::getpid()) + R"(\.log)")))
      << files[0];
  const std::string text = readFile(files[0].string());
  EXPECT_EQ(countOf(text, "\n"), 3u) << text;  // both providers, at warning and above
  EXPECT_EQ(countOf(text, "name = rnwv_qz:error_qz"), 1u) << text;
  EXPECT_EQ(countOf(text, "name = rnwv_users:"), 2u) << text;
}

TEST_F(LogContextNodeImplTest, EmbeddedFileNameAndDirectory) {
  // 2026-12-15 09:35:59 UTC
  EXPECT_EQ(LogContextNodeImpl::EmbeddedFileName("myprog", 1797327359, 4242), "myprog_2026.12.15-09.35.59_4242.log");
  EXPECT_EQ(LogContextNodeImpl::EmbeddedFileName("tool.bin", 0, 7), "tool_1970.01.01-00.00.00_7.log");
  EXPECT_EQ(LogContextNodeImpl::EmbeddedDirectory("/given"), "/given");
}

// The hypervisor's logger node "qz.local.logger", selected through the
// hypervisor from the hypervisor's own context or from a shared one.
TEST_F(LogContextNodeImplTest, HypervisorRoadsSelectTheLoggerNodeOfTheHypervisor) {
  QZTest::FakeHypervisor hv;
  auto shared = std::make_shared<ContextImpl>("127.0.0.1:" + std::to_string(hv.Port()));
  Context context(shared);
  NodesLauncher launcher(context);
  LoggerNode* logger = StartLogger(launcher, LoggerNodeSettings::kSocket);
  ASSERT_TRUE(logger);
  ASSERT_GT(hv.WaitForNode("qz.local.logger"), 0);

  ::testing::internal::CaptureStderr();
  {
    LogContextNodeImpl onContext(*shared);
    ASSERT_TRUE(onContext.IsActive());
    onContext.Slot<23>()("through the hypervisor");
    onContext.Sync();
  }
  {
    LogContextNodeImpl onShared(shared);
    ASSERT_TRUE(onShared.IsActive());
    onShared.Slot<23>()("through a shared context");
    onShared.Sync();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string qz = readFile(Path("qz.log"));
  EXPECT_EQ(countOf(qz, "through the hypervisor"), 1u) << qz;
  EXPECT_EQ(countOf(qz, "through a shared context"), 1u) << qz;

  ::testing::internal::CaptureStderr();
  { LogContextNodeImpl none{std::shared_ptr<ContextImpl>()}; }
  EXPECT_EQ(consoleMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"ERROR: Logger node Context can not be nullptr!"});
  logger->Stop();
  launcher.WaitAll();
}

// No logger node in the hypervisor's pool: the selection stays pending and
// the check, 5 seconds after activation, turns the sink off with its message.
TEST_F(LogContextNodeImplTest, SelectionNeverAnsweredTimesOutAfterFiveSeconds) {
  QZTest::FakeHypervisor hv;
  auto shared = std::make_shared<ContextImpl>("127.0.0.1:" + std::to_string(hv.Port()));
  ::testing::internal::CaptureStderr();
  {
    LogContextNodeImpl sink(*shared);
    EXPECT_TRUE(sink.IsActive());
    for (int i = 0; i < 3000 && sink.IsActive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(sink.IsActive());
  }  // nothing left to wait for
  EXPECT_EQ(consoleMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"ERROR: Failed to connect to \"qz.local.logger\" (Hypervisor URL: 127.0.0.1:" +
                                     std::to_string(hv.Port()) + "): Timed out after 5.000000s"});
}

}  // namespace
}  // namespace QZ
