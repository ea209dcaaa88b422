// The messages of the commands that send one control message to a running
// hypervisor, built from their arguments before anything is sent.
#pragma once

#include <string>

namespace QZ {

class ControllerArgs;

// What a command's arguments make of it.
struct RemoteCommandMessage {
  // True: send message.  False: nothing is sent and status is the exit
  // status (-1 for wrong arguments, shown with the usage; what else is
  // wrong was printed).
  bool send = false;
  int status = 0;
  std::string message;
  // The exit status is 1 whatever the send gives (a refusal that the
  // hypervisor publishes).
  bool failsAnyway = false;
  // The answer is a JSON object whose "status" tells the outcome: "error"
  // makes it an error answer (exit 2) like an "ERROR: ..." text.
  bool statusInAnswer = false;
};

// The message of the command named by argument 0 (listenOnWebSocket,
// execute, graph, usage, settings, killProcesses, transmit, grid,
// elasticScalability, freeze, unfreeze, secret, addMonitoringUsers,
// removeMonitoringUsers).  A grid with -add or -remove sends nothing and
// exits 0.
RemoteCommandMessage remoteCommandMessage(const ControllerArgs& args);

}  // namespace QZ
