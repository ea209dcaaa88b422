// The connection state of an event sink: activation, the status changes of
// its peer handle, the 5-second check, and each road's console messages.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "loggernode/QZLoggerSinkState.h"

namespace QZ {
namespace {

using Road = LoggerSinkState::Road;

// The message part of one console line, after checking its frame.
std::string messageOf(const std::string& out) {
  // The dot does not match a newline, so the pattern accepts exactly one console line. A message
  // printed twice comes back as a bad frame and fails the comparison.
  static const std::regex frame(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[myprog\] \[pid: 4242\] (.*)\n$)");
  std::smatch m;
  if (!std::regex_match(out, m, frame)) return "<bad frame> " + out;
  return m[1];
}

// Each row closes an activated sink once before or once after it connected and names the one
// message expected. The wording depends on the road and on whether a connection had been made.
TEST(LoggerSinkStateTest, ClosedBeforeOrAfterConnectingByRoad) {
  struct Case {
    Road road;
    const char* url;
    bool connectFirst;
    // Passed to OnClosed, as the provider that reports the close.
    LogProvider provider;
    const char* message;  // empty: nothing printed
  };
  // A lost connection is silent in the Hypervisor row with connectFirst set, while the
  // SharedContext row reports it.
  const Case cases[] = {
      {Road::Url, "tcp://127.0.0.1:9", false, LogProvider::Url,
       "ERROR: Failed to connect to logger node at \"tcp://127.0.0.1:9\": Unreachable node"},
      {Road::Url, "tcp://127.0.0.1:9", true, LogProvider::Url, "ERROR: Logger node at \"tcp://127.0.0.1:9\" disconnected!"},
      {Road::Embedded, "", false, LogProvider::Embedded,
       "ERROR: Embedded logger node failed to connect to itself: Unreachable node"},
      {Road::Embedded, "", true, LogProvider::Embedded, "ERROR: Embedded logger node disconnected from itself!"},
      {Road::Hypervisor, "http://h:1", false, LogProvider::HypervisorNode,
       "ERROR: Failed to connect to \"qz.local.logger\" (Hypervisor URL: http://h:1): Unreachable node"},
      {Road::Hypervisor, "http://h:1", true, LogProvider::HypervisorNode, ""},
      {Road::SharedContext, "http://h:1", true, LogProvider::Hypervisor,
       "ERROR: Logger node \"qz.local.logger\" (Hypervisor URL: http://h:1) disconnected!"},
  };
  for (const Case& c : cases) {
    LoggerSinkState s(c.road, c.url, "myprog", 4242);
    s.Activate();
    if (c.connectFirst) s.OnConnected();
    ::testing::internal::CaptureStderr();
    s.OnClosed(c.provider);
    s.OnClosed(c.provider);  // a second close finds the sink inactive: silent
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Silence is compared as it is, because messageOf would turn an empty capture into a bad
    // frame.
    EXPECT_EQ(out.empty() ? "" : messageOf(out), c.message) << c.message;
    EXPECT_FALSE(s.IsActive());
    s.OnConnected();  // never active again
    EXPECT_FALSE(s.IsActive());
  }
}

// Calls the check directly instead of waiting 5 seconds for it.
TEST(LoggerSinkStateTest, ConnectionCheck) {
  {
    LoggerSinkState s(Road::Url, "tcp://127.0.0.1:9", "myprog", 4242);
    s.Activate();
    // Any id other than 0 would do: 0 stands for no check pending.
    s.SetCheckId(7);
    ::testing::internal::CaptureStderr();
    {
      // CheckConnectionLocked expects its caller to hold the sink's mutex.
      std::lock_guard<std::mutex> lock(s.Mutex());
      s.CheckConnectionLocked();
      s.CheckConnectionLocked();  // no check pending any more
    }
    EXPECT_EQ(messageOf(::testing::internal::GetCapturedStderr()),
              "ERROR: Failed to connect to logger node at \"tcp://127.0.0.1:9\": Timed out after 5.000000s");
    EXPECT_FALSE(s.IsActive());
    // The check clears its own id, which is why the second call above stays silent.
    EXPECT_EQ(s.CheckId(), 0u);
  }
  {
    LoggerSinkState s(Road::Embedded, "", "myprog", 4242);
    s.Activate();
    s.SetCheckId(7);
    // Connected in time: the check then only clears its id, prints nothing and leaves the sink
    // active.
    s.OnConnected();
    ::testing::internal::CaptureStderr();
    {
      std::lock_guard<std::mutex> lock(s.Mutex());
      s.CheckConnectionLocked();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(s.IsActive());
    EXPECT_EQ(s.CheckId(), 0u);
  }
}

// The first wait runs out after 10 ms because no status has come. The thread may connect before
// the second wait begins, and that wait must still return true: it depends on the recorded status,
// not on catching the moment of change. Activate is not needed for this.
TEST(LoggerSinkStateTest, AWaiterWakesOnTheFirstStatusChange) {
  LoggerSinkState s(Road::Url, "u", "myprog", 4242);
  EXPECT_FALSE(s.WaitForStatus(10));
  std::thread t([&] { s.OnConnected(); });
  EXPECT_TRUE(s.WaitForStatus(10000));
  t.join();
  EXPECT_TRUE(s.IsConnected());
}

}  // namespace
}  // namespace QZ
