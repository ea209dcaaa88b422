// Logger-node settings read from JSON: transports, level, buffering, the
// events map with its errors, and which file each provider goes to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "loggernode/QZLoggerNodeSettings.h"

namespace QZ {
namespace {

using Settings = LoggerNodeSettings;
using Events = std::map<std::string, std::vector<std::string>>;

// Checks how LoggerNodeSettings is filled from JSON and what is derived from it. Most tests pass
// literal text through read(), which parses it and hands the stream to FromJSON; the fixture tests
// use the overload that takes a file path. Reading updates an existing value, so many tests set
// fields beforehand to see which ones a read replaces, resets or leaves alone. The last tests fill
// the settings directly and check the provider-to-file map and the conversion to NodeSettings.
bool read(const char* json, Settings& s, std::string* error = nullptr) {
  JSON::JIStream stream;
  EXPECT_TRUE(stream.Parse(json, true)) << json;
  return Settings::FromJSON(stream, s, error);
}

TEST(LoggerNodeSettingsTest, DefaultsOfAFreshValue) {
  Settings s;
  EXPECT_EQ(s.GetConnnectionType(), Settings::kNoConnectionType);
  EXPECT_EQ(s.shmSeed, 0u);
  EXPECT_EQ(s.socketRange, "0");
  EXPECT_EQ(s.webSocketRange, "0");
  EXPECT_TRUE(s.onlyLocal);
  EXPECT_EQ(s.logLevel, LogLevel::Info);
  EXPECT_EQ(s.flushFrequency, 5.0);
  EXPECT_EQ(s.bufferSize, 16000);
  EXPECT_TRUE(s.events.empty());
}

TEST(LoggerNodeSettingsTest, Transports) {
  struct Case {
    const char* json;
    bool shm;
    uint32_t seed;
    bool socket;
    const char* range;
    int first;
  };
  // The rows fix the precedence: socketRange wins over socketPort, and socketPort over port. Any
  // of these keys turns the socket on, even with port 0 or a value that is no number. With several
  // transports on, GetConnnectionType gives shared memory before the socket.
  const Case cases[] = {
      {R"({"events": {"a.log": ["rnwv_qz"]}})", false, 0, false, "0", Settings::kNoConnectionType},
      {R"({"port": 0})", false, 0, true, "0", Settings::kSocket},
      {R"({"port": 7001})", false, 0, true, "7001", Settings::kSocket},
      {R"({"socketPort": 5000, "port": 7001})", false, 0, true, "5000", Settings::kSocket},
      {R"({"socketPort": 5000, "socketRange": "6000"})", false, 0, true, "6000", Settings::kSocket},
      {R"({"socketRange": "6000-6010"})", false, 0, true, "6000-6010", Settings::kSocket},
      {R"({"port": "7001"})", false, 0, true, "0", Settings::kSocket},  // not a number: 0
      {R"({"shmSeed": 0})", true, 0, false, "0", Settings::kSharedMemory},
      {R"({"shmSeed": 1234, "port": 9})", true, 1234, true, "9", Settings::kSharedMemory},
  };
  for (const Case& c : cases) {
    Settings s;
    ASSERT_TRUE(read(c.json, s)) << c.json;
    EXPECT_EQ(s.connectionTypes[Settings::kSharedMemory], c.shm) << c.json;
    EXPECT_EQ(s.shmSeed, c.seed) << c.json;
    EXPECT_EQ(s.connectionTypes[Settings::kSocket], c.socket) << c.json;
    EXPECT_EQ(s.socketRange, c.range) << c.json;
    EXPECT_EQ(s.GetConnnectionType(), c.first) << c.json;
    EXPECT_FALSE(s.connectionTypes[Settings::kInProcess]);
    EXPECT_FALSE(s.connectionTypes[Settings::kWebSocket]);
  }
}

TEST(LoggerNodeSettingsTest, AFileWithoutSocketKeysTurnsTheSocketOff) {
  Settings s;
  // Switched on beforehand, so that the read has something to turn off.
  s.connectionTypes[Settings::kSocket] = true;
  s.connectionTypes[Settings::kInProcess] = true;
  s.onlyLocal = false;
  ASSERT_TRUE(read(R"({"bufferSize": 10})", s));
  EXPECT_FALSE(s.connectionTypes[Settings::kSocket]);
  EXPECT_TRUE(s.connectionTypes[Settings::kInProcess]);  // never touched by a file
  // Reset to true although the file has no such key, unlike bufferSize and flushFrequency, which
  // keep their values when absent.
  EXPECT_TRUE(s.onlyLocal);
  EXPECT_EQ(s.GetConnnectionType(), Settings::kInProcess);
}

TEST(LoggerNodeSettingsTest, LevelBufferAndFlush) {
  // Names match in any letter case. Unknown ones, here "TRACE" and the empty string, give Info
  // without failing the read.
  const std::pair<const char*, LogLevel> levels[] = {
      {"debug", LogLevel::Debug},   {"DEBUG", LogLevel::Debug},   {"Critical", LogLevel::Critical},
      {"error", LogLevel::Error},   {"wArNiNg", LogLevel::Warning}, {"Info", LogLevel::Info},
      {"TRACE", LogLevel::Info},    {"", LogLevel::Info},
  };
  for (const auto& [name, level] : levels) {
    Settings s;
    // Starting from Critical shows that Info was really assigned and is not just the default left
    // in place.
    s.logLevel = LogLevel::Critical;
    ASSERT_TRUE(read((std::string(R"({"logLevel": ")") + name + "\"}").c_str(), s));
    EXPECT_EQ(s.logLevel, level) << name;
  }
  Settings s;
  ASSERT_TRUE(read(R"({"bufferSize": 4096, "flushFrequency": 0.5})", s));
  EXPECT_EQ(s.bufferSize, 4096);
  EXPECT_EQ(s.flushFrequency, 0.5);
  // Reads into the same value again, so the 4096 from the first read can show that it survives.
  // The negative frequency is stored as given.
  ASSERT_TRUE(read(R"({"flushFrequency": -1})", s));
  EXPECT_EQ(s.flushFrequency, -1.0);
  EXPECT_EQ(s.bufferSize, 4096);  // absent keys leave fields as they were
}

TEST(LoggerNodeSettingsTest, EventsMap) {
  Settings s;
  // An entry already present wins over the file: "b.log" keeps its list and the file's providers
  // for it are dropped.
  s.events["b.log"] = {"kept"};
  std::string error;
  // "$schema" is passed over because of its key, as the same value 3 under "b.log" is an error in
  // the next test. An array that begins with an array or null is skipped without an error, so
  // "d.log" gets no entry even though "x" follows.
  ASSERT_TRUE(read(R"({"events": {
      "$schema": 3,
      "a.log": ["rnwv_qz", "rnwv_users"],
      "b.log": ["rnwv_kvx"],
      "c.log": [["nested"]],
      "d.log": [null, "x"]}})",
                   s, &error));
  EXPECT_EQ(error, "");
  const Events expected = {{"a.log", {"rnwv_qz", "rnwv_users"}}, {"b.log", {"kept"}}};
  EXPECT_EQ(s.events, expected);
}

