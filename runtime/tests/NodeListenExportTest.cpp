// A node tells a test launcher where it listens: with WBS_QTR_TMP and the
// detach seed set (each read once per process: this program sets them before
// anything reads them), every listener the node opens appends its address to
// the launcher's shell file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/ids/QZUrl.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::readFile;

namespace {

const std::string kSeed = "77" + std::to_string(::getpid());

// The export directory and seed are read once per process, when the first
// listener exports its address: set them before anything starts.
const std::string& exportDirectory() {
    static const std::string directory = [] {
        std::string dir = std::string(::testing::TempDir()) + "qz_export_" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        setenv("WBS_QTR_TMP", dir.c_str(), 1);
        setenv("QZRUN_DETACH_SEED", kSeed.c_str(), 1);
        return dir;
    }();
    return directory;
}

}  // namespace

TEST(NodeListenExport, EachListenerAppendsItsAddress) {
    const std::string& directory = exportDirectory();
    const std::string file = directory + "/qzrun" + kSeed + ".sh";
    std::remove(file.c_str());
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSharedMemory)
        .AddConnectionType(ConnectionSocket)
        .AddConnectionType(ConnectionWebSocket)
        .SetSocketRange("0")
        .SetWebSocketRange("0")
        .SetOnlyLocal();
    auto* node = new QZTest::RecordingNode("exporter", settings);
    ASSERT_TRUE(launcher.Launch(*node));

    std::string expected;
    const std::pair<const char*, ConnectionType> listeners[] = {{"QZ_NODE_SHM_URL", ConnectionSharedMemory},
                                                                {"QZ_NODE_SOCKET_URL", ConnectionSocket},
                                                                {"QZ_NODE_WEB_URL", ConnectionWebSocket}};
    for (const auto& [name, type] : listeners) {
        const std::string address = node->GetUrl(type).ToString();
        ASSERT_FALSE(address.empty()) << name;
        expected += std::string("export ") + name + "='" + address + "'\n";
    }
    EXPECT_EQ(readFile(file), expected);

    node->Stop();
    launcher.WaitAll();
    std::remove(file.c_str());
    ::rmdir(directory.c_str());
}
