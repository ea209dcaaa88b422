// QZHypervisor sending its events to a logger node, run as a user runs it:
// to a QZLoggerNode program by address (QZLOG=URL) or to a logger node
// inside the process (QZLOG_HOME).  Stopped by a remote command, it exits
// with status 0 and its events are in the logger node's file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/node/QZStopOptions.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kHypervisor = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
const std::string kLoggerNode = std::string(QZ_BINARY_DIR) + "/bin/QZLoggerNode";
constexpr const char* kSettings =
    "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"socketPort\":0}}";

class HypervisorLoggingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hvlog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static int ListeningPort(const Program& p) {
    const std::string marker = "Listening on socket port '";
    if (!p.WaitForStderr(marker, 20000)) return 0;
    const std::string out = p.Stderr();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
  }

  // Starts the hypervisor with `env`, stops it by a remote command and
  // returns its exit status; its output in `out`.
  int RunHypervisor(const std::vector<std::string>& env, std::string& out) {
    std::ofstream(Path("h.json")) << kSettings;
    Program p(kHypervisor, {"start", Path("h.json")}, Path("hv.txt"), env, dir_.string());
    EXPECT_TRUE(p.Started());
    const int port = ListeningPort(p);
    EXPECT_GT(port, 0) << p.Stderr();
    if (port > 0) {
      EXPECT_EQ(QZ::HypervisorImpl::Stop(port, QZ::StopOptions(QZ::StopOptions::kWaitProcesses)), 0);
    }
    const int status = p.Wait(30000);
    out = p.Stderr();
    return status;
  }

  // The text of every file under `dir`.
  static std::string FilesUnder(const fs::path& dir) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) all += readFile(entry.path().string());
    return all;
  }

  fs::path dir_;
};

TEST_F(HypervisorLoggingProgramTest, ExitsCleanlyWithItsEventsInTheLoggerNodesFile) {
  // A QZLoggerNode program reached by address.
  std::ofstream(Path("logger.json")) << R"({"port": 0, "logLevel": "debug", "flushFrequency": 0.2,
      "events": {"logs/all.log": ["rnwv_qz", "rnwv_kvx", "rnwv_kvx_queuing", "rnwv_zivud", "rnwv_users",
                                  "rnwv_kvx_graph"]}})";
  Program logger(kLoggerNode, {Path("logger.json"), "--dump", "urls.json"}, Path("logger.txt"), {}, dir_.string());
  ASSERT_TRUE(logger.Started());
  for (int i = 0; i < 4000 && readFile(Path("urls.json")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  JSON::JIStream dump;
  ASSERT_TRUE(dump.Parse(readFile(Path("urls.json")).c_str(), true)) << logger.Stderr();
  const std::string loggerUrl = dump.ReadStringView("socket").ToString();
  ASSERT_FALSE(loggerUrl.empty());

  const struct {
    const char* what;
    std::vector<std::string> env;
    fs::path files;  // where the hypervisor's lines end up
  } cases[] = {
      {"QZLOG=URL", {"QZLOG=URL", "QZLOG_URL=" + loggerUrl}, dir_ / "logs"},
      {"QZLOG_HOME", {"QZLOG_HOME=" + Path("home"), "QZLOG_LEVEL=DEBUG"}, dir_ / "home"},
  };
  fs::create_directories(Path("home"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    for (int run = 0; run < 2; ++run) EXPECT_EQ(RunHypervisor(c.env, out), 0) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    // The events of both runs are there, written by the process that sent them.
    if (c.files == dir_ / "logs") {
      logger.Signal(SIGTERM);
      EXPECT_EQ(logger.Wait(), 0) << logger.Stderr();
    }
    const std::string lines = FilesUnder(c.files);
    EXPECT_NE(lines.find("procname = QZHypervisor"), std::string::npos) << lines;
  }
}

}  // namespace