TEST(LoggerNodeSettingsTest, BadEventsMemberFailsNamingItsKey) {
  // Covers values that are no array, an empty array, and arrays beginning with a number, a boolean
  // or an object. A bare null fails here, while an array beginning with null is only skipped.
  const char* bad[] = {R"(3)", R"("rnwv_qz")", R"({"x": ["y"]})", R"(null)", R"([])", R"([1, 2])", R"([true])",
                       R"([{"a": 1}])"};
  for (const char* value : bad) {
    Settings s;
    std::string error;
    // The good "a.log" stands before the bad member, so the test can tell a stop at the bad key
    // from a rollback of the whole map.
    const std::string json =
        std::string(R"({"port": 5, "logLevel": "debug", "events": {"a.log": ["rnwv_qz"], "b.log": )") + value + "}}";
    EXPECT_FALSE(read(json.c_str(), s, &error)) << value;
    EXPECT_EQ(error, "Failed to parse events, error on key \"b.log\"") << value;
    // What was read before the bad member stays.
    EXPECT_EQ(s.events, (Events{{"a.log", {"rnwv_qz"}}})) << value;
    // A failed read is not undone: port and level have already been applied, so a caller that
    // needs the old settings must keep a copy.
    EXPECT_EQ(s.socketRange, "5");
    EXPECT_EQ(s.logLevel, LogLevel::Debug);
  }
  Settings s;
  EXPECT_FALSE(read(R"({"events": {"a.log": []}})", s));  // no error pointer: no crash
}

// Gives each test a directory of its own for real files. The process id and the test name in its
// path keep parallel runs apart.
class LoggerNodeSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qz_lns_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream((dir_ / name).string()) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(LoggerNodeSettingsFileTest, ReadsAFileAndRefusesMissingOrMalformedOnes) {
  Settings s;
  std::string error;
  ASSERT_TRUE(Settings::FromJSON(Write("ok.json", R"({"shmSeed": 77, "events": {"logs/qz.log": ["rnwv_qz"]}})"), s,
                                 &error));
  EXPECT_EQ(s.shmSeed, 77u);
  EXPECT_EQ(s.events, (Events{{"logs/qz.log", {"rnwv_qz"}}}));

