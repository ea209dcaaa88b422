// The QZLoggerNode command line: options and their values, the merge with a
// settings file, and every error with its exact text and whether the usage
// follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <deque>
#include <initializer_list>

#include "loggernode/QZLoggerNodeLauncher.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using Events = std::map<std::string, std::vector<std::string>>;

// What one ParseArgs call leaves behind. The settings and the dump path are held by value, because
// the launcher they come from is local to parse() and gone when it returns.
struct Parsed {
  int rc;
  std::string err;
  LoggerNodeSettings settings;
  std::string dump;
};

// Puts the program name in front, so a test lists just the arguments after it. The name must stay
// the same as in usage(), because the error cases compare the captured text with that function's
// result byte for byte. The pointers have to outlive the call: literals do, and so do the paths
// returned by the fixture's Write().
Parsed parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"QZLoggerNode"};
  argv.insert(argv.end(), args.begin(), args.end());
  LoggerNodeLauncher launcher;
  ::testing::internal::CaptureStderr();
  const int rc = launcher.ParseArgs(static_cast<int>(argv.size()), argv.data());
  return {rc, ::testing::internal::GetCapturedStderr(), launcher.Settings(), launcher.DumpPath()};
}

// Produces the expected help text from PrintUsage itself, so the error cases need no second copy
// of it; UsageText is the test that pins the wording.
std::string usage() {
  ::testing::internal::CaptureStderr();
  LoggerNodeLauncher::PrintUsage("QZLoggerNode");
  return ::testing::internal::GetCapturedStderr();
}

TEST(LoggerNodeLauncherTest, UsageText) {
  const std::string u = usage();
  // rfind with start position 0 can match at the very beginning and nowhere else, so a result of 0
  // means "starts with" without searching the rest of the text.
  EXPECT_EQ(u.rfind("Usage:\n\nQZLoggerNode <QZLoggerNodeSettings.json> [--dump or -d <url.json>]\n"
                    "Launches the QZ Logger Node\n\n"
                    "  <QZLoggerNodeSettings.json>                : Path to the logger node settings configuration file\n",
                    0),
            0u)
      << u;
  EXPECT_NE(u.find("  --help or -h                               : Print this help message\n\nexample:\n"
                   "  zxrun -c \"QZLoggerNode QZLoggerNodeSettings.json --dump urls.json\"\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  --bufferSize                               : Log buffer size in bytes (at most 67108864)\n"),
            std::string::npos)
      << u;
  // The parser takes --logLevel, as OptionValues shows, but the help text is expected not to
  // mention it.
  EXPECT_EQ(u.find("--logLevel"), std::string::npos);
  // The searches above cover parts of the text; the line count also notices a line added or
  // removed between them.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 17);
}

