// A WebSocket peer nobody here wrote: the npm package ws under Node.js,
// installed once into the build folder, running a script a test gives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/tests/NpmWs.h"

namespace QZTest {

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

// A monitoring console: node script <ws module> <ws URL> <marker>.  It asks
// "graph" with "messages" (request 1) and prints "answer <text>" for each
// answer to it (one per hypervisor of the grid) and "record <hex>" for every
// monitor record; once a record holds marker it ends its subscription with a
// "graph" without "messages" (request 2), closes and prints "closed".
inline constexpr const char kMonitorConsoleScript[] = R"JS(
const WebSocket = require(process.argv[2]);
const [url, marker] = process.argv.slice(3);
const ws = new WebSocket(url);
const timer = setTimeout(() => { console.log('timeout'); process.exit(2); }, 25000);
const request = (id, obj) => ws.send(Buffer.concat([Buffer.from([3, 0, 0, id]), Buffer.from(JSON.stringify(obj))]));
let done = false;
ws.on('open', () => request(1, {_: 'graph', messages: true}));
ws.on('message', (d) => {
  const type = d[0] & 31;
  const size = type === 3 || type === 4 || type === 5 || type === 7 ? 4 : 1;
  const id = size === 4 ? (d[1] << 16) | (d[2] << 8) | d[3] : 0;
  const body = d.subarray(size);
  if (type === 4 && id === 1) console.log('answer ' + body.toString());
  if (type === 4 && id === 0) {
    console.log('record ' + body.toString('hex'));
    if (!done && body.includes(marker)) { done = true; request(2, {_: 'graph'}); }
  }
  if (type === 4 && id === 2) ws.close(1000);
});
ws.on('close', () => { clearTimeout(timer); console.log('closed'); process.exit(0); });
ws.on('error', (e) => console.log('error ' + e.message));
)JS";

// The bytes of a hex text.
inline std::string fromHexText(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads the fields of one monitor record.
class MonitorRecordReader {
 public:
  explicit MonitorRecordReader(const std::string& bytes) : bytes_(bytes) {}
  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)[0]); }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    const std::string b = Take(4);
    if (b.size() == 4) std::memcpy(&v, b.data(), 4);
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::string String() { return Take(U32()); }
  // A node description: "hypervisor" for the hypervisor itself, else the
  // node's pool; the hypervisor's identifier text goes to hypervisor.
  std::string Node(std::string* hypervisor = nullptr) {
    const std::string owner = String();
    if (hypervisor) *hypervisor = owner;
    const std::int32_t id = I32();
    return id == -2 ? "hypervisor" : String();
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string Take(std::size_t n) {
    if (at_ + n > bytes_.size()) n = bytes_.size() - at_;
    std::string out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace QZTest

#define QZ_REQUIRE_NPM_WS()                                                           \
  do {                                                                                \
    if (!QZTest::haveNpmWs()) {                                                       \
      if (std::getenv("CI")) FAIL() << "the npm package ws could not be installed";   \
      GTEST_SKIP() << "the npm package ws could not be installed";                    \
    }                                                                                 \
  } while (0)