  // Three ways to fail: text that breaks off, valid JSON whose root is not an object, and a path
  // with no file behind it.
  for (const std::string& path : {Write("bad.json", "{ \"port\": "), Write("array.json", "[1]"),
                                  (dir_ / "missing.json").string()}) {
    Settings before;
    // Differs from the default of 16000, so a failed read that reset the value would show up as
    // well.
    before.bufferSize = 1;
    Settings t = before;
    // Without this, the message left by the previous path could satisfy the check for the next
    // one.
    error.clear();
    EXPECT_FALSE(Settings::FromJSON(path, t, &error)) << path;
    // The text, then what was really wrong.
    EXPECT_EQ(error.rfind("Could not parse JSON file: ", 0), 0u) << error;
    EXPECT_EQ(t.bufferSize, 1);
    EXPECT_EQ(t.GetConnnectionType(), Settings::kNoConnectionType);
  }
}

TEST(LoggerNodeSettingsProvidersTest, AProviderListedTwiceGoesToTheFirstPathInByteOrder) {
  Settings s;
  // The order written here does not matter, since std::map iterates by key: "B.log", "a.log",
  // "b.log", "empty.log". So rnwv_qz is met first in "a.log" and rnwv_kvx in "B.log", and the
  // later mentions in "b.log" change nothing. A file without providers adds no entry.
  s.events = {{"b.log", {"rnwv_qz", "rnwv_kvx"}},
              {"a.log", {"rnwv_users", "rnwv_qz"}},
              {"B.log", {"rnwv_kvx"}},  // "B" sorts before "a" and "b"
              {"empty.log", {}}};
  const std::map<std::string, std::string> expected = {
      {"rnwv_qz", "a.log"}, {"rnwv_users", "a.log"}, {"rnwv_kvx", "B.log"}};
  EXPECT_EQ(s.ProviderFiles(), expected);
}

}  // namespace
}  // namespace QZ

namespace QZ {
namespace {

TEST(LoggerNodeSettingsConversionTest, EnabledTypesWithTheirSeedAndRanges) {
  Settings s;
  NodeSettings none = s.ToNodeSettings();
  // Running to kConnectionTypeCount covers each type by number, so a type added within that count
  // is checked too.
  for (int t = 0; t < kConnectionTypeCount; ++t) EXPECT_FALSE(none.HasConnectionType(static_cast<ConnectionType>(t)));
  EXPECT_TRUE(none.IsOnlyLocal());

  s.connectionTypes[Settings::kSharedMemory] = true;
  s.connectionTypes[Settings::kSocket] = true;
  s.shmSeed = 4321;
  s.socketRange = "7000-7010";
  s.webSocketRange = "9000";  // WebSocket off: not carried
  NodeSettings n = s.ToNodeSettings();
  EXPECT_FALSE(n.HasConnectionType(ConnectionInProcess));
  EXPECT_TRUE(n.HasConnectionType(ConnectionSharedMemory));
  EXPECT_TRUE(n.HasConnectionType(ConnectionSocket));
  EXPECT_FALSE(n.HasConnectionType(ConnectionWebSocket));
  EXPECT_EQ(n.GetShmSeed(), 4321u);
  EXPECT_EQ(n.GetSocketRange(), "7000-7010");
  // The settings still hold "9000", but a range is carried over only when its transport is on.
  EXPECT_EQ(n.GetWebSocketRange(), "");
  EXPECT_TRUE(n.IsOnlyLocal());

  // Set by position: the first flag is in-process and the last WebSocket, so reordering the types
  // would change what this line enables.
  s.connectionTypes = {true, false, false, true};
  s.onlyLocal = false;
  n = s.ToNodeSettings();
  EXPECT_TRUE(n.HasConnectionType(ConnectionInProcess));
  EXPECT_TRUE(n.HasConnectionType(ConnectionWebSocket));
  // This is the "9000" set earlier, carried now that WebSocket is on. The socket range "7000-7010"
  // is still in the settings too, but is dropped because the socket is off.
  EXPECT_EQ(n.GetWebSocketRange(), "9000");
  EXPECT_EQ(n.GetSocketRange(), "");
  EXPECT_FALSE(n.IsOnlyLocal());
}

}  // namespace
}  // namespace QZ
