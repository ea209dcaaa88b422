// The logger node running in a context: records from a peer connection
// become lines in its files, written out by the flush timer, by a text
// message (sync), line by line with a period of 0, and when the node goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZLoggerNode.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "loggernode/tests/QZRecordTestSupport.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

namespace QZ {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// Counts newline characters, so a last line still without its newline does not count yet.
std::size_t lines(const std::string& path) {
  const std::string text = readFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls the file every 5 ms until it holds n lines or more, so a caller that needs an exact count
// checks lines() afterwards. The limit adds up the sleeps alone: with the default of 20000 it
// gives up at waited = 20005, and the time spent reading the file comes on top.
bool waitForLines(const std::string& path, std::size_t n, int ms = 20000) {
  for (int waited = 0; lines(path) < n; waited += 5) {
    if (waited > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int portOf(const Url& url) {
  const std::string text = url.ToString();
  return std::atoi(text.substr(text.rfind(':') + 1).c_str());
}

class LoggerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("qz_loggernode_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // From here on a call of a table slot leaves its encoded record in sink_, where Record() picks
    // it up.
    EventEncoder::InstallAll(table_, &sink_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  LoggerNodeSettings Settings(double flush) const {
    LoggerNodeSettings s;
    s.connectionTypes[LoggerNodeSettings::kSocket] = true;
    s.flushFrequency = flush;
    s.logLevel = LogLevel::Info;
    // One file per provider, so a line in the wrong file shows in the counts.
    s.events = {{Path("qz.log"), {"rnwv_qz"}}, {Path("users.log"), {"rnwv_users"}}};
    return s;
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Encodes one event through the real table and returns its bytes, ready to be sent by a peer.
  // Taking the records also empties the sink, so the next call starts afresh. If nothing was
  // encoded the result is an empty Binary, which the node treats as a flush handshake and not as a
  // line.
  Binary Record(const char* message, bool debug = false) {
    if (debug)
      table_.Slot<92>()("p", "e", message, "t");
    else
      table_.Slot<0>()(message);
    std::vector<Binary> sent = sink_.Take();
    return sent.empty() ? Binary() : sent.back();
  }

  fs::path dir_;
  // Declared before table_, whose encoders hold its address, so that it is destroyed after the
  // table.
  testing::FakeSink sink_;
  LogContextImpl table_;
};

TEST_F(LoggerNodeTest, FlushedByTheTimerAndFilteredByLevel) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  // Not deleted here: the launcher owns the node once it is launched.
  auto* node = new LoggerNode(Settings(0.2));
  ASSERT_TRUE(launcher.Launch(*node));
  QZTest::SocketPeer peer(portOf(node->GetUrl(ConnectionSocket)));
  ASSERT_TRUE(peer.Connected());

  // The timer writes the lines out without any request.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Send(Record("timer")));
  ASSERT_TRUE(peer.Send(Record("dropped", true)));  // debug, above the node's level
  EXPECT_TRUE(waitForLines(Path("qz.log"), 3));

  node->Stop();
  launcher.WaitAll();
  // The wait above is content with three lines or more; the exact count is taken after the node
  // has stopped, and the debug record must be in neither file.
  EXPECT_EQ(lines(Path("qz.log")), 3u);
  EXPECT_EQ(lines(Path("users.log")), 0u);
}

TEST_F(LoggerNodeTest, SyncWritesOutAndStopLosesNothing) {
  Context context{Context::noHypervisor{}};
  {
    // The inner scope ends the launcher, and with it the node, before the file is read for the
    // last time.
    NodesLauncher launcher(context);
    auto* node = new LoggerNode(Settings(3600));  // the timer never comes
    ASSERT_TRUE(launcher.Launch(*node));
    QZTest::SocketPeer peer(portOf(node->GetUrl(ConnectionSocket)));
    ASSERT_TRUE(peer.Connected());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.Send(Record("synced")));
    // Sent on the same connection after the five records. With a timer of an hour, this message is
    // what brings them to disk.
    ASSERT_TRUE(peer.SendText("sync"));
    EXPECT_TRUE(waitForLines(Path("qz.log"), 5));

    for (int i = 0; i < 7; ++i) ASSERT_TRUE(peer.Send(Record("at stop")));
    ASSERT_TRUE(peer.Send(Binary()));  // the flush handshake writes nothing
    // Gives the node time to take in the seven records, so that the count below shows them held
    // back rather than not yet arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines(Path("qz.log")), 5u);  // still buffered
    node->Stop();
    launcher.WaitAll();
  }  // the launcher deletes the node, which writes out its buffers
  const std::string text = readFile(Path("qz.log"));
  // 5 lines written by the sync and 7 by the node's end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  std::size_t atStop = 0;
  for (std::size_t at = text.find("message = \"at stop\""); at != std::string::npos;
       at = text.find("message = \"at stop\"", at + 1))
    ++atStop;
  EXPECT_EQ(atStop, 7u) << text;
}

TEST_F(LoggerNodeTest, APeriodOfZeroWritesEveryLineAtOnce) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new LoggerNode(Settings(0));
  ASSERT_TRUE(launcher.Launch(*node));
  QZTest::SocketPeer peer(portOf(node->GetUrl(ConnectionSocket)));
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Send(Record("one")));
  EXPECT_TRUE(waitForLines(Path("qz.log"), 1));
  // Sent only once the first line is on disk, so each line is seen to be written by itself, with
  // no sync or stop to help it.
  ASSERT_TRUE(peer.Send(Record("two")));
  EXPECT_TRUE(waitForLines(Path("qz.log"), 2));
  node->Stop();
  launcher.WaitAll();
}

}  // namespace
}  // namespace QZ
