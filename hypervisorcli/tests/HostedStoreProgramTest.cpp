// A store hosted by a running QZHypervisor, used by two node processes: one
// waits for a value that the other writes; the hypervisor's master holds it
// and a monitoring client reads it there with "storeGet".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "hypervisor/process/QZHypervisor.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kHostingHypervisor = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
const std::string kStoreUser = std::string(QZ_BINARY_DIR) + "/bin/QZStoreUser";

class HostedStoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hostedstore_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    programs_.clear();  // kills what is still running
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  Program* Start(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
                 const std::vector<std::string>& env, const std::string& stdoutFile = "") {
    programs_.push_back(std::make_unique<Program>(exe, args, Path(output), env, dir_.string(),
                                                  stdoutFile.empty() ? "" : Path(stdoutFile)));
    EXPECT_TRUE(programs_.back()->Started()) << exe;
    return programs_.back().get();
  }
  // The binary answer of a "storeGet" request, or "<none>" when the request
  // ended without one.
  static std::string StoreGet(QZTest::FramedPeer& peer, int requestId, const std::string& store,
                              const std::string& key) {
    peer.Send(R"({"_":"storeGet","store":")" + store + R"(","key":")" + key + "\"}",
              QZ::toHeader(false, requestId, 3));
    for (;;) {
      auto m = peer.Receive(10000);
      if (!m) return "<lost>";
      if (QZ::Header::id(m->header) != requestId) continue;
      if (QZ::Header::type(m->header) == 4 && QZ::Header::isBinary(m->header)) return m->text;
      if (QZ::Header::type(m->header) == 5) return "<none>";
    }
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(HostedStoreProgramTest, TwoNodeProcessesShareTheStoreTheHypervisorHosts) {
  std::ofstream(Path("h.json"))
      << R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0}})";
  Program* hypervisor =
      Start(kHostingHypervisor, {"start", Path("h.json")}, "hypervisor.txt", {"WBS_QTR_TMP=" + dir_.string()});
  const std::string marker = "Listening on socket port '";
  ASSERT_TRUE(hypervisor->WaitForStderr(marker, 20000)) << hypervisor->Stderr();
  const std::string out = hypervisor->Stderr();
  const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());
  const std::string env = "QZ_HYPERVISOR_PORT=" + std::to_string(port);

  // One process writes a named key and ends; another reads the value, which
  // only the hypervisor's master still holds.
  Program* writer = Start(kStoreUser, {"shared", "put", "price", "42"}, "writer.txt", {env}, "writer-out.txt");
  ASSERT_EQ(writer->Wait(30000), 0) << writer->Stderr();
  const std::string written = writer->Stdout();
  ASSERT_EQ(written.rfind("put ", 0), 0u) << written;
  const std::string key = written.substr(4, written.size() - 5);
  Program* reader = Start(kStoreUser, {"shared", "wait", key, "42"}, "reader.txt", {env}, "reader-out.txt");
  EXPECT_EQ(reader->Wait(30000), 0) << reader->Stderr();
  EXPECT_EQ(reader->Stdout(), "got 42\n");

  // The master copy is the hypervisor's.
  auto monitor = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(StoreGet(*monitor, 1, "shared", "price"), "42");
  EXPECT_EQ(StoreGet(*monitor, 2, "shared", "no such key"), "<none>");
  EXPECT_EQ(StoreGet(*monitor, 3, "other", "price"), "<none>");

  EXPECT_EQ(QZ::HypervisorImpl::Stop(port, QZ::StopOptions()), 0);
  EXPECT_EQ(hypervisor->Wait(20000), 0) << hypervisor->Stderr();
}

}  // namespace
