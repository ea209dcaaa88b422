// QZLoggerNode run as a user runs it: command-line errors with their texts
// and exit status, the address report and dump file, and the stop on the
// first SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>

#include "foundation/json/QZJIStream.h"
#include "loggernode/tests/QZProgramTestSupport.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::readFile;

const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZLoggerNode";

class LoggerNodeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_lnprog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
  // Runs the program to its end: exit status and standard error.
  std::pair<int, std::string> Run(const std::vector<std::string>& args) const {
    Program p(kExe, args, Path("stderr.txt"), {}, dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(30000);
    return {status, p.Stderr()};
  }

  fs::path dir_;
};

std::string usageFor(const std::string& exe) {
  return "Usage:\n\n" + exe + " <QZLoggerNodeSettings.json> [--dump or -d <url.json>]\nLaunches the QZ Logger Node\n\n";
}

TEST_F(LoggerNodeProgramTest, CommandLineErrorsWithTheirTextsAndExitStatus) {
  const std::string settings = Write("bad.json", R"({"port": 0, "events": {"a.log": 5}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the first line; empty: none
    bool usage;
  };
  const std::vector<Case> cases = {
      {{}, 1, "ERROR: Please specify at least one connection type!", true},
      {{"--help"}, 0, "", true},
      {{"-h", "--bogus"}, 0, "", true},
      {{"--shm", "0"}, 1, "ERROR: No log file specified!", true},
      {{"--bogus"}, 1, "ERROR: Unknown argument \"--bogus\"", true},
      {{"--logLevel"}, 1, "ERROR: Missing argument for \"--logLevel\"", true},
      {{"--socketPort", "0", "--socketRange", "0"}, 1, "ERROR: --socketPort is incompatible with --socketRange", true},
      {{"--logFile", "a.log"}, 1, "ERROR: No events were specified for log file \"a.log\"", false},
      {{"--events", "rnwv_qz"}, 1, "ERROR: --events requires a --logFile argument first", false},
      {{settings}, 1, "ERROR! Failed to parse \"" + settings + "\": Failed to parse events, error on key \"a.log\"",
       false},
      {{"missing.json"}, 1, "ERROR! Failed to parse \"missing.json\": Could not parse JSON file", false},
  };
  for (const Case& c : cases) {
    const auto [status, err] = Run(c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(status, c.status) << what << "\n" << err;
    if (!c.message.empty()) {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.message) << what;
    }
    EXPECT_EQ(err.find(usageFor(kExe)) != std::string::npos, c.usage) << what << "\n" << err;
  }
}

TEST_F(LoggerNodeProgramTest, StartFailuresAfterParsing) {
  // The dump file cannot be opened: no node is made.
  auto [status, err] = Run({"--socketPort", "0", "--logFile", "a.log", "--events", "rnwv_qz", "--dump",
                            Path("no/such/dir/urls.json")});
  EXPECT_EQ(status, 1) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[ERROR\] - Failed to open file ")" +
                                                std::regex_replace(Path("no/such/dir/urls.json"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                "\"\n")))
      << err;
  EXPECT_FALSE(fs::exists(Path("a.log")));

  // The port is taken: the node does not start; the dump file was opened
  // before and stays, empty.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::tie(status, err) = Run({"--socketPort", port, "--logFile", "a.log", "--events", "rnwv_qz", "-d", "urls.json"});
  ::close(taken);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("] [ERROR] - Failed to start logger node!\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(Path("urls.json")));
  EXPECT_EQ(readFile(Path("urls.json")), "");
}

TEST_F(LoggerNodeProgramTest, ReportsAndDumpsItsAddressesAndStopsOnTheFirstSignal) {
  const std::string settings = Write("settings.json", R"({"port": 0, "logLevel": "debug", "flushFrequency": 0.5,
      "events": {"logs/qz.log": ["rnwv_qz"], "logs/users.log": ["rnwv_users"]}})");
  fs::create_directories(Path("logs"));
  Program p(kExe, {settings, "--shm", "0", "--dump", "urls.json"}, Path("stderr.txt"), {}, dir_.string());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("Logger node listening on")) << p.Stderr();
  // The dump is written after every address was reported.
  for (int i = 0; i < 2000 && readFile(Path("urls.json")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  JSON::JIStream dump;
  ASSERT_TRUE(dump.Parse(readFile(Path("urls.json")).c_str(), true)) << readFile(Path("urls.json"));
  EXPECT_FALSE(dump.Exist("ctx"));
  ASSERT_TRUE(dump.Exist("shm"));
  ASSERT_TRUE(dump.Exist("socket"));
  const std::string shm = dump.ReadStringView("shm").ToString();
  const std::string socket = dump.ReadStringView("socket").ToString();
  EXPECT_NE(p.Stderr().find("] [INFO] - Logger node listening on '" + shm + "'\n"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("] [INFO] - Logger node listening on '" + socket + "'\n"), std::string::npos);
  EXPECT_LT(p.Stderr().find(shm), p.Stderr().find(socket));  // shared memory first, then socket
  EXPECT_TRUE(fs::exists(Path("logs/qz.log")));
  EXPECT_TRUE(fs::exists(Path("logs/users.log")));

  p.Signal(SIGTERM);
  p.Signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("] [INFO] - Logger node stopped\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

}  // namespace
}  // namespace QZ
