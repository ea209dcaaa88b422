// The README's examples as a newcomer runs them: the node of one's own is
// compiled from the README's very text with the README's command line and
// answers through a real hypervisor; the store example runs against a real
// hypervisor that hosts its master and prints what the README says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "loggernode/tests/QZProgramTestSupport.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kSource = QZ_SOURCE_DIR;
const std::string kBinary = QZ_BINARY_DIR;
const std::string kHypervisor = kBinary + "/bin/QZHypervisor";
constexpr const char* kSettings =
    "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"socketPort\":0}}";

// The indented README block whose first line is `first` (the indent removed),
// empty when there is none.
std::string readmeBlock(const std::string& first) {
  std::istringstream lines(readFile(kSource + "/README.md"));
  std::string block;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (!inside && line == "    " + first) inside = true;
    if (!inside) continue;
    if (!line.empty() && line.rfind("    ", 0) != 0) break;
    block += (line.empty() ? line : line.substr(4)) + "\n";
  }
  while (block.size() > 1 && block[block.size() - 2] == '\n') block.pop_back();
  return block;
}

// The README line that begins with prefix (the indent removed).
std::string readmeLine(const std::string& prefix) {
  std::istringstream lines(readFile(kSource + "/README.md"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    " + prefix, 0) == 0) return line.substr(4);
  return std::string();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class ReadmeExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_readme_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    programs_.clear();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  Program* Start(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
                 const std::vector<std::string>& env = {}, const std::string& stdoutName = "") {
    programs_.push_back(std::make_unique<Program>(exe, args, Path(output), env, dir_.string(),
                                                  stdoutName.empty() ? "" : Path(stdoutName)));
    EXPECT_TRUE(programs_.back()->Started()) << exe;
    return programs_.back().get();
  }
  // A hypervisor on loopback; its port, 0 when it did not come up.
  int StartHypervisor() {
    std::ofstream(Path("h.json")) << kSettings;
    hypervisor_ = Start(kHypervisor, {"start", Path("h.json")}, "hypervisor.txt");
    const std::string marker = "Listening on socket port '";
    if (!hypervisor_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = hypervisor_->Stderr();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
  }
  void StopHypervisor(int port) {
    Program* stop = Start(kHypervisor, {"stop", std::to_string(port)}, "stop.txt");
    EXPECT_EQ(stop->Wait(30000), 0) << stop->Stderr();
    EXPECT_EQ(hypervisor_->Wait(30000), 0) << hypervisor_->Stderr();
  }

  fs::path dir_;
  Program* hypervisor_ = nullptr;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(ReadmeExamplesTest, NodeOfYourOwnCompilesFromTheReadmeAndAnswers) {
  const std::string code = readmeBlock("// mynode.cpp: a node of pool \"hello\" that answers every text.");
  ASSERT_FALSE(code.empty()) << "README.md holds no mynode.cpp block";
  std::string command = readmeLine("g++ ");
  ASSERT_FALSE(command.empty()) << "README.md holds no compile line";
  std::ofstream(Path("mynode.cpp")) << code;

  // The README's line, run from the repository root: only the places of the
  // source, the build directory and the program are this test's.
  replaceAll(command, " mynode.cpp ", " " + Path("mynode.cpp") + " ");
  replaceAll(command, " build/", " " + kBinary + "/");
  replaceAll(command, "-o mynode", "-o " + Path("mynode"));
  // The compiler and sanitizer runtime that built the libraries.
  command = std::string(QZ_CXX_COMPILER) + command.substr(3) + " " + QZ_SANITIZE_LINK;
  Program compile("/bin/sh", {"-c", "cd '" + kSource + "' && " + command}, Path("compile.txt"));
  ASSERT_EQ(compile.Wait(300000), 0) << command << "\n" << compile.Stderr();

  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << hypervisor_->Stderr();
  const std::string env = "QZ_HYPERVISOR_PORT=" + std::to_string(port);
  Program* node = Start(Path("mynode"), {}, "mynode.txt", {env});
  ASSERT_TRUE(node->WaitForStderr("Serving pool 'hello'", 20000)) << node->Stderr();
  Program* ask = Start(kBinary + "/bin/QZPoolNode", {"ask", "hello", "world"}, "ask.txt", {env}, "ask-out.txt");
  EXPECT_EQ(ask->Wait(20000), 0) << ask->Stderr();
  EXPECT_EQ(ask->Stdout(), "hello, world\n");
  StopHypervisor(port);
  EXPECT_EQ(node->Wait(20000), 0) << node->Stderr();
}

TEST_F(ReadmeExamplesTest, StoreExamplePrintsWhatTheReadmeShows) {
  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << hypervisor_->Stderr();
  const std::string expected = readmeBlock("price 12, stock 7");
  ASSERT_EQ(expected, "price 12, stock 7\nprice at the first version 10\n");
  const std::string env = "QZ_HYPERVISOR_PORT=" + std::to_string(port);
  Program* example = Start(kBinary + "/bin/QZStoreExample", {}, "store.txt", {env}, "store-out.txt");
  EXPECT_EQ(example->Wait(30000), 0) << example->Stderr();
  EXPECT_EQ(example->Stdout(), expected);
  // The hypervisor hosts the store's master.
  Program* graph = Start(kHypervisor, {"graph", std::to_string(port)}, "graph.txt", {}, "graph-out.txt");
  EXPECT_EQ(graph->Wait(30000), 0) << graph->Stderr();
  EXPECT_NE(graph->Stdout().find("\"stores\":[\"example\"]"), std::string::npos) << graph->Stdout();
  StopHypervisor(port);
}

// The README's smallest pools file is one the hypervisor takes: the pool is
// added without a word, and is there to be removed.
TEST_F(ReadmeExamplesTest, SmallestPoolsFileOfTheReadmeAddsItsPool) {
  const std::string pools = readmeLine("{\"pools\": ");
  ASSERT_FALSE(pools.empty()) << "README.md holds no pools file";
  std::ofstream(Path("pools.json")) << pools;
  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << hypervisor_->Stderr();
  Program* add =
      Start(kHypervisor, {"addProvisioning", std::to_string(port), Path("pools.json")}, "add.txt", {}, "add-out.txt");
  EXPECT_EQ(add->Wait(30000), 0) << add->Stderr();
  EXPECT_EQ(add->Stdout(), "");
  Program* remove =
      Start(kHypervisor, {"removeProvisioning", std::to_string(port), "sleepy"}, "remove.txt", {}, "remove-out.txt");
  EXPECT_EQ(remove->Wait(30000), 0) << remove->Stderr() << remove->Stdout();
  StopHypervisor(port);
}

}  // namespace
