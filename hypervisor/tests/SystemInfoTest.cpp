// Host facts of a node and what they decide about how two nodes connect.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/graph/QZSystemInfo.h"

namespace {

JSON::JIStream parse(const char* text) {
  JSON::JIStream m;
  m.Parse(text, false);
  return m;
}

TEST(SystemInfoTest, ConstructorsAndUpdateReadTheirKeys) {
  const QZ::SystemInfo plain(parse(R"({"hostname":"h1","podId":"p","user":"u","pid":42,"revision":7})"));
  EXPECT_EQ(plain.GetHostname(), "h1");
  EXPECT_EQ(plain.GetPodId(), "p");
  EXPECT_EQ(plain.GetUser(), "u");
  EXPECT_EQ(plain.GetPid(), 42);
  EXPECT_EQ(plain.GetRevision(), 0);  // the distant form carries no revision

  // Without "hostname" the default applies; a launched process wins over "pid".
  QZ::SystemInfo launched(parse(R"({"pid":42,"revision":7})"), "10.0.0.1", QZ::ProcessInfo(99));
  EXPECT_EQ(launched.GetHostname(), "10.0.0.1");
  EXPECT_EQ(launched.GetPid(), 99);
  EXPECT_EQ(launched.GetRevision(), 7);
  const QZ::SystemInfo notLaunched(parse(R"({"hostname":"h2","pid":42})"), "10.0.0.1", QZ::ProcessInfo());
  EXPECT_EQ(notLaunched.GetHostname(), "h2");
  EXPECT_EQ(notLaunched.GetPid(), 42);

  // Update: pid and revision always, host name and user only when given.
  launched.Update(parse(R"({"user":"v"})"));
  EXPECT_EQ(launched.GetPid(), 0);
  EXPECT_EQ(launched.GetRevision(), 0);
  EXPECT_EQ(launched.GetHostname(), "10.0.0.1");
  EXPECT_EQ(launched.GetUser(), "v");
}

TEST(SystemInfoTest, HostAndUserDecideSocketAndPidDecidesLocal) {
  struct Case {
    const char* a;
    const char* b;
    bool forceSocket;
    bool localConnect;
    int compare;
  } cases[] = {
      {R"({"hostname":"h","user":"u","pid":1})", R"({"hostname":"h","user":"u","pid":1})", false, true, 0},
      {R"({"hostname":"h","user":"u","pid":1})", R"({"hostname":"h","user":"w","pid":2})", true, false, 0},
      {R"({"hostname":"h","user":"u","pid":1})", R"({"hostname":"h2","user":"u","pid":1})", true, true, -1},
      {R"({"hostname":"hb","pid":1})", R"({"hostname":"ha","pid":3})", true, false, 1},
  };
  for (const Case& c : cases) {
    const QZ::SystemInfo a(parse(c.a));
    const QZ::SystemInfo b(parse(c.b));
    EXPECT_EQ(a.ForceSocket(b), c.forceSocket) << c.a << " / " << c.b;
    EXPECT_EQ(a.LocalConnect(b), c.localConnect) << c.a << " / " << c.b;
    EXPECT_EQ(a.CompareHostname(b), c.compare) << c.a << " / " << c.b;
  }
}

}  // namespace
