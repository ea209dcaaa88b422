/*
 * Fixes how the log provider and level follow from QZLOG, QZLOG_HOME, QZLOG_URL and QZLOG_LEVEL,
 * and when a program may still change the provider. The pure rules are checked in this process
 * with tables of inputs. The environment is read once per process, so those cases run as DISABLED_
 * tests in children, which runFreshTest starts with prepared variables. The expected results
 * travel to the child as variables too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/logging/QZLogProvider.h"
#include "foundation/tests/QZChildProcess.h"

using namespace QZ;
using QZ::testing::runFreshTest;

TEST(LogProvider, DeductionRule) {
  // A known word in QZLOG decides alone; anything else falls back to home, then url, then Off. So
  // "OTHER" with a url gives Url, while " URL" and "url" match no word and, with both fallbacks
  // empty, give Off.
  struct Case {
    const char* qzlog;
    const char* home;
    const char* url;
    LogProvider expected;
  } cases[] = {
      {"URL", "", "", LogProvider::Url},
      {"COUT", "", "x", LogProvider::Off},         // a word wins over the fallbacks
      {"DISABLED", "/h", "x", LogProvider::Off},
      {"LTTNG", "", "", LogProvider::Lttng},
      {"EMBEDDED", "", "", LogProvider::Embedded},
      {"HYPERVISOR", "", "", LogProvider::Hypervisor},
      {"", "/h", "x", LogProvider::Embedded},      // home before url
      {"", "", "x", LogProvider::Url},
      {"", "", "", LogProvider::Off},
      {" URL", "", "", LogProvider::Off},          // blanks are not removed
      {"OTHER", "", "x", LogProvider::Url},
      {"url", "", "", LogProvider::Off},           // the caller upper-cases
  };
  for (const Case& c : cases)
    EXPECT_EQ(deduceLogProvider(c.qzlog, c.home, c.url), c.expected) << '"' << c.qzlog << '"';
}

TEST(LogProvider, ParseLogLevel) {
  // Names must match exactly and in upper case. Whatever isn't recognised, including the empty
  // text and "DEBUG " with its trailing blank, becomes Info instead of an error.
  struct Case {
    const char* name;
    LogLevel expected;
  } cases[] = {{"CRITICAL", LogLevel::Critical}, {"ERROR", LogLevel::Error}, {"WARNING", LogLevel::Warning},
               {"DEBUG", LogLevel::Debug},       {"INFO", LogLevel::Info},   {"", LogLevel::Info},
               {"debug", LogLevel::Info},        {"WARN", LogLevel::Info},   {"DEBUG ", LogLevel::Info}};
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.name), c.expected) << c.name;
}

// Run in a fresh process by the tests below; EXPECT_PROVIDER, EXPECT_LEVEL and
// EXPECT_DEFAULT say what the environment must give.
TEST(LogProvider, DISABLED_FreshFromEnvironment) {
  // The three EXPECT_ variables have to be set, as a null pointer must not reach atoi or
  // std::string. That is why this test is started through its parent.
  EXPECT_EQ(GetLogProviderValue(), std::atoi(std::getenv("EXPECT_PROVIDER")));
  EXPECT_EQ(static_cast<int>(GetLogLevel()), std::atoi(std::getenv("EXPECT_LEVEL")));
  EXPECT_EQ(IsDefaultLogProvider(), std::string(std::getenv("EXPECT_DEFAULT")) == "1");
  const char* url = std::getenv("QZLOG_URL");
  // An unset variable reads as an empty text, not as an error.
  EXPECT_EQ(GetLogUrl(), url ? url : "");
  const char* home = std::getenv("QZLOG_HOME");
  EXPECT_EQ(GetLogHome().string(), home ? home : "");
  // Read once: later changes of the environment are not seen.
  ::setenv("QZLOG", "URL", 1);
  ::setenv("QZLOG_LEVEL", "DEBUG", 1);
  // Expects the same values as before the change. In the case where home gives provider 4, reading
  // QZLOG again would now give 3.
  EXPECT_EQ(GetLogProviderValue(), std::atoi(std::getenv("EXPECT_PROVIDER")));
  EXPECT_EQ(static_cast<int>(GetLogLevel()), std::atoi(std::getenv("EXPECT_LEVEL")));
}

TEST(LogProvider, ChosenFromTheEnvironmentOnce) {
  using Env = std::vector<std::pair<std::string, const char*>>;
  // Numbers are kept as text because they are passed on as environment variables. In the first
  // case both home and url are set and home wins, giving 4. In the second, "cout" is upper-cased
  // first and beats the url, giving 0. The level "warning" gives 4, while "WARN" is no known name
  // and gives 6.
  struct Case {
    Env env;
    const char* provider;
    const char* level;
    const char* isDefault;
  } cases[] = {
      {{{"QZLOG", nullptr}, {"QZLOG_HOME", "/tmp/logs"}, {"QZLOG_URL", "ws://h:1"}}, "4", "6", "0"},
      {{{"QZLOG", "cout"}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", "ws://h:1"}}, "0", "6", "0"},
      {{{"QZLOG", "LttNg"}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", nullptr}}, "2", "6", "0"},
      {{{"QZLOG", "uRl"}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", nullptr}, {"QZLOG_LEVEL", "warning"}}, "3", "4", "0"},
      {{{"QZLOG", "HYPERVISOR"}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", nullptr}, {"QZLOG_LEVEL", "WARN"}}, "5", "6", "0"},
      {{{"QZLOG", nullptr}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", nullptr}, {"QZLOG_LEVEL", "critical"}}, "0", "2", "0"},
  };
  for (Case& c : cases) {
    Env env = c.env;
    // A case that doesn't mention the level must remove it explicitly; otherwise a value inherited
    // from the calling shell could replace the expected 6.
    if (std::none_of(env.begin(), env.end(), [](auto& e) { return e.first == "QZLOG_LEVEL"; }))
      env.push_back({"QZLOG_LEVEL", nullptr});
    env.push_back({"EXPECT_PROVIDER", c.provider});
    env.push_back({"EXPECT_LEVEL", c.level});
    env.push_back({"EXPECT_DEFAULT", c.isDefault});
    EXPECT_EQ(runFreshTest("LogProvider.DISABLED_FreshFromEnvironment", env), 0) << "provider " << c.provider;
  }
}

TEST(LogProvider, DISABLED_FreshSwitching) {
  // Provider 2 set by the program, not asked for by QZLOG: the default.
  SetLogProvider(LogProvider::Lttng);
  EXPECT_TRUE(IsDefaultLogProvider());
  // The result tells whether the switch took place. With false it is refused, even though the
  // provider is the default one.
  EXPECT_FALSE(UseHypervisorLogProvider(false));
  EXPECT_TRUE(UseHypervisorLogProvider(true));
  EXPECT_EQ(GetLogProvider(), LogProvider::HypervisorNode);
  // After the switch the provider is no longer the default, so being the default depends on the
  // current value as well as on QZLOG.
  EXPECT_FALSE(IsDefaultLogProvider());
  // The provider can also be given as a number, with 0 meaning Off.
  SetLogProvider(0);
  EXPECT_EQ(GetLogProvider(), LogProvider::Off);
}

TEST(LogProvider, DISABLED_FreshExplicitLttngIsNotDefault) {
  SetLogProvider(LogProvider::Lttng);
  // The same provider value as in the previous test, but here QZLOG asked for it, so the switch is
  // refused even with true.
  EXPECT_FALSE(IsDefaultLogProvider());
  EXPECT_FALSE(UseHypervisorLogProvider(true));
  EXPECT_EQ(GetLogProvider(), LogProvider::Lttng);
}

TEST(LogProvider, HypervisorStartSwitchesOnlyTheDefaultProvider) {
  // Both children set the same provider in code; what differs is QZLOG, which each process reads
  // for itself.
  EXPECT_EQ(runFreshTest("LogProvider.DISABLED_FreshSwitching", {{"QZLOG", nullptr}}), 0);
  EXPECT_EQ(runFreshTest("LogProvider.DISABLED_FreshExplicitLttngIsNotDefault", {{"QZLOG", "lttng"}}), 0);
}
