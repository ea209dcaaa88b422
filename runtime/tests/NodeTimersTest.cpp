// Node timers and disconnection: the test-environment export of listening addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "runtime/process/QZRunSync.h"

using namespace QZ;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qzexportXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sources the script in sh and prints the variable's value, as a launcher would read it.
std::string sourced(const fs::path& script, const std::string& name, const fs::path& out) {
  // The ./ matters: the dot command looks up a name without a slash in PATH. The inner double
  // quotes stop word splitting and globbing, and printf %s adds no newline, so the out file holds
  // exactly the bytes of the value, trailing newlines included.
  const std::string cmd = "cd '" + script.parent_path().string() + "' && sh -c '. ./" +
                          script.filename().string() + " && printf %s \"$" + name + "\"' > '" + out.string() + "'";
  // The marker keeps a failed shell apart from an empty value, which is one of the values tested.
  if (std::system(cmd.c_str()) != 0) return "<sh failed>";
  return readAll(out);
}

}  // namespace

TEST(ExportForQTR, NeedsBothTheDirectoryAndTheSeed) {
  TempDir dir;
  EXPECT_FALSE(RunSync::ExportForQTR("", "12", "QZ_NODE_SOCKET_URL", "a"));
  EXPECT_FALSE(RunSync::ExportForQTR(dir.path.string(), "", "QZ_NODE_SOCKET_URL", "a"));
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(ExportForQTR, AppendsOneLinePerCallAndNeverTruncates) {
  TempDir dir;
  const fs::path script = dir.path / "qzrun77.sh";
  ASSERT_TRUE(RunSync::ExportForQTR(dir.path.string(), "77", "QZ_NODE_SHM_URL", "shm://4242"));
  ASSERT_TRUE(RunSync::ExportForQTR(dir.path.string(), "77", "QZ_NODE_SOCKET_URL", "ws://127.0.0.1:9000"));
  EXPECT_EQ(readAll(script),
            "export QZ_NODE_SHM_URL='shm://4242'\n"
            "export QZ_NODE_SOCKET_URL='ws://127.0.0.1:9000'\n");
  EXPECT_EQ(sourced(script, "QZ_NODE_SOCKET_URL", dir.path / "out"), "ws://127.0.0.1:9000");
}

// Sourcing the script assigns the values and runs nothing, whatever they hold.
TEST(ExportForQTR, SourcingRunsNothingWhateverTheValue) {
  TempDir dir;
  const fs::path marker = dir.path / "ran";
  const std::string touch = "touch " + marker.string();
  const std::string values[] = {
      "$(" + touch + ")",
      "`" + touch + "`",
      "'; " + touch + "; '",
      "x\n" + touch + "\n",
      "a\"b\\c$HOME;|&<>*?",
      "",
  };
  int n = 0;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // Each value gets its own script, with seeds 100 to 105. Calls sharing a seed append to one
    // file, so the earlier values would be sourced again.
    const std::string seed = std::to_string(100 + n++);
    const fs::path script = dir.path / ("qzrun" + seed + ".sh");
    ASSERT_TRUE(RunSync::ExportForQTR(dir.path.string(), seed, "QZ_NODE_WEB_URL", value));
    EXPECT_EQ(sourced(script, "QZ_NODE_WEB_URL", dir.path / "out"), value);
    // The touch command names an absolute path, so if it ran it would leave the marker whatever
    // the shell's directory was.
    EXPECT_FALSE(fs::exists(marker));
  }
  // A name that is no shell variable name would be code: refused.
  EXPECT_FALSE(RunSync::ExportForQTR(dir.path.string(), "1", "X=1; " + touch + "; Y", "v"));
  EXPECT_FALSE(RunSync::ExportForQTR(dir.path.string(), "1", "1ABC", "v"));
  // Both refused names were tried with seed 1, so this shows that a refusal leaves no script
  // behind.
  EXPECT_FALSE(fs::exists(dir.path / "qzrun1.sh"));
}
