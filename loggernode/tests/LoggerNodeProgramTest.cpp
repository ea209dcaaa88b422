// QZLoggerNode run as a user runs it: command-line errors with their texts
// and exit status, the address report and dump file, and the stop on the
// first SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>

#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJIStream.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "loggernode/tests/QZRecordTestSupport.h"
#include "runtime/tests/NodeTestSupport.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::readFile;

// The build supplies the binary directory through QZ_BINARY_DIR. The full path is also what the
// program prints in its usage, which is why usageFor() takes it as a parameter.
const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZLoggerNode";

// Gives each test its own directory, in which the program is also run: relative names such as
// a.log and urls.json therefore appear under dir_ and can be read back through Path().
class LoggerNodeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs apart. The name of a
    // parameterised test contains a slash, so the path may be two levels deep and
    // create_directories has to make both.
    dir_ = fs::temp_directory_path() / ("qz_lnprog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers are removed first: a urls.json from an earlier run with the same process id would
    // end the waits for a non-empty dump file too soon.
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
    // The last argument is the program's working directory. Standard error goes to a file there,
    // which is read once the program has ended.
    Program p(kExe, args, Path("stderr.txt"), {}, dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(30000);
    return {status, p.Stderr()};
  }

  fs::path dir_;
};

// Just the head of the help text, enough to tell whether usage was printed; its full wording is
// pinned in the launcher's own tests.
std::string usageFor(const std::string& exe) {
  return "Usage:\n\n" + exe + " <QZLoggerNodeSettings.json> [--dump or -d <url.json>]\nLaunches the QZ Logger Node\n\n";
}

TEST_F(LoggerNodeProgramTest, CommandLineErrorsWithTheirTextsAndExitStatus) {
  // The number 5 stands where a list of providers belongs, so the failure is reported on the key
  // "a.log".
  const std::string settings = Write("bad.json", R"({"port": 0, "events": {"a.log": 5}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the first line; empty: none
    bool usage;
  };
  // The launcher's results as exit statuses: help, which ParseArgs answers with 1, ends the
  // process with 0, while each error ends it with 1.
  const std::vector<Case> cases = {
      // Nothing given at all: the settings file is what is missing.
      {{}, 1, "ERROR: No logger node settings file given (or --shm or --socketPort with --logFile and --events)",
       true},
      {{"--logFile", "a.log", "--events", "rnwv_qz"}, 1, "ERROR: Please specify at least one connection type!", true},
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
      {{"missing.json"}, 1, "ERROR! Failed to parse \"missing.json\": Could not parse JSON file: no such file", false},
  };
  for (const Case& c : cases) {
    const auto [status, err] = Run(c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(status, c.status) << what << "\n" << err;
    // The help cases have no error line; their output is covered by the usage check below.
    if (!c.message.empty()) {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.message) << what;
    }
    // Compared with c.usage in both directions, so usage printed after an error that should stand
    // alone fails the test as well.
    EXPECT_EQ(err.find(usageFor(kExe)) != std::string::npos, c.usage) << what << "\n" << err;
  }
}

