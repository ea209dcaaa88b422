// The npm package ws, a WebSocket peer nobody here wrote, installed once
// into the build folder for the tests that run it under Node.js.
#pragma once

#include <cstdlib>
#include <string>

namespace QZTest {

inline std::string npmDir() { return std::string(QZ_BINARY_DIR) + "/npm"; }

// False when ws cannot be had (the tests then skip, except in CI).  Test
// programs run at once: one installs under a lock while the others wait,
// and the package counts as there only once its install has ended, never
// while another program is still unpacking it.
inline bool haveNpmWs() {
  static const bool ok = [] {
    const std::string dir = npmDir();
    if (std::system(("test -f '" + dir + "/.ws-installed'").c_str()) == 0) return true;
    const std::string cmd = "mkdir -p '" + dir + "' && cd '" + dir +
                            "' && flock .install-lock sh -c 'test -f .ws-installed || "
                            "(timeout 120 npm install --prefix . ws --no-audit --no-fund >/dev/null 2>&1 && "
                            "touch .ws-installed)'";
    return std::system(cmd.c_str()) == 0;
  }();
  return ok;
}

}  // namespace QZTest