TEST(LoggerNodeLauncherTest, ErrorsWithTheirTextsAndUsage) {
  struct Case {
    // An initializer_list merely points at its elements. Case is an aggregate initialised in
    // place, so the backing arrays live as long as the cases array. Giving Case a constructor, or
    // moving the table into a std::vector, would leave these pointers dangling.
    std::initializer_list<const char*> args;
    const char* message;  // the first line of the standard error stream
    bool withUsage;
  };
  // Several rows pin which error wins. A value that is empty or starts with "-" counts as missing.
  // A second --socketPort without a value reports the conflict, not the missing value, and a bare
  // --events reports the missing --logFile first. The size 99999999999 is clamped to 2147483647,
  // which is still above the maximum, so the message shows the clamped number.
  const Case cases[] = {
      {{}, "ERROR: No logger node settings file given (or --shm or --socketPort with --logFile and --events)", true},
      {{"--logFile", "a.log", "--events", "rnwv_qz"}, "ERROR: Please specify at least one connection type!", true},
      {{"--shm", "0"}, "ERROR: No log file specified!", true},
      {{"--shm"}, "ERROR: Missing argument for \"--shm\"", true},
      {{"--shmSeed", ""}, "ERROR: Missing argument for \"--shmSeed\"", true},
      {{"--dump", "-x"}, "ERROR: Missing argument for \"--dump\"", true},
      {{"-dump", "x"}, "ERROR: Unknown argument \"-dump\"", true},
      {{"--dumpfile", "x"}, "ERROR: Unknown argument \"--dumpfile\"", true},
      {{"--settings", "x.json"}, "ERROR: Unknown argument \"--settings\"", true},
      {{"--socketPort", "1", "--socketRange", "2-3"}, "ERROR: --socketPort is incompatible with --socketRange", true},
      {{"--socketPort", "1", "--socketPort", "2"}, "ERROR: --socketPort is incompatible with --socketRange", true},
      {{"--socketPort", "1", "--socketPort"}, "ERROR: --socketPort is incompatible with --socketRange", true},
      {{"--logFile", "a.log", "--logFile", "b.log"}, "ERROR: No events were specified for log file \"a.log\"", false},
      {{"--shm", "0", "--logFile", "a.log"}, "ERROR: No events were specified for log file \"a.log\"", false},
      {{"--events", "rnwv_qz"}, "ERROR: --events requires a --logFile argument first", false},
      {{"--events"}, "ERROR: --events requires a --logFile argument first", false},
      {{"--shm", "0", "--logFile", "a", "--events", "x", "/no/such/file.json"},
       "ERROR! Failed to parse \"/no/such/file.json\": Could not parse JSON file: no such file", false},
      // Values beyond what a port or a per-file buffer can sensibly be.
      {{"--socketRange", "70000", "--logFile", "a", "--events", "x"},
       "ERROR: The socket port range \"70000\" goes above port 65535", true},
      {{"--socketPort", "65536", "--logFile", "a", "--events", "x"},
       "ERROR: The socket port range \"65536\" goes above port 65535", true},
      {{"--socketRange", "6000,65000-70000", "--logFile", "a", "--events", "x"},
       "ERROR: The socket port range \"6000,65000-70000\" goes above port 65535", true},
      {{"--shm", "0", "--bufferSize", "67108865", "--logFile", "a", "--events", "x"},
       "ERROR: The log buffer size 67108865 is above the maximum of 67108864 bytes", true},
      {{"--shm", "0", "--bufferSize", "99999999999", "--logFile", "a", "--events", "x"},
       "ERROR: The log buffer size 2147483647 is above the maximum of 67108864 bytes", true},
  };
  const std::string u = usage();
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, E_FAIL) << c.message;
    // The whole stream is compared, so a row without usage also proves that nothing follows the
    // message.
    EXPECT_EQ(p.err, std::string(c.message) + "\n" + (c.withUsage ? u : "")) << c.message;
  }
  // Help returns 1, distinct from both 0 (go on) and E_FAIL. Parsing ends at the help option: the
  // unknown --bogus behind it is not reported, and the valid --shm before it makes no difference.
  for (const char* help : {"-h", "--help"}) {
    const Parsed p = parse({"--shm", "0", help, "--bogus"});
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.err, u);
  }
}