// A settings file that the program would turn into a silent choice is
// refused at start, with a line that names the key, what was found and what
// is expected.
TEST_F(LoggerNodeProgramTest, SettingsFileFaultsAreRefusedAtStart) {
  // A valid events entry that completes most of the texts below, so the one fault in such a file
  // is the key in front of it.
  const std::string events = R"("events": {"a.log": ["rnwv_qz"]})";
  const std::string prefix = "ERROR! Failed to parse \"";
  struct Case {
    std::string text;     // the settings file
    std::string message;  // after the path and the ": "
  };
  const std::vector<Case> cases = {
      {R"({"socketPort": 2147483648, )" + events + "}",
       "The key \"socketPort\" must be a port number from 0 to 65535 (0: a port the system picks), found 2147483648"},
      {R"({"socketPort": 99999999999, )" + events + "}",
       "The key \"socketPort\" must be a port number from 0 to 65535 (0: a port the system picks), found "
       "99999999999"},
      {R"({"socketPort": -5, )" + events + "}",
       "The key \"socketPort\" must be a port number from 0 to 65535 (0: a port the system picks), found -5"},
      {R"({"port": -5, )" + events + "}",
       "The key \"port\" must be a port number from 0 to 65535 (0: a port the system picks), found -5"},
      {R"({"port": "abc", )" + events + "}", "The key \"port\" must be a number, found a string \"abc\""},
      {R"({"port": 0, "bufferSize": 3000000000, )" + events + "}",
       "The key \"bufferSize\" must be a whole number of bytes from 0 to 67108864, found 3000000000"},
      {R"({"port": 0, "shmSeed": 1.5, )" + events + "}",
       "The key \"shmSeed\" must be a whole number from 0 to 4294967295 (0: a seed the system picks), found 1.5"},
      {R"({"port": 0, "logLevel": "VERBOSE", )" + events + "}",
       "The key \"logLevel\" must be CRITICAL, ERROR, WARNING, INFO or DEBUG, found \"VERBOSE\""},
      {R"({"port": 0, "loglevel": "DEBUG", )" + events + "}",
       "Unknown key \"loglevel\" (did you mean \"logLevel\"?); the keys are shmSeed, socketRange, socketPort, port, "
       "bufferSize, flushFrequency, logLevel and events"},
      {"{\"port\": 0,\n  \"events\": {\"a.log\": [\"rnwv_qz\"]\n}",
       "Could not parse JSON file: line 3, column 2: the text ends before the object is closed"},
      {"{\"port\": 0,\n  \"logLevel\" \"INFO\"}", "Could not parse JSON file: line 2, column 14: unexpected '\"'"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("s.json", c.text);
    const auto [status, err] = Run({path});
    EXPECT_EQ(status, 1) << c.text << "\n" << err;
    // The whole stream is compared: a faulty file gives exactly one line, with no usage and no log
    // output after it.
    EXPECT_EQ(err, prefix + path + "\": " + c.message + "\n") << c.text;
  }
  // A directory, and a log file whose directory does not exist.
  auto [status, err] = Run({dir_.string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, prefix + dir_.string() + "\": Could not parse JSON file: it is a directory, not a file\n");
  // The program does not create missing directories for log files; it checks for them and names
  // both the file and the directory as they were given.
  std::tie(status, err) = Run({"--socketPort", "0", "--logFile", "no/such/dir/a.log", "--events", "rnwv_qz"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "ERROR: The log file \"no/such/dir/a.log\" cannot be written: its directory \"no/such/dir\" does "
                 "not exist\n");
  // An unknown provider is named once, before the node starts (here the
  // dump file then stops it).
  std::tie(status, err) = Run({"--socketPort", "0", "--logFile", "a.log", "--events", "rnwv_qz,rnwv_qzz,mine",
                               "--logFile", "b.log", "--events", "mine", "-d", Path("no/such/dir/urls.json")});
  EXPECT_EQ(status, 1);
  // "mine" is configured for two log files but appears once, and the names come out sorted rather
  // than in the order given. Only the first line is compared, because the failure to open the dump
  // file is reported after it.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "WARNING: No event of the framework comes from the providers \"mine\", \"rnwv_qzz\": nothing will be "
            "logged for them (the providers are rnwv_qz rnwv_kvx rnwv_kvx_queuing rnwv_kvx_graph rnwv_zivud "
            "rnwv_users)\n")
      << err;
}

TEST_F(LoggerNodeProgramTest, StartFailuresAfterParsing) {
  // The dump file cannot be opened: no node is made.
  auto [status, err] = Run({"--socketPort", "0", "--logFile", "a.log", "--events", "rnwv_qz", "--dump",
                            Path("no/such/dir/urls.json")});
  EXPECT_EQ(status, 1) << err;
  // The path is put into the pattern with a backslash before each special character; unescaped,
  // its dots would match any character. The rest of the pattern checks the form of the time stamp
  // without fixing its value.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[ERROR\] - Failed to open file ")" +
                                                std::regex_replace(Path("no/such/dir/urls.json"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                "\"\n")))
      << err;
  // No log file exists yet, which shows that the dump file is opened before any log file is
  // created.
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
  // Empty rather than missing: the file is opened before the node starts, and addresses are
  // written to it only after a successful start.
  EXPECT_EQ(readFile(Path("urls.json")), "");
}

TEST_F(LoggerNodeProgramTest, ReportsAndDumpsItsAddressesAndStopsOnTheFirstSignal) {
  // Port 0 avoids clashes with other tests, since the system picks the port. The file configures
  // the socket and the command line adds shared memory, so the node listens on both and the dump
  // must contain both.
  const std::string settings = Write("settings.json", R"({"port": 0, "logLevel": "debug", "flushFrequency": 0.5,
      "events": {"logs/qz.log": ["rnwv_qz"], "logs/users.log": ["rnwv_users"]}})");
  // Has to be done before the start, because a log file in a missing directory is refused.
  fs::create_directories(Path("logs"));
  Program p(kExe, {settings, "--shm", "0", "--dump", "urls.json"}, Path("stderr.txt"), {}, dir_.string());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("Logger node listening on")) << p.Stderr();
  // The dump is written after every address was reported.
  for (int i = 0; i < 2000 && readFile(Path("urls.json")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends with the first reported address, which may come before the dump is
  // written. That is why the file is polled, up to 2000 times with 5 ms between the reads, before
  // it is parsed.
  JSON::JIStream dump;
  ASSERT_TRUE(dump.Parse(readFile(Path("urls.json")).c_str(), true)) << readFile(Path("urls.json"));
  EXPECT_FALSE(dump.Exist("ctx"));
  ASSERT_TRUE(dump.Exist("shm"));
  ASSERT_TRUE(dump.Exist("socket"));
  const std::string shm = dump.ReadStringView("shm").ToString();
  const std::string socket = dump.ReadStringView("socket").ToString();
  // The search starts at the level, behind the time stamp, and uses the address from the dump, so
  // the report and the dump are checked against each other.
  EXPECT_NE(p.Stderr().find("] [INFO] - Logger node listening on '" + shm + "'\n"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("] [INFO] - Logger node listening on '" + socket + "'\n"), std::string::npos);
  EXPECT_LT(p.Stderr().find(shm), p.Stderr().find(socket));  // shared memory first, then socket
  EXPECT_TRUE(fs::exists(Path("logs/qz.log")));
  EXPECT_TRUE(fs::exists(Path("logs/users.log")));

  p.Signal(SIGTERM);
  p.Signal(SIGINT);  // a second signal changes nothing
  // Being stopped by a signal is a normal end: the status is 0, and the stop is logged without any
  // error line.
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("] [INFO] - Logger node stopped\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}


// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". With "\n" the result is the number of finished lines.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A shared-memory peer of a node's listener, writing messages (binary or
// text) as an engine does: it posts the seed of its connection segment in
// the listener's rendezvous segment.
class ShmRecordPeer {
 public:
  // Performs the connecting side of the handshake. The state word goes from kFree to kClaimed to
  // kPosted, all set here, and the listener then answers by changing it. If any step fails, shm_
  // ends up empty and Connected() returns false, so callers must check that before sending.
  explicit ShmRecordPeer(unsigned listenerSeed) {
    char* r = static_cast<char*>(rendezvous_.Open(listenerSeed));
    if (!r) return;
    unsigned seed = 0;
    shm_.reset(Shm::Create(&seed));
    if (!shm_) return;
    // The start of the rendezvous segment is read as two 32-bit words: the state at byte 0 and the
    // posted seed at byte 4.
    auto* state = reinterpret_cast<std::uint32_t*>(r);
    auto* posted = reinterpret_cast<std::uint32_t*>(r + 4);
    std::uint32_t expected = ShmConnector::kFree;
    // The atomic exchange lets just one peer claim the slot. If the state is not kFree, another
    // handshake is under way; this peer gives up at once instead of overwriting the other's seed,
    // and does not retry.
    if (!__atomic_compare_exchange_n(state, &expected, ShmConnector::kClaimed, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      shm_.reset();
      return;
    }
    // The seed must be stored before the state. The release store of kPosted makes it visible to a
    // listener that reads the state with acquire; in the opposite order the listener could pick up
    // an old seed.
    __atomic_store_n(posted, seed, __ATOMIC_RELEASE);
    __atomic_store_n(state, ShmConnector::kPosted, __ATOMIC_RELEASE);
    // Gives the listener 5000 rounds of 1 ms, at least five seconds, to react to the posted seed.
    for (int i = 0; i < 5000 && __atomic_load_n(state, __ATOMIC_ACQUIRE) == ShmConnector::kPosted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only a return to kFree counts as accepted. A state still at kPosted after the wait, or any
    // other value, drops the segment.
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != ShmConnector::kFree) shm_.reset();
  }
  bool Connected() const { return shm_ != nullptr; }
  // Tries the same message again for about five seconds while the segment does not accept it, so a
  // burst of records can wait for the node to catch up. Requires Connected(), since shm_ is used
  // unchecked.
  bool Send(const Binary& body) {
    // The header is derived from the body, so records go out as binary and the empty sync message
    // as text.
    Output out(Client(), toHeader(isBinary(body)), body, nullptr);
    for (int i = 0; i < 5000; ++i) {
      if (shm_->Send(out)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  FileMapping rendezvous_;
  std::unique_ptr<Shm> shm_;
};

// A running QZLoggerNode fed by raw peer connections that write event
// records as an event sink's node does, over TCP or shared memory.
class LoggerNodeRecordsTest : public LoggerNodeProgramTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The test parameter: false runs the test over TCP, true over shared memory.
  bool OverShm() const { return GetParam(); }

  // Starts the node and connects a peer to it. The settings must configure a socket port even for
  // shared memory, which is merely added on the command line. A failed ASSERT leaves this helper
  // but not the test that called it, so callers check HasFatalFailure() right afterwards.
  void Start(const std::string& settingsJson, std::vector<std::string> extra = {}) {
    fs::create_directories(Path("logs"));
    std::vector<std::string> args = {Write("settings.json", settingsJson), "--dump", "urls.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (OverShm()) args.insert(args.end(), {"--shm", "0"});
    program_ = std::make_unique<Program>(kExe, args, Path("stderr.txt"), std::vector<std::string>{}, dir_.string());
    ASSERT_TRUE(program_->Started());
    // A non-empty dump file is the sign that the node is listening, and it also supplies the
    // address to connect to. Polling sleeps for up to 4000 times 5 ms, or 20 seconds.
    for (int i = 0; i < 4000 && readFile(Path("urls.json")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JSON::JIStream dump;
    ASSERT_TRUE(dump.Parse(readFile(Path("urls.json")).c_str(), true)) << program_->Stderr();
    // The dump lists both transports when shared memory is on, so the key has to follow the
    // parameter.
    const Url url(dump.ReadStringView(OverShm() ? "shm" : "socket"));
    if (OverShm()) {
      // The cast gives null if the address is of another kind, and the ASSERT turns that into a
      // test failure instead of a crash on infos->seed.
      auto* infos = dynamic_cast<ShmUrlInfos*>(getImpl(url));
      ASSERT_TRUE(infos);
      shm_ = std::make_unique<ShmRecordPeer>(infos->seed);
      ASSERT_TRUE(shm_->Connected());
    } else {
      auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
      ASSERT_TRUE(infos);
      socket_ = std::make_unique<QZTest::SocketPeer>(infos->port);
      ASSERT_TRUE(socket_->Connected());
    }
  }
  // After a successful Start() exactly one of socket_ and shm_ is set, so testing one of them
  // selects the transport.
  bool Send(const Binary& record) { return socket_ ? socket_->Send(record) : shm_->Send(record); }
  // An empty text message, as opposed to a binary record, asks the node to write out its buffers.
  // It travels on the same connection as the records and so arrives behind them.
  bool Sync() { return socket_ ? socket_->SendText("") : shm_->Send(toBinary("", 0)); }

  // Counts line ends, so a line that is half written is not taken as complete. The limit adds up
  // the sleeps alone; the time spent reading the file comes on top.
  bool WaitForLines(const std::string& path, std::size_t n, int ms = 20000) {
    for (int waited = 0; countOf(readFile(path), "\n") < n; waited += 5) {
      if (waited > ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<Program> program_;
  std::unique_ptr<QZTest::SocketPeer> socket_;
  std::unique_ptr<ShmRecordPeer> shm_;
};

TEST_P(LoggerNodeRecordsTest, LinesByProviderLevelAndEscapingThenNoneLostAtStop) {
  // A flush period of 3600 is far longer than the test, so lines cannot reach the files by period
  // and the effects of the sync message and of the stop can be seen separately.
  Start(R"({"port": 0, "logLevel": "warning", "flushFrequency": 3600,
      "events": {"logs/qz.log": ["rnwv_qz"], "logs/users.log": ["rnwv_users"]}})");
  if (HasFatalFailure()) return;
  // The host name contains a line break on purpose: the log must show it as a backslash and an n,
  // so that a value sent by a peer cannot begin a line of its own.
  testing::FakeSink sink("host\nforged = 1", "sender", 4242);
  LogContextImpl table;
  // Connects the table's slots to the sink. Each call below leaves its encoded record in the sink,
  // and Take() hands the records over so that the test can send them through its own connection.
  EventEncoder::InstallAll(table, &sink);
  table.Slot<23>()("framework error");                                       // rnwv_qz, error
  table.Slot<0>()("info is above warning");                                  // rnwv_qz, info: dropped
  table.Slot<88>()("p", "e", "critical\ntimestamp = forged", "{\"k\":1}");  // rnwv_users, critical
  table.Slot<90>()("p", "e", "warned", "");                                  // rnwv_users, warning
  table.Slot<92>()("p", "e", "debug", "");                                   // dropped
  table.Slot<55>()("t", "kvx error", 3);                                     // rnwv_kvx: not configured
  // Sent a second time to show that the warning about this provider is given once, not per record;
  // the count of 1 is checked further down.
  table.Slot<55>()("t", "kvx error", 4);
  for (const Binary& record : sink.Take()) ASSERT_TRUE(Send(record));
  ASSERT_TRUE(Sync());  // sync: every buffer goes out
  ASSERT_TRUE(WaitForLines(Path("logs/users.log"), 2)) << program_->Stderr();
  ASSERT_TRUE(WaitForLines(Path("logs/qz.log"), 1)) << program_->Stderr();

  const std::string qz = readFile(Path("logs/qz.log"));
  // regex_match has to cover the whole file, so this proves that there is exactly one line and
  // that the info record was dropped. The six digits of microseconds are followed by a fixed 000
  // to fill nine places.
  EXPECT_TRUE(std::regex_match(
      qz, std::regex(R"(timestamp = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}000, trace:hostname = host\\nforged = 1, )"
                     R"(trace:domain = qzloggernode, loglevel = TRACE_ERR \(3\), name = rnwv_qz:error_qz, )"
                     R"(stream\.packet\.context = \{ packet_seq_num = 0, cpu_id = -?\d+ \}, )"
                     R"(stream\.event\.context = \{ procname = sender, vpid = 4242, vtid = -?\d+ \}, )"
                     R"(event\.fields = \{ message = "framework error", version = 1 \}\n)")))
      << qz;
  const std::string users = readFile(Path("logs/users.log"));
  EXPECT_EQ(countOf(users, "\n"), 2u) << users;
  EXPECT_NE(users.find("loglevel = TRACE_CRIT (2), name = rnwv_users:critical_v2"), std::string::npos) << users;
  // Line breaks and quotes inside values are escaped, so the message stays on one line and the
  // tags stay inside their quotes.
  EXPECT_NE(users.find(R"(message = "critical\ntimestamp = forged", tags = "{\"k\":1}")"), std::string::npos) << users;
  EXPECT_NE(users.find("name = rnwv_users:warning_v2"), std::string::npos);
  EXPECT_EQ(countOf(program_->Stderr(), "Unknown provider \"rnwv_kvx\", can not log event!"), 1u) << program_->Stderr();

  // Lines still in the buffers when SIGTERM comes are all written.
  for (int i = 0; i < 500; ++i) table.Slot<90>()("p", "e", "pending", "");
  for (const Binary& record : sink.Take()) ASSERT_TRUE(Send(record));
  // A record of an unknown provider behind them: its warning tells that
  // the node has handled everything sent before it on this connection.
  BinaryWriter marker;
  sink.RecordOrigin().WriteHeader(marker, LogLevel::Error, StringView("marker"), StringView("x"));
  ASSERT_TRUE(Send(marker.CreateBinary(true)));
  ASSERT_TRUE(program_->WaitForStderr("Unknown provider \"marker\"")) << program_->Stderr();
  // 502 is the two lines from the first part plus the 500 pending ones. Fewer must be in the file
  // now, or the check after the stop would prove nothing about buffered lines.
  EXPECT_LT(countOf(readFile(Path("logs/users.log")), "\n"), 502u);  // some are still in the buffer
  // Sent only after the marker's warning was seen. An earlier signal could stop the node while
  // records were still on their way, and their loss would say nothing about the buffers.
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0) << program_->Stderr();
  // Read after the process has ended, when no more writing can follow: the exact count rules out
  // both lost and doubled lines.
  EXPECT_EQ(countOf(readFile(Path("logs/users.log")), "\n"), 502u);
  EXPECT_EQ(countOf(readFile(Path("logs/users.log")), "message = \"pending\""), 500u);
}

TEST_P(LoggerNodeRecordsTest, FlushedByPeriod) {
  // The buffer of 1000000 bytes is far larger than twenty short lines and no sync message is sent,
  // so the short period is what brings the lines to the file.
  Start(R"({"port": 0, "flushFrequency": 0.2, "events": {"logs/qz.log": ["rnwv_qz"]}})", {"--bufferSize", "1000000"});
  if (HasFatalFailure()) return;
  testing::FakeSink sink;
  LogContextImpl table;
  EventEncoder::InstallAll(table, &sink);
  for (int i = 0; i < 20; ++i) table.Slot<0>()("by period");
  for (const Binary& record : sink.Take()) ASSERT_TRUE(Send(record));
  // Checked before the signal, because stopping writes out the buffers too and would hide a flush
  // by period that does not work.
  EXPECT_TRUE(WaitForLines(Path("logs/qz.log"), 20)) << program_->Stderr();
  program_->Signal(SIGINT);
  EXPECT_EQ(program_->Wait(), 0);
}

// Runs each test of the suite once per transport. The generated names become part of the test
// name, and through SetUp() part of the directory, so the two runs do not share files.
INSTANTIATE_TEST_SUITE_P(Transports, LoggerNodeRecordsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shm" : "Tcp"; });

}  // namespace
}  // namespace QZ
