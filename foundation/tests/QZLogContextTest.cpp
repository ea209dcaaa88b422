/*
 * Pins down the life of the default log context: when it appears, which table it holds, how
 * emitters reach the table's slots, and when a replaced table is destroyed. A recording table
 * keeps the events it receives, and an atomic flag handed to it reports its destruction. Emitters,
 * Flush, Sync and Finish work on the one process-wide default context, so a test that installs its
 * own has to remove it again. Tests that need an untouched process carry the DISABLED_ prefix and
 * are started by name in a child, whose exit code 0 means success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/logging/QZLogContext.h"
#include "foundation/logging/QZLoggerLib.h"
#include "foundation/tests/QZChildProcess.h"
#include "foundation/tests/QZEmitterCalls.h"
#include "foundation/tests/QZRecordingLogContext.h"

using namespace QZ;
using QZ::testing::callEveryEmitter;
using QZ::testing::RecordingLogContext;
using QZ::testing::RecordingScope;
using QZ::testing::runFreshTest;
using QZ::testing::runInChild;

// A null value marks a variable the child must start without, so settings of the calling shell
// can't choose a provider.
const std::vector<std::pair<std::string, const char*>> kNoLogEnv = {
    {"QZLOG", nullptr}, {"QZLOG_HOME", nullptr}, {"QZLOG_URL", nullptr}, {"QZLOG_LEVEL", nullptr}};

TEST(LogContext, DISABLED_FreshNothingExistsBeforeTheFirstEvent) {
  EXPECT_EQ(LogContext::GetDefaultLogContext(), nullptr);
  // Flush and Sync must cope with a missing context and must not create one; the first event is
  // what does.
  LoggerLib::Flush();
  LoggerLib::Sync();
  EXPECT_EQ(LogContext::GetDefaultLogContext(), nullptr);
  LoggerLib::qzError("first");  // provider 0: a context without table appears
  auto ctx = LogContext::GetDefaultLogContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(getImpl(ctx), nullptr);
  // Asking again hands back the same object instead of building a second context.
  EXPECT_EQ(LogContext::GetOrCreateDefaultLogContext(), ctx);
  // The default context was made with provider 0: a later provider does not
  // change where events go.
  SetLogProvider(LogProvider::Lttng);
  LoggerLib::qzError("second");
  EXPECT_EQ(LogContext::GetDefaultLogContext(), ctx);
  EXPECT_EQ(getImpl(ctx), nullptr);
}

TEST(LogContext, NothingExistsBeforeTheFirstEvent) {
  // Has to be a fresh process, as earlier tests in this one have already set a default context.
  EXPECT_EQ(runFreshTest("LogContext.DISABLED_FreshNothingExistsBeforeTheFirstEvent", kNoLogEnv), 0);
}

TEST(LogContext, EveryEmitterReachesItsSlotWithItsArguments) {
  RecordingScope scope;
  const auto expected = callEveryEmitter();
  const auto events = scope.table->Take();
  // Asserted before the loop, which indexes `events` by slot. The emitters run in catalogue order,
  // so the event at position i must come from slot i.
  ASSERT_EQ(events.size(), kEventCount);
  for (std::size_t i = 0; i < kEventCount; ++i) {
    EXPECT_EQ(events[i].slot, static_cast<int>(i));
    EXPECT_EQ(events[i].values, expected[i]) << kEventCatalogue[i].key;
  }
}

TEST(LogContext, ByteRangeEventCarriesExactlyItsBytes) {
  RecordingScope scope;
  // The 'X' lies just past the five bytes announced in the first call, so it would show up if the
  // emitter read too far. The embedded NUL would cut the text to "j1" if the length were ignored.
  const char bytes[] = {'j', '1', '\0', 'j', '2', 'X'};
  LoggerLib::kvxQueuingUserExit(bytes, 5, -1, "why");
  LoggerLib::kvxQueuingUserExit(bytes, 0, 0, "none");
  // A null pointer gives an empty text even with length 7; the length must not lead to a read.
  LoggerLib::kvxQueuingUserExit(nullptr, 7, 0, "null");
  const auto events = scope.table->Take();
  ASSERT_EQ(events.size(), 3u);
  // The explicit length 5 is needed here too, since a std::string built from the bare literal
  // would end at the NUL.
  EXPECT_EQ(events[0].values, (std::vector<std::string>{std::string("j1\0j2", 5), "-1", "why"}));
  EXPECT_EQ(events[1].values[0], "");
  EXPECT_EQ(events[2].values[0], "");
}

TEST(LogContext, EmptySlotsAndMissingContextsDropEvents) {
  {
    RecordingScope scope;
    // Empties one slot of a working table: slot 23 drops its event while slot 7 still records.
    scope.table->Clear<23>();
    LoggerLib::qzError("dropped");
    LoggerLib::qzStoreCreation("kept");
    const auto events = scope.table->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].slot, 7);
  }
  // No default context at all.
  LogContext::SetDefaultLogContext(nullptr);
  EXPECT_EQ(LogContext::GetDefaultLogContext(), nullptr);
  LoggerLib::qzError("dropped");
  LoggerLib::Flush();
  // A context without a table.
  LogContext::SetDefaultLogContext(std::make_shared<LogContext>(nullptr));
  LoggerLib::qzError("dropped");
  LoggerLib::Flush();
  LogContext::SetDefaultLogContext(nullptr);
}

TEST(LogContext, FlushSyncAndReplacement) {
  // Declared before the table that gets its address, so it outlives the table.
  std::atomic<bool> destroyed{false};
  auto impl = std::make_unique<RecordingLogContext>(&destroyed);
  // Remains usable as long as `ctx` or the default context holds the table.
  RecordingLogContext* table = impl.get();
  auto ctx = std::make_shared<LogContext>(std::move(impl));
  LogContext::SetDefaultLogContext(ctx);
  EXPECT_EQ(LogContext::GetDefaultLogContext(), ctx);
  LoggerLib::Flush();
  LoggerLib::Sync();
  LoggerLib::Sync();
  // One Flush and two Sync calls give 1 and 2, so the two reach separate functions and each call
  // is passed on once.
  EXPECT_EQ(table->flushes.load(), 1);
  EXPECT_EQ(table->syncs.load(), 2);
  // Replaced while someone else still holds it: it lives on.
  LogContext::SetDefaultLogContext(nullptr);
  EXPECT_FALSE(destroyed.load());
  // The last owner goes here, and the table with it.
  ctx.reset();
  EXPECT_TRUE(destroyed.load());
}

TEST(LogContext, FinishSwitchesOffAndDropsTheContext) {
  // Done in a child so that Finish doesn't end logging for the tests that follow. The return value
  // tells which check failed; 0 means all held.
  const int rc = runInChild([] {
    std::atomic<bool> destroyed{false};
    LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::make_unique<RecordingLogContext>(&destroyed)));
    // Without this the provider could already be off, and the check after Finish would prove
    // nothing.
    SetLogProvider(LogProvider::Lttng);
    LoggerLib::Finish();
    if (GetLogProvider() != LogProvider::Off) return 1;
    if (!destroyed.load()) return 2;
    if (LogContext::GetDefaultLogContext()) return 3;
    LoggerLib::qzError("after finish");  // dropped, nothing created
    if (getImpl(LogContext::GetOrCreateDefaultLogContext())) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LogContext, ReplacingWhileManyThreadsEmitNeverUsesADestroyedTable) {
  std::atomic<bool> stop{false};
  std::atomic<long> emitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        LoggerLib::qzNodeCreation("node", 1, "uid");
        LoggerLib::usrInfo_v2("p", "e", "m", "");
        emitted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Replace only once the emitters are running, so the swaps race with them.
  while (emitted.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    // Local to one round, although the table writes to it when destroyed. That works only if the
    // table is gone before the round ends.
    std::atomic<bool> destroyed{false};
    auto impl = std::make_unique<RecordingLogContext>(&destroyed);
    RecordingLogContext* table = impl.get();
    LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::move(impl)));
    std::this_thread::yield();
    // The table is still owned by the default context here; after the next line the pointer may
    // not be used.
    static_cast<void>(table->Count());  // read while the emitters write
    LogContext::SetDefaultLogContext(nullptr);  // last owner: destroyed once unused
    // Checked straight after the replacement, so SetDefaultLogContext may not return while an
    // emitter is still inside the old table. If a thread released it later, the flag could still
    // be false here, or be written after its round had ended.
    EXPECT_TRUE(destroyed.load());
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(emitted.load(), 0);
}

namespace {
// A table whose qzError slot emits another event and then replaces the
// default context from inside the call.
struct ReentrantTable : RecordingLogContext {
  explicit ReentrantTable(std::atomic<bool>* destroyed) : RecordingLogContext(destroyed) {
    // This function object is stored in the table it may destroy. Unless the emitter holds on to
    // the table for the whole call, the replacement below would free the running closure and
    // `this`.
    Slot<23>() = [this](const char*) {
      LoggerLib::qzStoreCreation("nested");  // goes to this same table
      LogContext::SetDefaultLogContext(nullptr);
      // Still alive until this call returns.
      if (!alive_.load()) std::abort();
      // Raised with no default context left, from inside a call that began with one; it has to
      // return normally.
      LoggerLib::qzStoreCreation("still here");
      nestedCalls = static_cast<int>(Count());
    };
  }
  int nestedCalls = 0;
};
}  // namespace

// Covers re-entry on a single thread. A plain lock held by the emitter during the slot call would
// block on the nested event, and a replacement that waited for the running call to end would wait
// for itself.
TEST(LogContext, ASlotMayEmitAndReplaceTheContextItRunsIn) {
  std::atomic<bool> destroyed{false};
  auto impl = std::make_unique<ReentrantTable>(&destroyed);
  ReentrantTable* table = impl.get();
  LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::move(impl)));
  LoggerLib::qzError("outer");
  // From here on `table` points to a destroyed object and must not be dereferenced.
  EXPECT_TRUE(destroyed.load());  // released when the outer event returned
  (void)table;
  // Still null, so the event raised after the removal did not create a new context.
  EXPECT_EQ(LogContext::GetDefaultLogContext(), nullptr);
}

TEST(LogContext, TornDownAtExitWithInvalidate) {
  // The child's teardown happens after its test code has returned, so it reports through a pipe
  // that the parent reads afterwards.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Signalling : RecordingLogContext {
    int fd;
    explicit Signalling(int f) : fd(f) {}
    // One letter for each step, 'I' for Invalidate and 'D' for the destructor, so the bytes also
    // give the order. The negation uses the result of write, which a plain cast to void may not
    // count as done.
    void Invalidate() override { (void)!::write(fd, "I", 1); }
    ~Signalling() override { (void)!::write(fd, "D", 1); }
  };
  const int rc = runInChild(
      [&] {
        ::close(fds[0]);
        // Left installed on return: nothing in this function removes it, so the letters can come
        // only from the teardown at process exit.
        LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::make_unique<Signalling>(fds[1])));
        return 0;
      },
      true);
  ::close(fds[1]);
  char buf[8] = {};
  // The parent's own write end has to be closed before this read; otherwise a child that wrote
  // nothing would leave the read waiting for ever instead of returning 0.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(rc, 0);
  // A failed read gives -1, which is turned into an empty text and so fails the comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ID");
}

namespace {
// The sinks are free functions and can't capture anything, so they leave their arguments in these
// globals. The starting values -1 and "unset" differ from what a call is expected to pass.
std::string g_sinkUrl;
int g_sinkLevel = -1;
std::string g_sinkDir = "unset";
std::unique_ptr<LogContextImpl> urlSink(std::string url) {
  g_sinkUrl = url;
  return std::make_unique<RecordingLogContext>();
}
std::unique_ptr<LogContextImpl> embeddedSink(LogLevel level, const std::string& dir) {
  g_sinkLevel = static_cast<int>(level);
  g_sinkDir = dir;
  return std::make_unique<RecordingLogContext>();
}
}  // namespace

TEST(LogContext, DISABLED_FreshSinkHook) {
  // Registered before the first event, because that event builds the context and picks its sink.
  RegisterLoggerNodeSinks(&urlSink, &embeddedSink);
  LoggerLib::qzError("x");
  auto ctx = LogContext::GetDefaultLogContext();
  // Set by the parent test; it chooses which outcome to check, with any other word meaning that no
  // table is expected.
  const char* expect = std::getenv("EXPECT_SINK");
  ASSERT_NE(ctx, nullptr);
  if (std::string(expect) == "url") {
    auto* t = dynamic_cast<RecordingLogContext*>(getImpl(ctx));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(g_sinkUrl, "ws://127.0.0.1:5000");
    // The event that caused the context to be built is itself delivered, not lost.
    EXPECT_EQ(t->Count(), 1u);
  } else if (std::string(expect) == "embedded") {
    EXPECT_NE(getImpl(ctx), nullptr);
    // "Error" from QZLOG_LEVEL arrives as level 3, whatever its case. The directory arrives empty
    // even with QZLOG_HOME set to /tmp, and "unset" would show that the hook was never called.
    EXPECT_EQ(g_sinkLevel, 3);
    EXPECT_EQ(g_sinkDir, "");
  } else {
    EXPECT_EQ(getImpl(ctx), nullptr);
  }
}

TEST(LogContext, DISABLED_FreshNoHook) {
  LoggerLib::qzError("x");
  auto ctx = LogContext::GetDefaultLogContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(getImpl(ctx), nullptr);
}

// Each combination needs its own process, since the environment is read once and the first event
// fixes the sink.
TEST(LogContext, LoggerNodeProvidersBuildTheirSinksThroughTheHook) {
  EXPECT_EQ(runFreshTest("LogContext.DISABLED_FreshSinkHook",
                         {{"QZLOG", "url"}, {"QZLOG_URL", "ws://127.0.0.1:5000"}, {"EXPECT_SINK", "url"}}),
            0);
  // With QZLOG absent, QZLOG_HOME alone selects the embedded sink.
  EXPECT_EQ(runFreshTest("LogContext.DISABLED_FreshSinkHook", {{"QZLOG", nullptr},
                                                               {"QZLOG_URL", nullptr},
                                                               {"QZLOG_HOME", "/tmp"},
                                                               {"QZLOG_LEVEL", "Error"},
                                                               {"EXPECT_SINK", "embedded"}}),
            0);
  // The hook is registered in this run as well, but this provider must not use it.
  EXPECT_EQ(runFreshTest("LogContext.DISABLED_FreshSinkHook", {{"QZLOG", "HYPERVISOR"}, {"EXPECT_SINK", "none"}}), 0);
  // Without a registered hook the provider still gets a context, without table.
  EXPECT_EQ(runFreshTest("LogContext.DISABLED_FreshNoHook", {{"QZLOG", "EMBEDDED"}}), 0);
}