TEST(LoggerNodeLauncherTest, OptionValues) {
  Parsed p = parse({"--shm", "0", "--logFile", "a.log", "--events", "rnwv_qz"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.settings.GetConnnectionType(), LoggerNodeSettings::kSharedMemory);
  EXPECT_FALSE(p.settings.connectionTypes[LoggerNodeSettings::kSocket]);
  EXPECT_EQ(p.settings.shmSeed, 0u);
  EXPECT_EQ(p.settings.events, (Events{{"a.log", {"rnwv_qz"}}}));
  EXPECT_TRUE(p.settings.onlyLocal);

  // Alternative option spellings and odd values. "12x" reads as 0 as a whole, not as 12. In an
  // event list an empty name between two commas is kept, while the one after a trailing comma is
  // dropped: "a,,b" gives three names and "a,b," gives two.
  p = parse({"--shmSeed", "12x", "--bufferSizeBytes", "4k", "--logFiles", "f", "--events", "a,,b", "-d", "u.json",
             "--logFile", "g", "--events", "a,b,", "--logLevel", "debug", "--socketRange", "7000-7010"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_TRUE(p.settings.connectionTypes[LoggerNodeSettings::kSharedMemory]);
  EXPECT_EQ(p.settings.shmSeed, 0u);
  EXPECT_EQ(p.settings.bufferSize, 0);  // 4k reads 0
  EXPECT_EQ(p.settings.events, (Events{{"f", {"a", "", "b"}}, {"g", {"a", "b"}}}));
  // The lower-case "debug" is not taken on the command line and leaves the level at Info; the
  // upper-case spelling further down does change it.
  EXPECT_EQ(p.settings.logLevel, LogLevel::Info);
  EXPECT_EQ(p.settings.socketRange, "7000-7010");
  EXPECT_EQ(p.dump, "u.json");

  p = parse({"--shm", "4294967297", "--bufferSize", "-", "--logFile", "f", "--events", " a , b", "--logFile", "f",
             "--events", ",x", "--logLevel", "DEBUG", "--flushFrequency", "0.1", "--socketPort", "0"});
  ASSERT_NE(p.rc, 0);  // "-" is no value
  p = parse({"--shm", "4294967297", "--bufferSize", "123", "--logFile", "f", "--events", " a , b", "--logFile", "f",
             "--events", ",x", "--logLevel", "DEBUG", "--flushFrequency", "0.1", "--socketPort", "0"});
  ASSERT_EQ(p.rc, 0) << p.err;
  // 4294967297 is 2^32 + 1, so 1 remains after the cut to 32 bits.
  EXPECT_EQ(p.settings.shmSeed, 1u);  // low 32 bits
  EXPECT_EQ(p.settings.bufferSize, 123);
  // Naming the same log file again replaces its list instead of extending it, so " a " and " b"
  // are gone. The leading comma of ",x" yields an empty first name.
  EXPECT_EQ(p.settings.events, (Events{{"f", {"", "x"}}}));  // the second pair wins
  EXPECT_EQ(p.settings.logLevel, LogLevel::Debug);
  // The value is parsed as a float and then widened. 0.1f as a double is not equal to 0.1, so
  // comparing with the plain literal would fail.
  EXPECT_EQ(p.settings.flushFrequency, static_cast<double>(0.1f));
  // Both transports were asked for; shared memory is the one reported, and the socket range is
  // stored all the same.
  EXPECT_EQ(p.settings.GetConnnectionType(), LoggerNodeSettings::kSharedMemory);
  EXPECT_EQ(p.settings.socketRange, "0");
}

TEST(LoggerNodeLauncherTest, LargestPortAndBufferSizeAreAccepted) {
  // Both values sit exactly on their limits. The rows with 65536 and 67108865 in the error table
  // are the first values past them, so the two tests together fix the bounds.
  const Parsed p = parse({"--socketRange", "65000-65535", "--bufferSize", "67108864", "--logFile", "f", "--events", "e"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.settings.socketRange, "65000-65535");
  EXPECT_EQ(p.settings.bufferSize, 67108864);
}

TEST(LoggerNodeLauncherTest, BadNumbersReadZero) {
  // A malformed number gives 0 rather than its leading digits: "4k" is not 4 and "2,5" is not 2.
  // Parsing still succeeds.
  const Parsed p = parse({"--socketPort", "1", "--bufferSize", "4k", "--flushFrequency", "2,5", "--logFile", "f",
                          "--events", "e", "--logLevel", "ERROR"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.settings.bufferSize, 0);
  EXPECT_EQ(p.settings.flushFrequency, 0.0);
  EXPECT_EQ(p.settings.logLevel, LogLevel::Error);
}

TEST(LoggerNodeLauncherTest, ToFloatIgnoresTheProcessLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string that the earlier one
  // returned.
  const std::string saved = old ? old : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing: then "C" stays
  EXPECT_EQ(toFloat("2.5"), 2.5f);
  EXPECT_EQ(toFloat("0.1"), 0.1f);
  EXPECT_EQ(toFloat("+3"), 3.0f);
  EXPECT_EQ(toFloat("1e2"), 100.0f);
  // In a German locale the comma is the decimal separator, so a locale-dependent conversion would
  // read 2.5 here and would stop at the dot in "2.5" above.
  EXPECT_EQ(toFloat("2,5"), 0.0f);
  EXPECT_EQ(toFloat("5s"), 0.0f);
  EXPECT_EQ(toFloat(""), 0.0f);
  // The locale belongs to the whole process, so leaving it changed would affect later tests. The
  // checks above are EXPECTs, which do not return early, so this line is reached even when one
  // fails.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

class LoggerNodeLauncherFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qz_launcher_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The path, kept alive for the test.
  const char* Write(const char* name, const char* text) {
    // A deque keeps references to its elements valid on push_back. A vector could relocate the
    // strings, and the pointers handed out for earlier files would dangle.
    paths_.push_back((dir_ / name).string());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the launcher reads it.
    std::ofstream(paths_.back()) << text;
    return paths_.back().c_str();
  }
  fs::path dir_;
  std::deque<std::string> paths_;
};

TEST_F(LoggerNodeLauncherFileTest, CommandLineMergedOverTheSettingsFile) {
  const char* file = Write("s.json", R"({"shmSeed": 77, "port": 9000, "logLevel": "DEBUG", "flushFrequency": 2,
      "bufferSize": 500, "events": {"a.log": ["rnwv_qz"], "b.log": ["rnwv_users"]}})");

  // Options that name a default value leave the file's value in force.
  Parsed p = parse({"--logLevel", "INFO", "--flushFrequency", "5", "--bufferSize", "16000", file});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.settings.logLevel, LogLevel::Debug);
  EXPECT_EQ(p.settings.flushFrequency, 2.0);
  EXPECT_EQ(p.settings.bufferSize, 500);
  EXPECT_EQ(p.settings.shmSeed, 77u);
  EXPECT_EQ(p.settings.socketRange, "9000");

  // Events are merged per log file: a.log comes from the file unchanged, the list of b.log is
  // replaced, and c.log is added. The port "0" is a real choice and overrides 9000.
  p = parse({file, "--logLevel", "ERROR", "--shm", "5", "--socketPort", "0", "--bufferSize", "64", "--logFile", "b.log",
             "--events", "rnwv_kvx", "--logFile", "c.log", "--events", "rnwv_zivud"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.settings.logLevel, LogLevel::Error);
  EXPECT_EQ(p.settings.shmSeed, 5u);
  EXPECT_EQ(p.settings.socketRange, "0");
  EXPECT_EQ(p.settings.bufferSize, 64);
  EXPECT_EQ(p.settings.events, (Events{{"a.log", {"rnwv_qz"}}, {"b.log", {"rnwv_kvx"}}, {"c.log", {"rnwv_zivud"}}}));

  // The bounds hold for the file's values as well: the file is refused
  // before the command line is merged over it.
  const char* huge = Write("huge.json", R"({"bufferSize": 1000000000, "socketRange": "80000",
      "events": {"a.log": ["rnwv_qz"]}})");
  // The valid --bufferSize does not rescue the file, whose own value is checked first.
  p = parse({huge, "--bufferSize", "1000"});
  EXPECT_EQ(p.rc, E_FAIL);
  EXPECT_EQ(p.err, std::string("ERROR! Failed to parse \"") + huge +
                       "\": The key \"bufferSize\" must be a whole number of bytes from 0 to 67108864, found "
                       "1000000000\n");
  const char* range = Write("range.json", R"({"socketRange": "80000", "events": {"a.log": ["rnwv_qz"]}})");
  // Unlike the buffer size, this range gets past the reading of the file and is refused with the
  // command line's own message, without the "Failed to parse" prefix.
  p = parse({range});
  EXPECT_EQ(p.rc, E_FAIL);
  EXPECT_EQ(p.err.rfind("ERROR: The socket port range \"80000\" goes above port 65535\n", 0), 0u) << p.err;

  // The later path is read; an empty argument after a path reads none.
  const char* other = Write("t.json", R"({"port": 1, "events": {"z.log": ["rnwv_qz"]}})");
  // Settings files are not merged with each other: nothing of the first one's events is left.
  p = parse({file, other});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.settings.events, (Events{{"z.log", {"rnwv_qz"}}}));
  p = parse({file, ""});
  EXPECT_EQ(p.rc, E_FAIL);
  EXPECT_EQ(p.err.substr(0, p.err.find('\n')),
            "ERROR: No logger node settings file given (or --shm or --socketPort with --logFile and --events)");

  // An empty event list is an error on its log file, not a request to log nothing.
  const char* bad = Write("bad.json", R"({"port": 1, "events": {"a.log": []}})");
  p = parse({bad});
  EXPECT_EQ(p.rc, E_FAIL);
  EXPECT_EQ(p.err, std::string("ERROR! Failed to parse \"") + bad + "\": Failed to parse events, error on key \"a.log\"\n");
}

}  // namespace
}  // namespace QZ
