// A WebSocket peer nobody here wrote: the npm package ws under Node.js,
// installed once into the build folder, running a script a test gives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace QZTest {

inline std::string npmDir() { return std::string(QZ_BINARY_DIR) + "/npm"; }

// False when ws cannot be had (the tests then skip, except in CI).
inline bool haveNpmWs() {
  static const bool ok = [] {
    if (std::system(("test -d '" + npmDir() + "/node_modules/ws'").c_str()) == 0) return true;
    const std::string cmd = "mkdir -p '" + npmDir() + "' && cd '" + npmDir() +
                            "' && timeout 120 npm install --prefix . ws --no-audit --no-fund >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return ok;
}

// Runs script (written to path) as: node script <ws module> args..., for at
// most 30 s; each line it prints goes to onLine as it comes.  Its output.
inline std::string runNpmWsScript(const std::string& path, const std::string& script, const std::string& args,
                                  const std::function<void(const std::string&)>& onLine = {}) {
  {
    std::ofstream f(path);
    f << script;
  }
  const std::string cmd =
      "timeout 30 node '" + path + "' '" + npmDir() + "/node_modules/ws' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char line[65536];
  while (std::fgets(line, sizeof line, p)) {
    out += line;
    if (onLine) onLine(line);
  }
  ::pclose(p);
  return out;
}

}  // namespace QZTest

#define QZ_REQUIRE_NPM_WS()                                                           \
  do {                                                                                \
    if (!QZTest::haveNpmWs()) {                                                       \
      if (std::getenv("CI")) FAIL() << "the npm package ws could not be installed";   \
      GTEST_SKIP() << "the npm package ws could not be installed";                    \
    }                                                                                 \
  } while (0)
