/*
 * Checks confineStorePath on a real directory tree with links in it: a peer's relative path either
 * resolves to a full path below the store directory, or is refused with E_ACCESSDENIED and an
 * empty result. The fixture builds the tree anew for each test, under a name holding the process
 * id, and removes it afterwards. No store is opened here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/platform/QZPlatform.h"
#include "store/engine/QZStorePath.h"

using namespace QZ;
namespace fs = std::filesystem;

namespace {

// A store directory with a sub-directory, an inside link, links leaving it
// (to a directory, a file and nowhere) and a file beside it.
class StorePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qz-store-path-" + std::to_string(getPid()));
        // A tree left by an earlier run with the same process id would make the link creation
        // below throw.
        fs::remove_all(root);
        dir = root / "stores";
        fs::create_directories(dir / "sub");
        fs::create_directories(root / "outside");
        std::ofstream(root / "secret") << "x";
        fs::create_directory_symlink(dir / "sub", dir / "in");
        fs::create_directory_symlink(root / "outside", dir / "out");
        fs::create_symlink(root / "secret", dir / "file");
        fs::create_symlink(root / "missing", dir / "dangling");
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root, dir;
};

}  // namespace

TEST_F(StorePathTest, KeepsPeerPathsInsideTheStoreDirectory) {
    // The temporary directory may itself be reached through a link, so expected paths start from
    // its canonical form while the call is given the plain one.
    const std::string base = fs::canonical(dir).string();
    struct Case {
        const char* path;
        std::string expected;  // empty: refused
    } cases[] = {
        {"a.stdp", base + "/a.stdp"},
        {"sub/a.stdp", base + "/sub/a.stdp"},
        {"./sub/./a.stdp", base + "/sub/a.stdp"},
        {"in/a.stdp", base + "/sub/a.stdp"},
        {"new/a.stdp", base + "/new/a.stdp"},
        {"", ""},
        {".", ""},
        {"/etc/passwd", ""},
        {"../secret", ""},
        {"sub/../a.stdp", ""},
        {"sub/../../secret", ""},
        {"out/a.stdp", ""},
        {"file", ""},
        {"dangling", ""},
        {"in/../../secret", ""},
    };
    for (const Case& c : cases) {
        // This start value matches neither outcome, so a call that leaves its output untouched
        // fails in accepted and refused cases alike.
        std::string resolved = "unchanged";
        const HRESULT rc = confineStorePath(dir.string(), c.path, resolved);
        EXPECT_EQ(rc, c.expected.empty() ? E_ACCESSDENIED : S_OK) << c.path;
        EXPECT_EQ(resolved, c.expected) << c.path;
    }
}

TEST_F(StorePathTest, WithoutAStoreDirectoryEveryPeerPathIsRefused) {
    std::string resolved;
    EXPECT_EQ(confineStorePath("", "a.stdp", resolved), E_ACCESSDENIED);
    EXPECT_EQ(confineStorePath((root / "nowhere").string(), "a.stdp", resolved), E_ACCESSDENIED);
    EXPECT_EQ(confineStorePath((root / "secret").string(), "a.stdp", resolved), E_ACCESSDENIED);
    EXPECT_TRUE(resolved.empty());
}
