// A real sender process and the real QZLoggerNode program: the sender (this
// test binary run again, in its SenderProcess test) emits events of several
// providers and levels through the process-wide log context, which QZLOG
// points at the logger node by address (over TCP or shared memory) or at a
// logger node embedded in the sender.  The lines are checked in the files:
// format, escaping, level filtering, and none lost when the logger node is
// stopped by SIGTERM with its lines still buffered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLoggerLib.h"
#include "loggernode/tests/QZProgramTestSupport.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::readFile;

const std::string kLoggerExe = std::string(QZ_BINARY_DIR) + "/bin/QZLoggerNode";
constexpr const char* kSenderMode = "QZ_TEST_SENDER_ROUNDS";
// Set: the sender returns from main without Log::Flush or Log::Finish.
constexpr const char* kSenderJustReturns = "QZ_TEST_SENDER_JUST_RETURNS";

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ownExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// The sender's process name, as its events and log file name carry it.
const std::string kSenderName = fs::path(QZ_TEST_PROGRAM).filename().string();

// What the sender emits per round: at warning, 5 of the 8 events are kept
// (rnwv_qz 1, rnwv_users 3, rnwv_kvx 1).
void emitRound(int round) {
  const std::string n = std::to_string(round);
  Log::Error("framework error " + n);                                   // rnwv_qz, error
  Log::info("app", "started", ("info " + n).c_str());                   // dropped
  Log::debug("app", "detail", ("debug " + n).c_str());                  // dropped
  JSON::JOStream tags;
  tags.Add("round", round);
  Log::critical("app", "broken", "line one\ntimestamp = forged", tags);  // rnwv_users, critical
  Log::warning("app", "slow", ("warning \"quoted\" " + n).c_str());     // rnwv_users, warning
  Log::error("app", "failed", ("tab\there " + n).c_str());              // rnwv_users, error
  LoggerLib::kvxError("compute", ("kvx error " + n).c_str(), round);    // rnwv_kvx, error
  LoggerLib::kvxInfo("compute", "kvx info", round);                     // dropped
}
constexpr std::size_t kKeptQz = 1, kKeptUsers = 3, kKeptKvx = 1;

// The sender process.  Skipped unless the end-to-end tests start it.
TEST(SenderProcess, EmitsRoundsOfEventsThenFinishes) {
  const char* rounds = std::getenv(kSenderMode);
  if (!rounds) GTEST_SKIP() << "the sender process of the end-to-end tests";
  for (int i = 0, n = std::atoi(rounds); i < n; ++i) emitRound(i);
  if (std::getenv(kSenderJustReturns)) return;  // the process exits with its events in flight
  Log::Flush();   // the logger node has handled every record
  Log::Finish();  // the sink flushes again and stops its node
}

class LoggerNodeSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_sender_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the sender with `env` to its end; its exit status.
  int RunSender(int rounds, std::vector<std::string> env) {
    env.push_back(std::string(kSenderMode) + "=" + std::to_string(rounds));
    Program sender(ownExecutable(), {"--gtest_filter=SenderProcess.*"}, Path("sender.txt"), env, dir_.string());
    EXPECT_TRUE(sender.Started());
    senderPid_ = sender.Pid();
    const int status = sender.Wait(60000);
    senderOutput_ = sender.Stderr();
    return status;
  }

  // The logger node's arguments: it dumps its addresses to urls.json and
  // listens on shared memory too when overShm.
  static std::vector<std::string> LoggerArgs(const std::string& settings, bool overShm) {
    std::vector<std::string> args = {settings, "--dump", "urls.json", "--bufferSize", "10000000"};
    if (overShm) args.insert(args.end(), {"--shm", "0"});
    return args;
  }

  // Waits (up to 20 s) for the logger node's address dump; the shared-memory
  // or socket address, empty when none came.
  std::string WaitForAddress(bool overShm) {
    for (int i = 0; i < 4000 && readFile(Path("urls.json")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JSON::JIStream dump;
    if (!dump.Parse(readFile(Path("urls.json")).c_str(), true)) return {};
    return dump.ReadStringView(overShm ? "shm" : "socket").ToString();
  }

  fs::path dir_;
  pid_t senderPid_ = -1;
  std::string senderOutput_;
};

// Checks one line of each provider and the escaping of the texts.
void expectLineForms(const std::string& qz, const std::string& users, const std::string& kvx) {
  const std::string origin = R"(stream\.event\.context = \{ procname = )" + kSenderName + R"(, vpid = \d+, vtid = -?\d+ \})";
  const std::string head = R"(timestamp = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9}, trace:hostname = [^,]+, trace:domain = qzloggernode, )";
  EXPECT_TRUE(std::regex_search(
      qz, std::regex("^" + head + R"(loglevel = TRACE_ERR \(3\), name = rnwv_qz:error_qz, stream\.packet\.context = \{ packet_seq_num = \d+, cpu_id = -?\d+ \}, )" +
                     origin + R"(, event\.fields = \{ message = "framework error 0", version = 1 \}\n)")))
      << qz;
  EXPECT_NE(users.find(R"(loglevel = TRACE_CRIT (2), name = rnwv_users:critical_v2)"), std::string::npos) << users;
  EXPECT_NE(users.find(R"(message = "line one\ntimestamp = forged", tags = "{\"round\":0}")"), std::string::npos)
      << users;
  EXPECT_NE(users.find(R"(message = "warning \"quoted\" 0")"), std::string::npos) << users;
  EXPECT_NE(users.find(R"(message = "tab\there 0")"), std::string::npos) << users;
  EXPECT_NE(kvx.find(R"(name = rnwv_kvx:error, )"), std::string::npos) << kvx;
  EXPECT_NE(kvx.find(R"(type = "compute", message = "kvx error 0", rc = 0, version = 1)"), std::string::npos) << kvx;
  // No forged line: every line starts with a timestamp.
  for (const std::string* text : {&qz, &users, &kvx})
    EXPECT_EQ(countOf(*text, "\n"), countOf("\n" + *text, "\ntimestamp = 2"));
}

class LoggerNodeSenderOverTransport : public LoggerNodeSenderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LoggerNodeSenderOverTransport, EventsBecomeLinesAndNoneIsLostAtStop) {
  const bool overShm = GetParam();
  const std::string settings = Path("settings.json");
  std::ofstream(settings) << R"({"port": 0, "logLevel": "warning", "flushFrequency": 3600,
      "events": {"logs/qz.log": ["rnwv_qz"], "logs/users.log": ["rnwv_users"], "logs/kvx.log": ["rnwv_kvx"]}})";
  Program logger(kLoggerExe, LoggerArgs(settings, overShm), Path("logger.txt"), {}, dir_.string());
  ASSERT_TRUE(logger.Started());
  const std::string url = WaitForAddress(overShm);
  ASSERT_FALSE(url.empty()) << logger.Stderr();

  constexpr int kRounds = 200;
  ASSERT_EQ(RunSender(kRounds, {"QZLOG=URL", "QZLOG_URL=" + url}), 0) << senderOutput_;
  EXPECT_EQ(senderOutput_.find("ERROR"), std::string::npos) << senderOutput_;
  // Every record was handled, and the lines wait in the node's buffers.
  const std::size_t expected = kRounds * (kKeptQz + kKeptUsers + kKeptKvx);
  const auto linesOnDisk = [&] {
    return countOf(readFile(Path("logs/qz.log")) + readFile(Path("logs/users.log")) + readFile(Path("logs/kvx.log")),
                   "\n");
  };
  EXPECT_LT(linesOnDisk(), expected);

  logger.Signal(SIGTERM);
  ASSERT_EQ(logger.Wait(), 0) << logger.Stderr();
  const std::string qz = readFile(Path("logs/qz.log"));
  const std::string users = readFile(Path("logs/users.log"));
  const std::string kvx = readFile(Path("logs/kvx.log"));
  EXPECT_EQ(countOf(qz, "\n"), kRounds * kKeptQz);
  EXPECT_EQ(countOf(users, "\n"), kRounds * kKeptUsers);
  EXPECT_EQ(countOf(kvx, "\n"), kRounds * kKeptKvx);
  EXPECT_EQ(countOf(qz, "framework error " + std::to_string(kRounds - 1) + "\""), 1u);
  EXPECT_EQ(countOf(users + kvx, "info"), 0u);
  EXPECT_EQ(countOf(users, "debug"), 0u);
  EXPECT_NE(qz.find("vpid = " + std::to_string(senderPid_) + ","), std::string::npos);
  expectLineForms(qz, users, kvx);
  EXPECT_EQ(logger.Stderr().find("ERROR"), std::string::npos) << logger.Stderr();
}

// A program that returns from main without flushing: the events it
// emitted still reach the logger node, those of a program that ends at once
// (its connection to the logger node not up yet) as well as those of a long
// run whose last records are still queued.
TEST_P(LoggerNodeSenderOverTransport, ProgramThatJustReturnsLosesNoEvent) {
  const bool overShm = GetParam();
  const std::string settings = Path("settings.json");
  std::ofstream(settings) << R"({"port": 0, "logLevel": "warning", "flushFrequency": 3600,
      "events": {"logs/all.log": ["rnwv_qz", "rnwv_users", "rnwv_kvx"]}})";
  Program logger(kLoggerExe, LoggerArgs(settings, overShm), Path("logger.txt"), {}, dir_.string());
  ASSERT_TRUE(logger.Started());
  const std::string url = WaitForAddress(overShm);
  ASSERT_FALSE(url.empty()) << logger.Stderr();

  std::size_t expected = 0;
  for (int rounds : {1, 1400}) {
    SCOPED_TRACE(rounds);
    ASSERT_EQ(RunSender(rounds, {"QZLOG=URL", "QZLOG_URL=" + url, std::string(kSenderJustReturns) + "=1"}), 0)
        << senderOutput_;
    EXPECT_EQ(senderOutput_.find("ERROR"), std::string::npos) << senderOutput_;
    expected += rounds * (kKeptQz + kKeptUsers + kKeptKvx);
  }
  logger.Signal(SIGTERM);
  ASSERT_EQ(logger.Wait(), 0) << logger.Stderr();
  const std::string all = readFile(Path("logs/all.log"));
  EXPECT_EQ(countOf(all, "\n"), expected);
  EXPECT_EQ(countOf(all, "framework error 1399\""), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LoggerNodeSenderOverTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shm" : "Tcp"; });

// With nothing listening at its logger node's address, a program that
// just returns still ends, and says on its console that its events are lost.
TEST_F(LoggerNodeSenderTest, ProgramWithAnUnreachableLoggerNodeEndsWithItsMessage) {
  int port = 0;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);  // bound, never listened: connections are refused
  }
  const std::string url = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(RunSender(10, {"QZLOG=URL", "QZLOG_URL=" + url, std::string(kSenderJustReturns) + "=1"}), 0)
      << senderOutput_;
  EXPECT_NE(senderOutput_.find("ERROR: Failed to connect to logger node"), std::string::npos) << senderOutput_;
}

