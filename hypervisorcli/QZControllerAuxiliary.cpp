// The commands that run a local auxiliary node for a hypervisor instead of
// sending it one message: authentication (the HTTP work of authentication,
// watched for stuck requests) and probes (user metrics once a second).
#include <chrono>
#include <iostream>
#include <thread>

#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "hypervisorcli/QZControllerProbes.h"
#include "runtime/auth/QZControllerAuthenticationNode.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodeSettings.h"

namespace QZ {

namespace {

constexpr auto kProbesPeriod = std::chrono::milliseconds(1000);

}  // namespace

int Controller::Authentication(const ControllerArgs& args) {
  ContextImpl context(GetHypervisorUrl(args));
  context.RegisterErrors(&displayOnCout);
  NodeSettings settings;
  if (args.GetPort() > 0) {
    // Reached by the hypervisor's authentication client on a known port.
    settings.SetConnectionType(ConnectionSocket);
    settings.SetSocketPort(args.GetPort());
    settings.SetContainerized();
  }
  ControllerAuthenticationNode node(settings);
  if (node.Start(context) < 0) return kRemoteNoNode;
  // Ends the process with 99 when a request outlives its deadline.
  node.WatchDeadlock();
  return kRemoteOk;
}

int Controller::Probes(const ControllerArgs& args) {
  // A probes file that cannot be read would load nothing: refused before
  // anything starts.
  const std::string file = args.GetString(2);
  if (!file.empty()) {
    JSON::JIStream probes;
    if (!fileExist(file.c_str()) || !probes.ParseFile(file.c_str(), true)) {
      printCommandError(args, "probes: " + file + (fileExist(file.c_str()) ? " is not a JSON object" : " does not exist") +
                                  ": no probe would be loaded");
      return kRemoteNoNode;
    }
    if (probes.ReadObjects("probes").empty())
      std::cout << "No probe is listed in " << file << " (its \"probes\" array): none is loaded\n" << std::flush;
  }
  ContextImpl context(GetHypervisorUrl(args));
  context.RegisterErrors(&displayOnCout);
  auto* impl = new NodeImpl(ControllerProbes::kName);
  ControllerProbes probes(*impl);
  if (impl->ExecuteAsync(context, impl, nullptr) < 0) {
    impl->Stop();
    impl->Join();
    return kRemoteNoNode;
  }
  probes.LoadSettings(args.GetString(2));
  while (!probes.IsStopped()) {
    probes.Update();
    std::this_thread::sleep_for(kProbesPeriod);
  }
  impl->Stop();
  impl->Join();
  return kRemoteOk;
}

}  // namespace QZ
