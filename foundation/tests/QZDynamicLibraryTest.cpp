/*
 * Checks how a separated path list is split and searched, and how shared libraries found along
 * PATH are opened, queried and closed. Tests that need files or their own PATH hold a Sandbox,
 * whose scope bounds both the temporary tree and the changed environment. The loading tests copy
 * the built events library under a test-only name, so that neither a hit on PATH nor a check for a
 * loaded file can come from another copy.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/QZDynamicLibrary.h"
#include "zulsys/ZULUnicodeString.h"

using namespace QZ;
namespace fs = std::filesystem;

namespace {

// Each view becomes a string of its own, so the result stays usable after the local Paths is gone.
std::vector<std::string> entries(const std::string& list, char sep = ':') {
  std::vector<std::string> out;
  Paths paths(list, sep);
  for (StringView e : paths) out.push_back(e.ToString());
  return out;
}

// A temporary directory tree removed at the end, and PATH restored.
struct Sandbox {
  fs::path root;
  std::string savedPath;
  // Tells an unset PATH from an empty one; savedPath is "" in both cases, and the destructor must
  // unset the first but set the second.
  bool hadPath;
  Sandbox() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qzdl-XXXXXX";
    root = ::mkdtemp(tmpl);
    const char* p = std::getenv("PATH");
    hadPath = p != nullptr;
    savedPath = p ? p : "";
  }
  ~Sandbox() {
    if (hadPath) ::setenv("PATH", savedPath.c_str(), 1);
    else ::unsetenv("PATH");
    // With an error code remove_all reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Dir(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
};

const fs::path kEventsLibrary = fs::path(QZ_BINARY_DIR) / "lib" / "libQZEvents.so";

}  // namespace

// Only empty entries are dropped: "::a:::b:" gives a and b, while blanks around an entry are kept.
// With ';' as separator a colon is ordinary text, so "x;y:z;" gives x and y:z.
TEST(Paths, IterationSkipsEmptyEntries) {
  struct Case {
    std::string list;
    char sep;
    std::vector<std::string> expected;
  } cases[] = {
      {"::a:::b:", ':', {"a", "b"}},
      {"", ':', {}},
      {":::", ':', {}},
      {"/usr/bin", ':', {"/usr/bin"}},
      {" a : b", ':', {" a ", " b"}},
      {"x;y:z;", ';', {"x", "y:z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(entries(c.list, c.sep), c.expected) << c.list;
  Paths empty(std::string(""));
  EXPECT_FALSE(empty.begin() != empty.end());
  Paths unicode(ZULUnicodeString("/opt/\xC3\xA9t\xC3\xA9:/b"));
  auto it = unicode.begin();
  EXPECT_EQ((*it).ToString(), "/opt/\xC3\xA9t\xC3\xA9");
}

TEST(Paths, SearchFileTurnsBackslashesIntoSlashes) {
  Sandbox sb;
  const fs::path tools = sb.Dir("opt/tools");
  { std::ofstream(tools / "name") << "x"; }
  sb.Dir("opt/empty/name");  // a directory of that name does not count
  std::string backslashed = tools.string();
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  // The list has three entries: opt/empty, where "name" is a directory, an empty one, and the
  // backslashed folder. The search passes over the first two and returns the third with slashes,
  // so the result equals the real path.
  EXPECT_EQ(Paths::SearchFile((sb.root / "opt/empty").string() + "::" + backslashed, "name"), (tools / "name").string());
  EXPECT_EQ(Paths::SearchFile("", "name"), "");
  EXPECT_EQ(Paths::SearchFile((sb.root / "opt/empty").string(), "name"), "");
}

TEST(LibServices, LoadFindsTheLibraryAlongPath) {
  Sandbox sb;
  const fs::path a = sb.Dir("a"), b = sb.Dir("b");
  // The file lies only in the second folder, so the load has to go past the first folder and the
  // empty entry. The name "qzdltest" gains the prefix lib and the suffix .so.
  fs::copy_file(kEventsLibrary, b / "libqzdltest.so");
  ::setenv("PATH", (a.string() + "::" + b.string()).c_str(), 1);
  std::string path;
  void* h = LibServices::Load("qzdltest", &path);
  ASSERT_NE(h, nullptr) << LibServices::GetLastError();
  EXPECT_EQ(path, (b / "libqzdltest.so").string());
  EXPECT_NE(LibServices::GetSymbol(h, "qzError"), nullptr);
  EXPECT_EQ(LibServices::GetSymbol(h, "qzNoSuchEvent"), nullptr);
  EXPECT_EQ(LibServices::Close(h), 0);
}

TEST(LibServices, MissingLibraryReportsTheBareFileNameAndTheError) {
  Sandbox sb;
  ::setenv("PATH", sb.Dir("a").c_str(), 1);
  // The preset text shows that a failed load overwrites the error instead of leaving the caller's
  // old one.
  std::string error = "stale", path;
  EXPECT_EQ(Library::CreateLibrary("qzdl-missing", error, path, true), nullptr);
  EXPECT_EQ(path, "libqzdl-missing.so");
  EXPECT_NE(error, "");
  EXPECT_NE(error, "stale");
  EXPECT_EQ(Library::CreateLibrary("qzdl-missing", true), nullptr);
}

TEST(LibServices, EmptyNameOpensTheProgramItself) {
  std::string path = "untouched";
  void* h = LibServices::Load("", &path);
  ASSERT_NE(h, nullptr);
  // No file is searched for here, so the path argument keeps what the caller put in it.
  EXPECT_EQ(path, "untouched");
  EXPECT_NE(LibServices::GetSymbol(h, "malloc"), nullptr);
  LibServices::Close(h);
}

TEST(Library, OwningHandleClosesTheLibrary) {
  Sandbox sb;
  const fs::path b = sb.Dir("b");
  fs::copy_file(kEventsLibrary, b / "libqzdlown.so");
  ::setenv("PATH", b.c_str(), 1);
  const std::string file = (b / "libqzdlown.so").string();
  // RTLD_NOLOAD gives a handle only when the file is already loaded, but that success adds a
  // reference. It must be closed again, or the probe itself would keep the library open and the
  // later checks would fail.
  auto isLoaded = [&] {
    void* h = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
  };
  {
    std::string error, path;
    auto lib = Library::CreateLibrary("qzdlown", error, path, true);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(path, file);
    EXPECT_NE(lib->GetSymbolPtr("usrTraceEndWarning_v2"), nullptr);
    EXPECT_TRUE(isLoaded());
  }
  EXPECT_FALSE(isLoaded());
  // A borrowing handle leaves the library open.
  void* h = LibServices::Load("qzdlown", nullptr);
  { Library borrowed(h, false); }
  // The borrowed wrapper is already destroyed here; the reference taken by Load is still held and
  // ends only with the Close below.
  EXPECT_TRUE(isLoaded());
  LibServices::Close(h);
  EXPECT_FALSE(isLoaded());
}
