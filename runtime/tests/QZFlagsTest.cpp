#include "runtime/engine/QZFlags.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

// Each switch is read once per process, so every case runs in a child
// process with its own environment.
int childFlags(const char* assignments) {
  std::string cmd = std::string("env -i ") + assignments + " \"" + QZ_TEST_PROGRAM +
                    "\" --gtest_filter=FlagsChild.Print";
  return std::system(cmd.c_str());
}

}  // namespace

// Helper run in a child: exit status encodes the switches as a bit mask.
TEST(FlagsChild, Print) {
  if (!std::getenv("QZ_FLAGS_CHILD")) GTEST_SKIP();
  using F = QZ::Flags;
  int mask = (F::QZC_REDIRECT_CLOSEID() << 0) | (F::QZC_SURVIVE_HYPERVISOR_LOSS() << 1) |
             (F::QZC_IDS_WITH_SELECTED() << 2) | (F::QZC_REMOVE_CONNECTION() << 3) |
             (F::QZC_CLIENT_CLOSED_IS_REMOVED() << 4) | (F::QZC_REMOVE_ORPHAN_GRAPH_NODES() << 5) |
             (F::QZC_SHM_HEARTBEAT() << 6) | (F::QZC_AUTODISCONNECT() << 7) |
             (F::QZC_UNUSED_TIMEOUT() << 8);
  // Set after the first reading: must not be seen.
  setenv("QZC_AUTODISCONNECT", "1", 1);
  if (F::QZC_AUTODISCONNECT() != bool(mask & 0x80)) mask |= 0x200;
  std::exit(mask == 0 ? 0 : (mask == 0x1FF ? 100 : (mask & 0xFF) ? (mask & 0xFF) : 99));
}

TEST(Flags, EnvironmentDecidesEachSwitchOnce) {
  struct Case {
    const char* env;
    int status;
  } cases[] = {
      {"QZ_FLAGS_CHILD=1", 0},
      {"QZ_FLAGS_CHILD=1 QZC_ALL=", 100},  // empty value counts as set
      {"QZ_FLAGS_CHILD=1 QZC_SHM_HEARTBEAT=0", 0x40},
      {"QZ_FLAGS_CHILD=1 QZC_REDIRECT_CLOSEID=x QZC_REMOVE_CONNECTION=", 0x09},
  };
  for (const auto& c : cases) {
    int rc = childFlags(c.env);
    ASSERT_TRUE(WIFEXITED(rc)) << c.env;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.env;
  }
}
