// The probes node as a program uses it: probes supplied by the program and
// probes loaded from a file, their values sent to the hypervisor, the
// probes without a value left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/platform/QZPlatform.h"
#include "hypervisorcli/QZControllerProbes.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

bool probeAnswer(std::string& value) {
  value = R"({"load":0.5})";
  return true;
}
bool probeSilent(std::string&) { return false; }

TEST(ControllerProbes, UpdateSendsEachValueAsRawJson) {
  QZTest::FakeHypervisor fake;
  QZ::ContextImpl context("127.0.0.1:" + fake.PortText());
  auto* impl = new QZ::NodeImpl(QZ::ControllerProbes::kName);
  QZ::ControllerProbes probes(*impl);
  ASSERT_GE(impl->ExecuteAsync(context, impl, nullptr), 0);
  ASSERT_GE(fake.WaitForNode(QZ::ControllerProbes::kName), 0);

  probes.Update();  // no probe yet: the message is sent all the same
  probes.InjectProbe("machine", &probeAnswer);
  probes.InjectProbe("quiet", &probeSilent);
  // A file whose probes cannot be loaded adds none.
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("qz_probes_" + std::to_string(QZ::getPid()) + ".json")).string();
  std::ofstream(file) << R"({"probes":[{"name":"x","library":"qz-no-such-library","function":"f"}]})";
  probes.LoadSettings(file);
  std::filesystem::remove(file);
  probes.Update();

  const auto first = fake.WaitFor("probes", 5000, -1, 1);
  const auto second = fake.WaitFor("probes", 5000, -1, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->message.text, R"({"_":"probes"})");
  EXPECT_EQ(second->message.text, R"({"_":"probes","machine":{"load":0.5}})");
  impl->Stop();
  impl->Join();
}

}  // namespace
