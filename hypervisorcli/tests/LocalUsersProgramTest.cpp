// QZHypervisor started with authentication on, run as root, and reached over
// loopback TCP by a process of another user of this host (uid 65534): that
// process commands nothing, reads nothing and stops nothing, while the
// hypervisor's own user is served as before.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
constexpr uid_t kNobody = 65534;

// One request (id 1) of text as a node socket frames it: an unmasked binary
// frame holding the message header and the text.
std::string requestFrame(const std::string& text) {
  const std::uint64_t header = QZ::toHeader(false, 1, 3);
  char head[8];
  QZ::Header::encode(header, head);
  const std::string payload = std::string(head, QZ::Header::size(header)) + text;
  std::string frame(1, static_cast<char>(0x82));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + payload;
}

// A process of user uid that connects to 127.0.0.1:port, sends frame and
// reads until the hypervisor closes the connection.  Its exit status: 0
// closed without a byte for it, 1 closed after bytes (an answer), 3 still open after
// 20 s, 2 it could not become uid or connect.  Only system calls after the
// fork.
pid_t attackAs(uid_t uid, int port, const std::string& frame) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
  if (::write(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(2);
  bool received = false;
  for (int waited = 0; waited < 20000; waited += 100) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(s, buffer, sizeof buffer);
    if (n <= 0) ::_exit(received ? 1 : 0);
    received = true;
  }
  ::_exit(3);
}

int exitStatus(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LocalUsersProgramTest, AnotherLocalUserCommandsNothingUnderAuthentication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const fs::path dir = fs::temp_directory_path() / ("qz_localusers_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string settingsText =
      R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)"
      R"("authentication":{"tollbayURL":"https://cas.invalid/cas"}})";
  const std::string settings = (dir / "h.json").string();
  std::ofstream(settings) << settingsText;
  Program hypervisor(kExe, {"start", settings}, (dir / "out.txt").string(), {"WBS_QTR_TMP=" + dir.string()},
                     dir.string());
  ASSERT_TRUE(hypervisor.Started());
  const std::string marker = "Listening on socket port '";
  ASSERT_TRUE(hypervisor.WaitForStderr(marker, 20000)) << hypervisor.Stderr();
  const std::string out = hypervisor.Stderr();
  const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());
  ASSERT_GT(port, 0) << out;
  const std::string ports = std::to_string(port);

  // What another user's process tries: run a command as root, read the
  // settings, let everyone monitor, stop the hypervisor.
  const std::string pwned = (dir / "pwned").string();
  const std::string execute =
      R"({"_":"execute","answer":true,"executable":"/usr/bin/touch )" + pwned + R"(","filename":"","flags":0})";
  const std::vector<std::string> attacks = {execute, R"({"_":"settings?"})",
                                            R"({"_":"addMonitoringUsers","users":["*"]})", R"({"_":"stop"})"};
  std::vector<pid_t> attackers;
  for (const std::string& attack : attacks) attackers.push_back(attackAs(kNobody, port, requestFrame(attack)));
  for (std::size_t i = 0; i < attackers.size(); ++i)
    EXPECT_EQ(exitStatus(attackers[i]), 1) << "refused with an answer that says why, then closed: " << attacks[i];
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_TRUE(QZ::isProcessAlive(hypervisor.Pid()));

  // The hypervisor still answers its own user at once.
  Program graph(kExe, {"graph", ports}, (dir / "graph.txt").string(), {}, dir.string());
  EXPECT_EQ(graph.Wait(30000), 0) << graph.Stderr();
  const std::string url = QZ::HypervisorImpl::GetHypervisorUrl(port);
  std::string answer;
  EXPECT_EQ(QZ::Controller::SendMessageAndWait(url, QZ::Message("{\"_\":\"settings?\"}"), &answer, true, 10000), 0);
  EXPECT_EQ(answer, settingsText);
  // The same command from the hypervisor's own user runs.
  QZ::Controller::SendMessageAndWait(url, QZ::Message(execute.c_str()), &answer, false, 10000);
  for (int i = 0; i < 500 && !fs::exists(pwned); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(pwned));
  EXPECT_TRUE(hypervisor.WaitForStderr("The hypervisor rejects and closes a Connection", 1000)) << hypervisor.Stderr();

  Program stop(kExe, {"stop", ports}, (dir / "stop.txt").string(), {}, dir.string());
  EXPECT_EQ(stop.Wait(30000), 0) << stop.Stderr();
  EXPECT_EQ(hypervisor.Wait(20000), 0) << hypervisor.Stderr();
  fs::remove_all(dir);
}

}  // namespace
