/*
 * Loads small JSON settings texts through a temporary file and checks three results together: the
 * values read into the settings object, the text it then gives back as its raw file, and the error
 * lines it publishes. The fixture joins these, with one context that collects errors, one folder
 * for the files and one handle that owns the settings loaded last. Two file layouts run through
 * the tests, flat keys up to version 1 and sections from version 2 on. A few tests skip the file
 * and work on a fresh settings object, to see its defaults and setters alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"

namespace {

using QZ::HypervisorSettingsImpl;

// Error lines gather in errors_ across loads, so a test that counts them after several loads calls
// Clear between them. A test that never clears is checking all its loads at once.
class HypervisorSettingsTest : public ::testing::Test {
 protected:
  HypervisorSettingsTest() : errors_(context_) {}
  // A fresh settings object loaded from content; the handle releases it.
  HypervisorSettingsImpl& Load(const std::string& content, bool expected = true) {
    // The assignment gives up the settings of the previous call, so a reference from an earlier
    // Load must not be used after a new one. Tests that load twice finish their checks on the
    // first object before the second load.
    handle_ = QZ::HypervisorSettings();
    HypervisorSettingsImpl& s = *QZ::getImpl(handle_);
    path_ = folder_.Write("settings.json", content);
    // Load returns a reference, and the fatal ASSERT macros work only in functions returning void,
    // so a wrong result is recorded here and the test goes on.
    EXPECT_EQ(s.LoadFromFile(path_, &context_), expected) << content;
    return s;
  }
  JSON::JIStream Text(const HypervisorSettingsImpl& s) {
    JSON::JIStream text;
    EXPECT_TRUE(text.Parse(s.GetRawFile(), true));
    return text;
  }

  // Members are built in the order of declaration and destroyed in reverse. The context must stay
  // ahead of errors_, which is constructed from it, and it also outlives handle_ that way.
  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  QZ::HypervisorSettings handle_;
  // Kept so that tests can compare the path the settings report, or print in an error line, with
  // the file really written.
  std::string path_;
};

TEST_F(HypervisorSettingsTest, Version2FileIsItsOwnTextUntilASetterChangesIt) {
  const std::string file =
      "{\"hypervisorSettingsVersion\":2, \"network\":{\"socketPort\":4100,\"privateIP\":\"10.0.0.2\","
      "\"webSocketRange\":\"9000-9003\",\"onlyLocalConnection\":false},\"group\":\"g1\","
      "\"deploymentInfos\":{\"vmInstanceID\":\"vm-7\",\"vmInstanceNumber\":3,\"zone\":\"eu\"},"
      "\"gridLimits\":{\"maxNodesByTenant\":4},\"usage\":[\"Render*\"],\"$schema\":\"x\"}";
  HypervisorSettingsImpl& s = Load(file);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(s.GetRawFile().ToString(), file);
  EXPECT_EQ(s.GetFilePath(), path_);
  EXPECT_EQ(s.socketPort, 4100);
  EXPECT_EQ(s.privateIP, "10.0.0.2");
  // Both ends of the range count: 9000 to 9003 is 4 ports.
  EXPECT_EQ(s.webSocketPortCount, 4);
  EXPECT_FALSE(s.onlyLocalConnection);
  EXPECT_EQ(s.group, "g1");
  EXPECT_EQ(s.vmInstanceId, "vm-7");
  EXPECT_EQ(s.vmInstanceNumber, 3);
  EXPECT_EQ(s.maxNodesByTenant, 4);
  // The pattern "Render*" accepts "renderPool", so matching ignores case and the star stands for
  // the rest of the name.
  EXPECT_TRUE(s.HasUsageFor("renderPool"));

  s.SetVmInstanceId("vm-8");
  // Once a setter has run, the text no longer equals the file on disk, so the object stops naming
  // that file. The sections the setter did not touch must survive in the new text, as the
  // socketPort check shows.
  EXPECT_TRUE(s.GetFilePath().empty());
  const JSON::JIStream text = Text(s);
  EXPECT_EQ(text.ReadObject("deploymentInfos").ReadStringView("vmInstanceID").ToString(), "vm-8");
  EXPECT_EQ(text.ReadObject("network").ReadInteger("socketPort"), 4100);
  EXPECT_TRUE(errors_.Lines().empty());
}

TEST_F(HypervisorSettingsTest, OlderFileGetsARebuiltVersion2Text) {
  HypervisorSettingsImpl& s = Load("{\"privateIP\":\"10.1.1.1\",\"socketPort\":4000,\"group\":\"g\","
                                   "\"hypervisorSettingsVersion\":1,\"usage\":[],\"logger\":{}}");
  EXPECT_TRUE(s.IsValid());
  EXPECT_TRUE(s.GetFilePath().empty());
  const std::string text = s.GetRawFile().ToString();
  // The rebuilt text has its own key order, not that of the file, where the version came after
  // group and the two network keys came first. The search also relies on the space the rebuilt
  // text puts after a colon.
  EXPECT_LT(text.find("\"group\""), text.find("\"hypervisorSettingsVersion\": 2"));
  EXPECT_LT(text.find("\"hypervisorSettingsVersion\": 2"), text.find("\"network\""));
  const JSON::JIStream parsed = Text(s);
  // The three are group, hypervisorSettingsVersion and network. The flat privateIP and socketPort
  // now sit inside network, and the empty usage and logger sections leave no trace.
  EXPECT_EQ(parsed.GetPropertiesCount(), 3u);  // no usage, no logger
  EXPECT_EQ(parsed.ReadObject("network").ReadStringView("privateIP").ToString(), "10.1.1.1");
  EXPECT_EQ(parsed.ReadObject("network").ReadInteger("socketPort"), 4000);

  // Version 3 reads as version 2 but is rebuilt as a version-2 text.
  HypervisorSettingsImpl& v3 = Load("{\"hypervisorSettingsVersion\":3,\"network\":{\"socketPort\":1}}");
  EXPECT_EQ(Text(v3).ReadInteger("hypervisorSettingsVersion"), 2);
  EXPECT_EQ(v3.socketPort, 1);
}

TEST_F(HypervisorSettingsTest, RefusedSettingsPublishOneLineAndInvalidate) {
  struct Case {
    std::string file;
    std::vector<std::string> details;
  };
  // A file without a version is read in the older layout. A top-level key that belongs to the
  // other layout is "Invalid key for this version", while a wrong type gives "Incorrect key type"
  // for socketPort or network but "Unknown key" for group, usage and keys inside a section. The
  // probe entry has an empty name and no library but does have a function, hence two lines.
  const std::vector<Case> cases = {
      {"{\"socketPort\":\"4000\"}", {"Incorrect key type: socketPort"}},
      {"{\"hypervisorSettingsVersion\":2,\"socketPort\":4000}", {"Invalid key for this version: socketPort"}},
      {"{\"hypervisorSettingsVersion\":1,\"network\":{}}", {"Invalid key for this version: network"}},
      {"{\"hypervisorSettingsVersion\":2,\"network\":7}", {"Incorrect key type: network"}},
      {"{\"group\":12}", {"Unknown key: group"}},
      {"{\"usage\":[1,2]}", {"Unknown key: usage"}},
      {"{\"whatever\":null}", {"Unknown key: whatever"}},
      {"{\"hypervisorSettingsVersion\":2,\"network\":{\"socketPort\":\"1\"}}", {"Unknown key: socketPort"}},
      {"{\"hypervisorSettingsVersion\":2,\"deploymentInfos\":{\"flag\":true}}", {"Unknown key: flag"}},
      {"{\"hypervisorSettingsVersion\":2,\"gridLimits\":{\"max\":1}}", {"Unknown key: max"}},
      {"{\"hypervisorSettingsVersion\":2,\"processServices\":{\"RWScaler\":\"a\",\"x\":\"b\"}}", {"Unknown key: x"}},
      {"{\"hypervisorSettingsVersion\":2,\"simulation\":{\"simulMode\":true}}", {"Unknown key: simulMode"}},
      {"{\"hypervisorSettingsVersion\":2,\"probes\":[{\"name\":\"\",\"function\":\"f\"}]}",
       {"The key name must be set and not empty", "The key library must be set and not empty"}},
      {"{\"authentication\":{\"nope\":1}}", {"Unknown key: nope"}},
      {"{\"authentication\":{\"timeoutInSeconds\":5}}", {}},  // no URL: its check's reason
      {"not json", {"Parse error"}},
  };
  for (const Case& c : cases) {
    errors_.Clear();
    HypervisorSettingsImpl& s = Load(c.file, false);
    EXPECT_FALSE(s.IsValid()) << c.file;
    const std::vector<std::string> lines = errors_.Lines();
    // Here the reason comes from the authentication check, so only the number of lines is
    // compared, not their wording.
    if (c.details.empty()) {
      EXPECT_EQ(lines.size(), 1u) << c.file;
      continue;
    }
    // This must be fatal: the loop below uses the index of a line to read details, and with more
    // lines than details it would read past the end.
    ASSERT_EQ(lines.size(), c.details.size()) << c.file;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(lines[i].rfind("Invalid HypervisorSettings (hypervisorSettingsVersion=", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(". " + c.details[i]), std::string::npos) << lines[i];
    }
  }
}

TEST_F(HypervisorSettingsTest, ErrorLinesShowTheVersionAndPathOfTheMoment) {
  Load("{\"hypervisorSettingsVersion\":2,\"probes\":[{},{}]}", false);
  const std::vector<std::string> lines = errors_.Lines();
  // Each of the two empty probes lacks three keys, which makes 2 x 3 = 6 lines.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Invalid HypervisorSettings (hypervisorSettingsVersion=2): " + path_ +
                          ". The key name must be set and not empty");
  // The version is read when a line is written, not once per load. The first error has already
  // invalidated the settings, so the second line shows -1 where the first showed 2, while the path
  // is still there.
  EXPECT_EQ(lines[1].rfind("Invalid HypervisorSettings (hypervisorSettingsVersion=-1): " + path_ + ". ", 0), 0u);

  errors_.Clear();
  // An older file: the first recorded key emptied the path.
  Load("{\"group\":\"g\",\"socketPort\":\"x\"}", false);
  ASSERT_EQ(errors_.Lines().size(), 1u);
  // Version 0 stands for the missing version key. The path between the colon and the full stop is
  // empty because group was recorded before socketPort was refused.
  EXPECT_EQ(errors_.Lines()[0],
            "Invalid HypervisorSettings (hypervisorSettingsVersion=0): . Incorrect key type: socketPort (socketPort "
            "must be a number, found a string)");

  errors_.Clear();
  QZ::HypervisorSettings quiet;
  // With a null context there is nowhere to publish, so the failure shows only in the return value
  // and in IsValid.
  EXPECT_FALSE(QZ::getImpl(quiet)->LoadFromFile(folder_.Path() + "/absent.json", nullptr));
  EXPECT_FALSE(QZ::getImpl(quiet)->IsValid());
  EXPECT_TRUE(errors_.Lines().empty());
}

TEST_F(HypervisorSettingsTest, NegativeVersionReadsVersion1KeysButStaysInvalid) {
  // Loading succeeds and the port is read, yet IsValid is false: the result of LoadFromFile alone
  // does not tell whether the settings can be used.
  HypervisorSettingsImpl& s = Load("{\"hypervisorSettingsVersion\":-3,\"socketPort\":5}", true);
  EXPECT_EQ(s.socketPort, 5);
  EXPECT_FALSE(s.IsValid());
  Load("{\"hypervisorSettingsVersion\":-3,\"network\":{}}", false);
  EXPECT_TRUE(errors_.Lines().empty());  // no key classification for a negative version
}

TEST_F(HypervisorSettingsTest, NumbersAreHeldToTheLimitsOfTheirType) {
  HypervisorSettingsImpl& s = Load(
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"socketPort\":65535,\"webSocketPort\":0},"
      "\"gridLimits\":{\"maxNodesByTenant\":2.9}}");
  EXPECT_EQ(s.socketPort, 65535);
  EXPECT_EQ(s.webSocketPort, 0);
  // A limit drops its fraction, 2.9 becoming 2, whereas a port with a fraction is refused.
  EXPECT_EQ(s.maxNodesByTenant, 2);
}

// A port outside 0-65535 (the unset marker -1 included) would become a
// silent choice of the listener: it is refused, in either file layout.
TEST_F(HypervisorSettingsTest, PortsOutsideTheirRangeAreRefused) {
  // The values cover numbers far beyond an int in both directions, the unset marker, a fraction
  // within the range, and 65536, one past the highest port. The last uses the flat key of version
  // 1.
  for (const char* text : {"{\"hypervisorSettingsVersion\":2,\"network\":{\"socketPort\":1e20}}",
                           "{\"hypervisorSettingsVersion\":2,\"network\":{\"webSocketPort\":-1e300}}",
                           "{\"hypervisorSettingsVersion\":2,\"network\":{\"socketPort\":-1}}",
                           "{\"hypervisorSettingsVersion\":2,\"network\":{\"socketPort\":80.5}}",
                           "{\"hypervisorSettingsVersion\":1,\"socketPort\":65536}"}) {
    errors_.Clear();
    HypervisorSettingsImpl& s = Load(text, false);
    EXPECT_FALSE(s.IsValid()) << text;
    ASSERT_EQ(errors_.Lines().size(), 1u) << text;
    EXPECT_NE(errors_.Lines()[0].find("must be a port from 0 to 65535 (0: a port the system picks), found "),
              std::string::npos)
        << errors_.Lines()[0];
  }
}

// The bounds on what peers may make the hypervisor hold: defaults, values
// read, 0 (no bound) accepted and a negative value refused.
TEST_F(HypervisorSettingsTest, PeerBoundsHaveDefaultsAndRefuseNegatives) {
  HypervisorSettingsImpl& d = Load("{\"hypervisorSettingsVersion\":2}");
  EXPECT_EQ(d.firstMessageTimeoutInSeconds, 10.0);
  EXPECT_EQ(d.maxConnectionsPerAddress, 256);
  // 64 shifted left by 20 bits is 67108864 bytes, that is 64 MiB.
  EXPECT_EQ(d.maxQueuedOutputBytes, std::uint64_t(64) << 20);
  HypervisorSettingsImpl& s = Load(
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"firstMessageTimeoutInSeconds\":2.5,"
      "\"maxConnectionsPerAddress\":0,\"maxQueuedOutputBytes\":1048576}}");
  EXPECT_EQ(s.firstMessageTimeoutInSeconds, 2.5);
  EXPECT_EQ(s.maxConnectionsPerAddress, 0);
  EXPECT_EQ(s.maxQueuedOutputBytes, 1048576u);
  for (const char* key : {"firstMessageTimeoutInSeconds", "maxConnectionsPerAddress", "maxQueuedOutputBytes"}) {
    errors_.Clear();
    const std::string text = std::string("{\"hypervisorSettingsVersion\":2,\"network\":{\"") + key + "\":-1}}";
    EXPECT_FALSE(Load(text, false).IsValid()) << key;
    ASSERT_EQ(errors_.Lines().size(), 1u) << key;
    EXPECT_NE(errors_.Lines()[0].find(std::string("The key ") + key + " must be a number from 0 to "),
              std::string::npos)
        << errors_.Lines()[0];
  }
}

TEST_F(HypervisorSettingsTest, OnlyLocalAndListenInformation) {
  HypervisorSettingsImpl& s = Load(
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"publicAddress\":\"pub\","
      "\"socketRange\":\"5000-5001\",\"certificate\":\"c.pem\",\"privateKey\":\"k.pem\"}}");
  EXPECT_EQ(s.publicAddress, "pub");  // walked after onlyLocalConnection
  // The file gives no privateIP; onlyLocalConnection sets the loopback address by itself.
  EXPECT_EQ(s.privateIP, "127.0.0.1");
  struct Case {
    QZ::ConnectionType type;
    bool onlyLocal, range, tls;
  };
  // Only the socket has a range, since the file sets socketRange and no webSocketRange. The
  // certificate and key go to the web socket at once, but to the socket only after
  // SetSSLForSocket, called below.
  for (const Case& c : {Case{QZ::ConnectionInProcess, false, false, false},
                        Case{QZ::ConnectionSharedMemory, false, false, false},
                        Case{QZ::ConnectionSocket, true, true, false}, Case{QZ::ConnectionWebSocket, true, false, true}}) {
    JSON::JOStream out;
    s.FillListenInfo(c.type, out);
    const JSON::JIStream in(out);
    EXPECT_EQ(in.ReadBoolean("onlyLocal"), c.onlyLocal) << c.type;
    EXPECT_EQ(in.Exist("range"), c.range) << c.type;
    EXPECT_EQ(in.Exist("certificate") && in.Exist("privateKey"), c.tls) << c.type;
  }
  s.SetSSLForSocket();
  JSON::JOStream socket;
  s.FillListenInfo(QZ::ConnectionSocket, socket);
  EXPECT_EQ(JSON::JIStream(socket).ReadStringView("certificate").ToString(), "c.pem");

  HypervisorSettingsImpl& off = Load("{\"hypervisorSettingsVersion\":1,\"onlyLocalhost\":false}");
  EXPECT_FALSE(off.onlyLocalConnection);
  // The false value is applied but not recorded, so the rebuilt text gets no network section for
  // it.
  EXPECT_FALSE(Text(off).Exist("network"));
}

TEST_F(HypervisorSettingsTest, ReverseProxyTableAndPortCounts) {
  HypervisorSettingsImpl& s = Load(
      "{\"hypervisorSettingsVersion\":1,\"reverseProxyURIs\":{\"/a\":8001,\"/b\":8000,\"/c\":8003,\"/d\":\"x\"}}");
  // The ports are sorted and neighbours joined: 8001, 8000 and 8003 become "8000-8001,8003", which
  // is 2 + 1 = 3 ports. The entry "/d" has no numeric port and is left out without failing the
  // load.
  EXPECT_EQ(s.webSocketRange, "8000-8001,8003");
  EXPECT_EQ(s.webSocketPortCount, 3);
  // A range derived from the proxy table is not written into the text as if the file had set it.
  EXPECT_FALSE(Text(s).Exist("network"));
  std::string uri = "none";
  s.GetReverseProxyURI(8003, uri);
  EXPECT_EQ(uri, "/c");
  s.GetReverseProxyURI(9999, uri);
  // An unknown port leaves the caller's string as it was, here still the answer for 8003.
  EXPECT_EQ(uri, "/c");

  s.SetWebSocketRange("7000-7003");
  s.UsePort(7000);
  s.UsePort(7001);
  // Taking a port twice counts once: 7000 and 7001 out of 4 ports give 0.5, and freeing 7000
  // leaves 1 / 4 = 0.25.
  s.UsePort(7001);
  EXPECT_DOUBLE_EQ(s.GetNodesLoad(), 0.5);
  s.FreePort(7000);
  EXPECT_DOUBLE_EQ(s.GetNodesLoad(), 0.25);
  s.SetWebSocketRange("7000");
  EXPECT_EQ(s.webSocketPortCount, 1);
  // Counting a range takes no port and never pauses, however wide it is.
  s.SetWebSocketRange("");
  EXPECT_EQ(s.webSocketPortCount, 10);
  s.SetWebSocketRange("1-2000000000");
  EXPECT_EQ(s.webSocketPortCount, 2000000000);
  QZ::HypervisorSettings fresh;
  EXPECT_EQ(QZ::getImpl(fresh)->GetNodesLoad(), 0.0);
}

TEST_F(HypervisorSettingsTest, LoggerSection) {
  HypervisorSettingsImpl& s = Load("{\"logger\":{\"level\":\"debug\",\"directory\":\"/var/log/qz\",\"other\":1}}");
  ASSERT_TRUE(s.IsLoggerEnabled());
  const QZ::LoggerNodeSettings& logger = s.GetLoggerSettings();
  // Level names are case-sensitive: "debug" is not recognised and falls back to Info, while
  // "DEBUG" at the end of the test is. The unknown key "other" is ignored here, unlike in other
  // sections.
  EXPECT_EQ(logger.logLevel, QZ::LogLevel::Info);
  EXPECT_TRUE(logger.connectionTypes[QZ::LoggerNodeSettings::kSharedMemory]);
  EXPECT_FALSE(logger.connectionTypes[QZ::LoggerNodeSettings::kSocket]);
  ASSERT_EQ(logger.events.size(), 1u);
  const std::string& file = logger.events.begin()->first;
  EXPECT_EQ(file.rfind("/var/log/qz/QZHypervisor_", 0), 0u) << file;
  EXPECT_EQ(logger.events.begin()->second.size(), 6u);
  // This load replaces the object that logger and file refer to, so it has to come after their
  // last use.
  EXPECT_EQ(Load("{\"logger\":{\"level\":\"DEBUG\"}}").GetLoggerSettings().logLevel, QZ::LogLevel::Debug);
}

TEST_F(HypervisorSettingsTest, AuthenticationSectionIsRecordedWithoutItsSecret) {
  HypervisorSettingsImpl& s =
      Load("{\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\",\"timeoutInSeconds\":12}}");
  EXPECT_TRUE(s.IsValid());
  double timeout = 0;
  EXPECT_TRUE(s.Authentication(&timeout));
  EXPECT_EQ(timeout, 12.0);
  EXPECT_EQ(s.GetTollbayURL(), "https://cas.example/cas");
  EXPECT_EQ(Text(s).ReadObject("authentication").ReadStringView("tollbayURL").ToString(), "https://cas.example/cas");
  HypervisorSettingsImpl& none = Load("{}");
  EXPECT_FALSE(none.Authentication(nullptr));
  // Without an authentication section the port and the time-out both read -1, and Authentication
  // accepts a null pointer when the time-out is not wanted.
  EXPECT_EQ(none.GetAuthenticationNodePort(), -1);
  EXPECT_EQ(none.GetAuthTimeoutInSeconds(), -1.0);
}

TEST_F(HypervisorSettingsTest, TestLauncherVariable) {
  {
    // The variable has to be set before the settings object is made, because its values are
    // checked with no load in between. "123x" is not a whole number, so the pid stays 0, yet the
    // variable's presence alone turns InQtr on and shortens the back-off base from 5.0 to 0.5.
    QZTest::ScopedEnv env("ZXQTR_PID", "123x");
    QZ::HypervisorSettings s;
    EXPECT_EQ(QZ::getImpl(s)->testLauncherPid, 0);
    EXPECT_TRUE(QZ::getImpl(s)->InQtr());
    EXPECT_EQ(QZ::getImpl(s)->backOffBase, 0.5);
    EXPECT_EQ(QZ::getImpl(s)->maxRepairCount, 6);
  }
  QZ::HypervisorSettings plain;
  EXPECT_FALSE(QZ::getImpl(plain)->InQtr());
  EXPECT_EQ(QZ::getImpl(plain)->backOffBase, 5.0);
  QZ::getImpl(plain)->SetMaxDelayedTimeInSeconds(0.5);
  // The argument 0.5 is not taken as it is: the resulting loop delay is 25.0.
  EXPECT_EQ(QZ::getImpl(plain)->maxLoopDelay, 25.0);
}

TEST_F(HypervisorSettingsTest, SettersRecordUnderTheirVersion2Place) {
  QZ::HypervisorSettings handle;
  HypervisorSettingsImpl& s = *QZ::getImpl(handle);
  s.SetGroup("g");
  s.SetMaxNodesByTenantByUser(2);
  s.SetReverseProxyMapper("map %QZ_TEST_UNSET_VARIABLE% x");
  s.SetMaxQueueSize(10);
  const JSON::JIStream text = Text(s);
  EXPECT_EQ(text.ReadStringView("group").ToString(), "g");
  EXPECT_EQ(text.ReadObject("gridLimits").ReadInteger("maxNodesByTenantByUser"), 2);
  // The text keeps the variable reference as written, and only the getter replaces it. An unset
  // variable becomes nothing, which leaves the two spaces around it side by side.
  EXPECT_EQ(text.ReadObject("network").ReadStringView("reverseProxyMapper").ToString(),
            "map %QZ_TEST_UNSET_VARIABLE% x");
  EXPECT_EQ(s.GetReverseProxyMapper(), "map  x");
  EXPECT_EQ(s.maxQueueSize, 10);
  EXPECT_EQ(text.GetPropertiesCount(), 4u);
}

}  // namespace
