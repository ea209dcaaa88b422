// The stop commands: stop and stopIfNoNodes.  Their exit status is the remote
// result.  Without a target they stop the hypervisor of QZ_HYPERVISOR_PORT.
#include <cstdint>
#include <string>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "runtime/node/QZStopOptions.h"

namespace QZ {

namespace {

// Argument 0 is the command and 1 the target, so options start at 2; 6 is the last index that
// Stop's limit of seven arguments allows.
constexpr std::size_t kFirstStopOption = 2, kLastStopOption = 6;
// The stopped start command keeps its process alive.
constexpr std::uint32_t kMaintainProcess = 0x2;

}  // namespace

// Options only add bits to the caller's flags, so a restart or stopIfNoNodes keeps its own. Words
// that match no option are skipped without an error.
int stopWithOptions(const ControllerArgs& args, const std::string& target, std::uint32_t flags, bool printErrors,
                    bool* reached) {
  std::uint32_t waitProcesses = 0, delayed = 0;
  for (std::size_t i = kFirstStopOption; i <= kLastStopOption && i < args.Size(); ++i) {
    const std::string option = args.GetString(i);
    std::uint32_t* timeout = nullptr;
    if (option == "-delayedTimeout") {
      flags |= StopOptions::kDelayed;
      timeout = &delayed;
    } else if (option == "-waitProcesses") {
      flags |= StopOptions::kWaitProcesses;
      timeout = &waitProcesses;
    } else if (option == "-maintainProcess") {
      flags |= kMaintainProcess;
    }
    // An option at the end of the line keeps its flag, with a timeout of 0.
    if (!timeout || i + 1 >= args.Size()) continue;
    const std::string value = args.GetString(i + 1);
    // A following option is not taken as the value: in "stop 2000 -waitProcesses -delayedTimeout
    // 500", waitProcesses stays 0 and the next pass sets delayed to 500.
    if (value.empty() || value[0] == '-') continue;
    *timeout = StringView(value).ToDecimal32();
    // Steps over the value just read.
    ++i;
  }
  return sendStop(target, flags, waitProcesses, delayed, printErrors, reached);
}

int Controller::Stop(const ControllerArgs& args) {
  if (args.Size() > 7) return -1;
  std::string target = GetHypervisorUrl(args);
  if (!checkTarget(args, target)) return kRemoteNoNode;
  return stopWithOptions(args, target, 0, true);
}

int Controller::StopIfNoNodes(const ControllerArgs& args) {
  // Leaves room for three words after the target, such as "-waitProcesses 500 -maintainProcess".
  if (args.Size() > 5) return -1;
  std::string target = GetHypervisorUrl(args);
  if (!checkTarget(args, target)) return kRemoteNoNode;
  return stopWithOptions(args, target, StopOptions::kOnlyIfNoNodes, true);
}


}  // namespace QZ
