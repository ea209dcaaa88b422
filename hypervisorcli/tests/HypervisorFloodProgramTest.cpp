// QZHypervisor run as a user runs it, under peers that try to exhaust it:
// connections that never speak, at the process's descriptor limit, and a
// peer that never reads its answers.  It neither spins nor stops answering.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZNodeUid.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/node/QZStopOptions.h"
#include "runtime/tests/LoopbackTcp.h"
#include "runtime/transport/QZFrame.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_HAS_ASAN 1
#endif
#endif
#ifndef QZ_HAS_ASAN
#define QZ_HAS_ASAN 0
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QZ::testing::Program;

const std::string kHypervisor = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";

// CPU seconds (user and system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of the process, in bytes.
std::size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

using QZTest::framedText;
using QZTest::sendAll;

// Whether the hypervisor closed fd within the wait (what it sent is read and
// dropped).  A closed socket may still hold megabytes of answers in the
// kernel, which reach a peer with a small receive window only slowly: with
// poke, a byte sent now and then reaches no socket once the hypervisor closed
// its own, and the reset that answers it ends the wait at once.  Poke only a
// connection the hypervisor said it closed: a few such bytes make a message.
bool closedWithin(int fd, std::chrono::milliseconds wait, bool poke = false) {
  const auto end = std::chrono::steady_clock::now() + wait;
  auto nextPoke = std::chrono::steady_clock::now();
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (poke && std::chrono::steady_clock::now() >= nextPoke) {
      if (::send(fd, "\x81", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
      nextPoke += 200ms;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

class HypervisorFloodProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hvflood_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the hypervisor with these network settings (and more sections),
  // allowed at most files descriptors; its port, 0 when it did not start.
  int Start(const std::string& network, int files, const std::string& sections = "") {
    std::ofstream(Path("h.json")) << "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,"
                                     "\"socketPort\":0," + network + "}" + sections + "}";
    program_ = std::make_unique<Program>(
        "/bin/sh", std::vector<std::string>{"-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" start \"$1\"",
                                            kHypervisor, Path("h.json")},
        Path("hv.txt"), std::vector<std::string>{}, dir_.string());
    if (!program_->Started()) return 0;
    const std::string marker = "Listening on socket port '";
    if (!program_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = program_->Stderr();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
  }
  void Stop(int port) {
    EXPECT_EQ(QZ::HypervisorImpl::Stop(port, QZ::StopOptions()), 0);
    EXPECT_EQ(program_->Wait(30000), 0) << program_->Stderr();
  }
  static int Ask(int port, const std::string& text, std::string& answer, int ms) {
    return QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port), QZ::Message(text.c_str()),
                                              &answer, false, ms);
  }

  fs::path dir_;
  std::unique_ptr<Program> program_;
};

// More silent connections than the hypervisor may open files: it neither
// spins on the listener it cannot accept from (its processor time stays
// low) nor stays deaf, since the silent ones are closed after the
// first-message bound and a monitoring request is answered.
TEST_F(HypervisorFloodProgramTest, AtTheDescriptorLimitItNeitherSpinsNorStopsAnswering) {
#if defined(__SANITIZE_ADDRESS__) || QZ_HAS_ASAN
  // The undefined-behaviour checker opens a pipe to test memory it reads:
  // without a descriptor to spare it reports every virtual call as invalid.
  GTEST_SKIP() << "the address sanitizer's runtime needs descriptors of its own";
#endif
  const int port = Start("\"firstMessageTimeoutInSeconds\":4", 64);
  ASSERT_GT(port, 0) << (program_ ? program_->Stderr() : "");
  // Processor time in 2 s, idle and then at the limit: a loop retrying the
  // accept takes all it can get (a whole processor when one is free).
  const auto twoSeconds = [&] {
    const double before = cpuSeconds(program_->Pid());
    std::this_thread::sleep_for(2s);
    return cpuSeconds(program_->Pid()) - before;
  };
  const double idle = twoSeconds();
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = QZTest::connectTo(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const double atLimit = twoSeconds();
  // A retrying accept takes a whole processor (about 2 s in 2 s); closing
  // the silent ones and answering takes a little, more under a sanitizer
  // on a loaded machine: half a processor tells the two apart.
  EXPECT_LT(atLimit, idle + 1.0) << "seconds of processor in 2 s, idle: " << idle;

  std::string answer;
  EXPECT_EQ(Ask(port, "{\"_\":\"graph\"}", answer, 60000), 0);
  EXPECT_FALSE(answer.empty());
  EXPECT_TRUE(closedWithin(silent.front(), 30s));
  for (int fd : silent) ::close(fd);
  Stop(port);
  EXPECT_NE(program_->Stderr().find("cannot be accepted"), std::string::npos) << program_->Stderr();
}

// One other host keeps at most the bound of connections open: a further
// one is closed at once and the refusal published, while peers of other
// addresses are served.  (127.0.0.2 is not this host's address.)
TEST_F(HypervisorFloodProgramTest, AnotherHostKeepsAtMostTheBoundOfConnections) {
  const int port = Start("\"maxConnectionsPerAddress\":3,\"firstMessageTimeoutInSeconds\":0", 1024);
  ASSERT_GT(port, 0) << (program_ ? program_->Stderr() : "");
  const auto fromOtherHost = [port] { return QZTest::connectFrom("127.0.0.2", port); };
  std::vector<int> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(fromOtherHost());
    ASSERT_GE(kept.back(), 0);
  }
  const int refused = fromOtherHost();
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(closedWithin(refused, 15s));
  for (int fd : kept) EXPECT_FALSE(closedWithin(fd, 100ms));
  std::string answer;
  EXPECT_EQ(Ask(port, "{\"_\":\"graph\"}", answer, 30000), 0);
  EXPECT_FALSE(answer.empty());
  ::close(refused);
  for (int fd : kept) ::close(fd);
  Stop(port);
  EXPECT_NE(program_->Stderr().find("A connection from 127.0.0.2 on port " + std::to_string(port) +
                                    " is refused: 3 connections from that address are open"),
            std::string::npos)
      << program_->Stderr();
}

// A node that asks and never reads the answers is closed once more than the
// bound waits for it, and the closure is published; the hypervisor goes on
// answering others.
TEST_F(HypervisorFloodProgramTest, APeerThatNeverReadsItsAnswersIsClosed) {
  const int port = Start("\"maxQueuedOutputBytes\":1048576", 1024);
  ASSERT_GT(port, 0) << (program_ ? program_->Stderr() : "");
  int small = 4096;
  const int deaf = QZTest::connectTo(port);
  ASSERT_GE(deaf, 0);
  ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string pool(60000, 'p');
  std::string sent = framedText(R"({"_":"createNode","hostname":"h","pool":"P","uuid":")" +
                             QZ::NodeUid().GetStringView().ToString() + "\"}");
  // Each answer repeats the pool it names: 300 of them, 18 MB, wait for it.
  const std::string ask = framedText(R"({"_":"isPoolDistant","pool":")" + pool + "\"}");
  for (int i = 0; i < 300; ++i) sent += ask;
  std::size_t at = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (at < sent.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{deaf, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::send(deaf, sent.data() + at, sent.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;  // closed by the hypervisor meanwhile
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  // The closure is published once the connection is closed; only then may
  // the peer's stray bytes test it (sooner they could make a whole message).
  EXPECT_TRUE(program_->WaitForStderr("closes a connection that does not read its answers", 60000))
      << program_->Stderr();
  EXPECT_TRUE(closedWithin(deaf, 30s, true));
  ::close(deaf);
  std::string answer;
  EXPECT_EQ(Ask(port, "{\"_\":\"graph\"}", answer, 30000), 0);
  EXPECT_FALSE(answer.empty());
  Stop(port);
}

// With authentication on, peers of other hosts (127.0.0.n is not this
// host's address) that register and then start a message announced far
// larger than the bound are closed, each closure published, and the
// hypervisor's memory does not grow with what they announced or sent; many
// peers each sending less than the bound are bounded in all.  A tool of
// this host sends a larger message and is answered.
TEST_F(HypervisorFloodProgramTest, UnderAuthenticationWhatUnprovenPeersAreSendingIsBounded) {
  const int port = Start("\"maxConnectionsPerAddress\":256", 1024,
                         R"(,"authentication":{"tollbayURL":"https://cas.invalid/cas","timeoutInSeconds":600})");
  ASSERT_GT(port, 0) << (program_ ? program_->Stderr() : "");
  const std::size_t before = residentBytes(program_->Pid());
  const auto createNode = [] {
    return framedText(R"({"_":"createNode","hostname":"h","pool":"P","uuid":")" +
                   QZ::NodeUid().GetStringView().ToString() + "\"}");
  };
  // What each sends after registering: a frame announcing size, of which
  // sent bytes come.
  const auto partial = [](std::size_t size, std::size_t sent) {
    char head[10];
    const std::size_t n = QZ::makeFrame(head, size, false);
    return std::string(head, n) + std::string(sent, 'x');
  };
  const std::size_t perPeer = std::size_t(4) << 20;

  std::vector<int> large;
  const std::string announced = partial(std::size_t(200) << 20, std::size_t(32) << 20);
  for (int i = 2; i < 10; ++i) {
    const int fd = QZTest::connectFrom(("127.0.0." + std::to_string(i)).c_str(), port);
    ASSERT_GE(fd, 0);
    sendAll(fd, createNode() + announced);
    large.push_back(fd);
  }
  const std::string closure = "closed: a message of a peer that has not proved who it is passes " +
                              std::to_string(perPeer) + " bytes";
  const auto published = [&](const std::string& text) {
    const std::string out = program_->Stderr();
    std::size_t count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
  };
  for (int i = 0; i < 600 && published(closure) < large.size(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(published(closure), large.size()) << program_->Stderr();
  EXPECT_NE(program_->Stderr().find("connection from 127.0.0.9 " + closure), std::string::npos);
  for (int fd : large) EXPECT_TRUE(closedWithin(fd, 10s));
  const std::size_t after = residentBytes(program_->Pid());
  EXPECT_LT(after, before + (std::size_t(64) << 20)) << "resident bytes before: " << before << ", after: " << after;

  // Twenty peers, each within the bound, are more than the bound in all.
  std::vector<int> many;
  const std::string within = partial(perPeer, std::size_t(3) << 20);
  for (int i = 1; i <= 20; ++i) {
    const int fd = QZTest::connectFrom(("127.0.1." + std::to_string(i)).c_str(), port);
    ASSERT_GE(fd, 0);
    sendAll(fd, createNode() + within);
    many.push_back(fd);
  }
  const std::string inAll = "closed: the messages being received from peers that have not proved who they are pass " +
                            std::to_string(std::size_t(64) << 20) + " bytes in all";
  for (int i = 0; i < 600 && published(inAll) < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(published(inAll), 4u) << program_->Stderr();
  EXPECT_EQ(published(closure), large.size());

  // A tool of this host is trusted: its larger message is served.
  std::string answer;
  const std::string pad(perPeer + (std::size_t(2) << 20), 'p');
  EXPECT_EQ(Ask(port, R"({"_":"graph","pad":")" + pad + "\"}", answer, 30000), 0);
  EXPECT_FALSE(answer.empty());
  for (int fd : large) ::close(fd);
  for (int fd : many) ::close(fd);
  Stop(port);
}

}  // namespace
