/*
 * Follows events from the emitters of LoggerLib and Log, through a LogContextEventsImpl table
 * installed as the default context, into the shared library the table is bound to. A test binds a
 * library by name, opens the same library as EventsLibrary and reads back the counts and last
 * arguments kept inside it. Where last arguments are compared, recording has to be on before the
 * events are raised. Binding to a full library, a one-entry library and a missing one shows how
 * slots get filled. The provider-driven load runs in a child process, because the environment has
 * to be in place before the first event.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging/QZLogContext.h"
#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLogContextEventsImpl.h"
#include "foundation/logging/QZLoggerLib.h"
#include "foundation/tests/QZChildProcess.h"
#include "foundation/tests/QZEmitterCalls.h"
#include "foundation/tests/QZEventsLibrary.h"

using namespace QZ;
using QZ::testing::EventsLibrary;

namespace {

// Runs during static initialisation, before gtest starts a test, since the bindings below name
// their library without a directory.
struct PathSetup {
  PathSetup() { QZ::testing::putBuildLibsOnPath(); }
} pathSetup;

// Installs a binding to `name` as the default context; removes it at the end.
struct BoundLibrary {
  // Not owned: the default context owns the table, so this pointer is valid only until that
  // context is replaced.
  LogContextEventsImpl* table;
  explicit BoundLibrary(const char* name) {
    auto impl = std::make_unique<LogContextEventsImpl>(name);
    // Taken before the move below, which leaves `impl` empty.
    table = impl.get();
    LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::move(impl)));
  }
  ~BoundLibrary() { LogContext::SetDefaultLogContext(nullptr); }
};

}  // namespace

TEST(LogContextEventsImpl, EveryEventReachesItsEntryPointWithItsArguments) {
  BoundLibrary bound("QZEvents");
  ASSERT_NE(bound.table->GetLibrary(), nullptr);
  EXPECT_EQ(bound.table->FilledSlotCount(), kEventCount);
  EventsLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  lib.Record(true);
  // Clears the counts after recording is on, so that the check for exactly 1 per event sees this
  // pass alone.
  lib.Reset();
  const auto expected = QZ::testing::callEveryEmitter();
  for (std::size_t i = 0; i < kEventCount; ++i) {
    EXPECT_EQ(lib.Count(static_cast<int>(i)), 1) << kEventCatalogue[i].entryPoint;
    for (std::size_t f = 0; f < expected[i].size(); ++f)
      EXPECT_EQ(lib.Last(static_cast<int>(i), static_cast<int>(f)), expected[i][f]) << kEventCatalogue[i].entryPoint;
    EXPECT_EQ(lib.Last(static_cast<int>(i), static_cast<int>(expected[i].size())), "<none>");
  }
  lib.Record(false);
}

TEST(LogContextEventsImpl, TextsCannotBreakALogLine) {
  BoundLibrary bound("QZEvents");
  EventsLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  lib.Record(true);
  // Control characters and the Unicode line breaks U+0085, U+2028 and U+2029 turn into visible
  // escapes: "a\r\nb\tc" grows from 6 to 9 characters, each control character becoming a backslash
  // and a letter. Backslashes and quotes stay as they are, so the output can't be turned back into
  // the input without doubt.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 passes unchanged
      {"a\nforged line", "a\\nforged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x7f", "\\u001b[31mred\\u007f"},
      {"nel\xC2\x85sep\xE2\x80\xA8par\xE2\x80\xA9", "nel\\u0085sep\\u2028par\\u2029"},
      {"\x01\x08\x0c", "\\u0001\\b\\f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"cut\xC2", "cut\xC2"},  // a truncated sequence is left alone
  };
  for (const Case& c : cases) {
    LoggerLib::qzNodeCreation(c.in.c_str(), 1, c.in.c_str());
    // Event 25 takes text, number, text. The same input goes in at 0 and 2 to show that both text
    // positions are escaped.
    EXPECT_EQ(lib.Last(25, 0), c.out);
    EXPECT_EQ(lib.Last(25, 2), c.out);
    // The quick test has to agree with the escaping itself: true exactly for inputs that change,
    // so false for the truncated "cut\xC2".
    EXPECT_EQ(needsLineEscape(c.in), c.in != c.out);
  }
  // The byte range of user_exit_v1 is escaped on its length, NULs included.
  const char jobs[] = {'j', '1', '\0', 'j', '\n'};
  // The array has no terminator, so sizeof gives 5 and the final '\n' is part of the range.
  // Reading it as a C string would stop after "j1".
  LoggerLib::kvxQueuingUserExit(jobs, sizeof jobs, 2, "r\n");
  EXPECT_EQ(lib.Last(69, 0), "j1\\u0000j\\n");
  EXPECT_EQ(lib.Last(69, 1), "2");
  EXPECT_EQ(lib.Last(69, 2), "r\\n");
  // A null text must arrive as a readable word instead of being dereferenced.
  LoggerLib::qzError(nullptr);
  EXPECT_EQ(lib.Last(23, 0), "(null)");
  lib.Record(false);
}

TEST(LogContextEventsImpl, ALibraryWithOneEntryPointCarriesThatEventAlone) {
  BoundLibrary bound("QZEventsErrorOnly");
  ASSERT_NE(bound.table->GetLibrary(), nullptr);
  EXPECT_EQ(bound.table->FilledSlotCount(), 1u);
  EXPECT_TRUE(bound.table->Slot<23>());
  // Has to name the library the table is bound to, as the counts live in that library.
  EventsLibrary lib("QZEventsErrorOnly");
  ASSERT_TRUE(lib.Loaded());
  lib.Record(true);
  QZ::testing::callEveryEmitter();  // all but qzError are dropped quietly
  EXPECT_EQ(lib.Count(23), 1);
  EXPECT_EQ(lib.Last(23, 0), "a0");
  lib.Record(false);
}

TEST(LogContextEventsImpl, MissingLibraryLeavesEverySlotEmpty) {
  BoundLibrary bound("QZEventsNotInstalled");
  EXPECT_EQ(bound.table->GetLibrary(), nullptr);
  EXPECT_EQ(bound.table->FilledSlotCount(), 0u);
  // Nothing is compared afterwards: the check is that calling emitters with empty slots returns
  // normally.
  QZ::testing::callEveryEmitter();
}

TEST(LogContextEventsImpl, ReplacingTheDefaultContextClosesTheLibrary) {
  std::string file;
  {
    BoundLibrary bound("QZEventsErrorOnly");
    LoggerLib::qzError("x");
    // Kept outside the block, because the same path is asked about again once the binding is gone.
    file = std::string(QZ_BINARY_DIR) + "/lib/libQZEventsErrorOnly.so";
    EXPECT_TRUE(EventsLibrary::IsLoaded(file));
  }
  EXPECT_FALSE(EventsLibrary::IsLoaded(file));
  // With the library unloaded, a slot still pointing into it would jump into unmapped memory.
  LoggerLib::qzError("dropped");
}

TEST(LogContextEventsImpl, EventsFromManyThreadsAllArrive) {
  BoundLibrary bound("QZEvents");
  EventsLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  std::vector<std::thread> threads;
  std::vector<unsigned long long> counts(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) LoggerLib::usrInfo_v2("p", "e", "m", "");
      // Read on the emitting thread, because the count is kept per thread. Each thread writes its
      // own element of `counts`, so no lock is needed; 1000 in each of the four means no event was
      // lost.
      counts[t] = lib.ThreadCount(91);
    });
  for (auto& t : threads) t.join();
  for (unsigned long long c : counts) EXPECT_EQ(c, 1000u);
}

// Provider 2 in a fresh process: the default context binds QZEvents found
// along PATH, and with QZEVENTS_FILE the library writes one line per event.
TEST(LogContextEventsImpl, DISABLED_FreshProviderLoadsTheLibrary) {
  // The first event creates the default context from the environment given by the parent test. Its
  // text holds a line break followed by what looks like a complete event line.
  LoggerLib::qzError("one\nrnwv_qz:error_qz message = \"forged\"");
  LoggerLib::qzStoreCreation("two");
  EventsLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  EXPECT_EQ(lib.ThreadCount(23), 1u);
  EXPECT_EQ(getImpl(LogContext::GetDefaultLogContext())->FilledSlotCount(), kEventCount);
}

TEST(LogContextEventsImpl, ProviderTwoLoadsTheLibraryAlongPath) {
  char tmpl[] = "/tmp/qzevents-XXXXXX";
  // mkstemp replaces the X characters in `tmpl` with the name it created. The descriptor is closed
  // because the child gets the file by name.
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The build directory comes first, so its library is found ahead of one elsewhere on PATH. An
  // unset PATH counts as empty.
  const std::string path = std::string(QZ_BINARY_DIR) + "/lib:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  EXPECT_EQ(QZ::testing::runFreshTest("LogContextEventsImpl.DISABLED_FreshProviderLoadsTheLibrary",
                                      {{"QZLOG", "LTTNG"},
                                       {"PATH", path.c_str()},
                                       {"QZEVENTS_RECORD", "1"},
                                       {"QZEVENTS_FILE", tmpl}}),
            0);
  std::ifstream in(tmpl);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(tmpl);
  // Two events give two lines. An unescaped break in the first text would make three.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "rnwv_qz:error_qz message = \"one\\nrnwv_qz:error_qz message = \"forged\"\", version = 1");
  EXPECT_EQ(lines[1], "rnwv_qz:store_creation message = \"two\", version = 1");
}

TEST(LogContextEventsImpl, TypedCallsReachTheLibraryCleaned) {
  BoundLibrary bound("QZEvents");
  EventsLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  lib.Record(true);
  // Typed Log calls raise nothing while the provider is off, so one has to be chosen besides
  // binding the table.
  SetLogProvider(LogProvider::EventLibrary);
  // The free text loses its line breaks; the uid, a peer's text, is escaped.
  Log::NodeCreation("node\r\nstarted", 3, "uid\nrnwv_qz:error_qz forged");
  // Cleaning drops the '\r' and turns the '\n' into one blank, before the library sees the text.
  EXPECT_EQ(lib.Last(25, 0), "node started");
  EXPECT_EQ(lib.Last(25, 1), "3");
  EXPECT_EQ(lib.Last(25, 2), "uid\\nrnwv_qz:error_qz forged");
  Log::AuthErrorFromRegistry("tenant", "svc", 500, "bad\x1b[2Jgateway");
  EXPECT_EQ(lib.Last(21, 3), "bad\\u001b[2Jgateway");
  Log::CASSessionRequest(Log::Secret, "https://cas/", "s3cr3t", "name/user");
  // The key is masked before it leaves Log, so the library receives "**" in its place.
  EXPECT_EQ(lib.Last(12, 1), "**");
  // The provider is process-wide and would otherwise stay on for later tests.
  SetLogProvider(LogProvider::Off);
  lib.Record(false);
}
