#include "hypervisor/provisioning/QZExternalScaler.h"

#include <cstdio>

#include "foundation/json/QZJsonEscape.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZRandom.h"
#include "hypervisor/provisioning/QZProgramExecution.h"

namespace QZ {

namespace {

// The inside of a JSON string that also stays inside the single-quoted
// body argument: a quote is written as its JSON escape.
std::string bodyString(const std::string& text) {
  std::string escaped = JSON::Escape(StringView(text));
  std::string out;
  for (const char c : escaped) out += c == '\'' ? std::string("\\u0027") : std::string(1, c);
  return out;
}

}  // namespace

std::string ExternalScaler::Command(const std::string& action, int number, const std::string& pool,
                                    const std::string& reason, const std::string& podId, double timestamp,
                                    std::uint64_t count) {
  char time[64];
  std::snprintf(time, sizeof time, "%.6f", timestamp);
  // --fail: an error status of the scaler is a failed request, not a success.
  // -sS and -o /dev/null: neither a progress meter nor the scaler's reply
  // reach the hypervisor's output; curl's error messages still do.
  std::string command =
      "curl --fail -sS -o /dev/null --max-time 30 -X PATCH $SC_SCALER_HOST:$SC_SCALER_PORT/scale -H 'Content-Type:application/json' "
      "-H 'Accept:application/json' -d '{ \"Action\": \"" +
      bodyString(action) + "\", \"Number\": " + std::to_string(number) + ", \"Pool\": \"" + bodyString(pool) +
      "\", \"Reason\": \"" + bodyString(reason);
  if (action == "scalein") command += "\", \"PodId\": \"" + bodyString(podId);
  command += "\", \"Timestamp\": " + std::string(time) + ", \"Count\": " + std::to_string(count) + " }'";
  return command;
}

int ExternalScaler::GetLastRequested(const std::string& pool) const {
  const auto it = last_.find(pool);
  return it == last_.end() ? 0 : it->second;
}

void ExternalScaler::CallScaler(int number, const std::string& action, const std::string& pool,
                                const std::string& reason, const std::string& podId) {
  if (number < 0) return;
  const double now = getCurrentTime();
  ++count_;
  int& last = last_[pool];
  const int before = last;
  if (action == "scaleout" && number > last) {
    last = number;
    if (testLauncherPid_ == -1) {
      Run(Command(action, number, pool, reason, "", now, count_), action, pool, number, before);
    } else {
      if (seed_ == 0) seed_ = generateSeed(this);
      for (int i = before; i < number; ++i) {
        std::string script = "sh %WBS_QTR_IN%/launchMinAvailNodes.sh podId";
        replaceAllEnvironmentVariables(script);
        Run(script + std::to_string(safeRand(seed_)), action, pool, -1, before);
      }
    }
  } else if (action == "scalein" && number < last) {
    last = number;
    if (testLauncherPid_ == -1) Run(Command(action, number, pool, reason, podId, now, count_), action, pool, number, before);
  }
}

void ExternalScaler::Run(const std::string& command, const std::string& action, const std::string& pool, int number,
                         int before) {
  const auto failed = [this, action, pool, number, before](const std::string& why) {
    publish_("The external scaler did not take the " + action + " of pool " + pool +
             (number >= 0 ? " to " + std::to_string(number) + " replicas" : std::string()) + ": " + why);
    // Not requested after all, unless a later request moved the count.
    auto it = last_.find(pool);
    if (number >= 0 && it != last_.end() && it->second == number) it->second = before;
  };
  const int code = execution_.ExecuteThen(command, ProgramExecution::kInternalBox, [failed](int status) {
    if (status != 0) failed("its command ended with code " + std::to_string(status));
  });
  if (code < 0) failed("its command could not start");
}

}  // namespace QZ