TEST_F(LoggerNodeSenderTest, EmbeddedLoggerNodeWritesOneFileNamedAfterTheSender) {
  constexpr int kRounds = 20;
  ASSERT_EQ(RunSender(kRounds, {"QZLOG=EMBEDDED", "QZLOG_HOME=" + Path("logs"), "QZLOG_LEVEL=WARNING"}), 0)
      << senderOutput_;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(kSenderName + R"(_\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d_)" +
                                          std::to_string(senderPid_) + R"(\.log)")))
      << files[0];
  EXPECT_NE(senderOutput_.find("] [" + kSenderName + "] [pid: " + std::to_string(senderPid_) +
                               "] INFO: QZ log file: " + files[0].string() + "\n"),
            std::string::npos)
      << senderOutput_;
  EXPECT_EQ(senderOutput_.find("ERROR"), std::string::npos) << senderOutput_;
  // Every provider in the one file, at warning and above.
  const std::string text = readFile(files[0].string());
  EXPECT_EQ(countOf(text, "\n"), kRounds * (kKeptQz + kKeptUsers + kKeptKvx)) << text;
  EXPECT_EQ(countOf(text, "name = rnwv_qz:error_qz"), kRounds * kKeptQz);
  EXPECT_EQ(countOf(text, "name = rnwv_users:"), kRounds * kKeptUsers);
  EXPECT_EQ(countOf(text, "name = rnwv_kvx:error"), kRounds * kKeptKvx);
  EXPECT_NE(text.find(R"(message = "line one\ntimestamp = forged")"), std::string::npos);
}

}  // namespace
}  // namespace QZ
