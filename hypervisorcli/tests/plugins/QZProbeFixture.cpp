// Probes for the tests of the probes command: one that reports a value on
// each call, one that never has a value.
#include <string>

namespace {

int gCalls = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) bool qzProbeCalls(std::string& value) {
  value = std::to_string(++gCalls);
  return true;
}

extern "C" __attribute__((visibility("default"))) bool qzProbeNothing(std::string&) { return false; }
