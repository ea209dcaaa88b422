// Commands for a running hypervisor: one control message sent from a
// short-lived node "qz.local.send", its answer turned into an exit status,
// and the stop that waits for the hypervisor's stop report.  The same class
// carries the command handlers of the QZHypervisor front end, which the
// command-line layer defines; this layer defines and uses only the remote
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/node/QZStopOptions.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ContextImpl;
class ControllerArgs;
class HypervisorIdentifier;
class Message;
class StringView;

// Exit statuses of a remote command.
enum RemoteResult : int {
  kRemoteOk = 0,
  kRemoteNoNode = 1,     // the sender could not start (no hypervisor at the address)
  kRemoteError = 2,      // the send failed or the answer is an error
  kRemoteAborted = 99,   // no answer in time, or the stop report did not come
};

// The error sink of the command line: header, message and a newline on
// standard output, flushed.
void displayOnCout(const StringView& header, const StringView& message);

// The status an answer carries: an answer that is an error text begins with
// "ERROR" ("ERROR ABORT" when nothing came in time).  Text elsewhere in an
// answer (a pool or file named "ERROR" in a settings or graph answer) says
// nothing about the outcome.
int remoteResultOf(const std::string& answer);
// Whether answer is an error text of the hypervisor ("ERROR: ..." saying
// why), rather than the bare "ERROR" or "ERROR ABORT" of a send that got no
// answer.
bool isHypervisorsError(const std::string& answer);

// Blocking: the functions below must not run on an engine's compute thread.
class Controller {
 public:
  Controller() = delete;

  // ---- Remote commands ----
  static constexpr int kTimeoutMs = 30000;
  // Sends message as a text request from "qz.local.send" started in context
  // and waits at most timeoutMs for every answer.  With answer, the last
  // answer text is stored there (a non-empty text given there is kept when
  // no answer comes); without, a non-empty answer is printed.  The status of
  // the answer (RemoteResult).
  static int SendMessageAndWait(ContextImpl& context, const Message& message, int timeoutMs, std::string* answer);
  // The same in a context of its own for hypervisorUrl (empty: the
  // process's default hypervisor).  With printErrors, the errors published
  // meanwhile are printed once the send ended, unless the hypervisor
  // answered (then its answer says what happened).
  static int SendMessageAndWait(const std::string& hypervisorUrl, const Message& message, std::string* answer,
                                bool printErrors, int timeoutMs);
  // Stops the hypervisor with options (their time-out serves as both
  // time-outs); errors are not printed.
  static int Stop(const std::string& hypervisorUrl, const StopOptions& options);
  // Adds "_":"addProvisioning" and, when not empty, "group" to pools and sends it.
  static int AddProvisioning(const std::string& hypervisorUrl, JSON::JOStream& pools, const std::string& group);
  // An empty pool prints "ERROR: empty pool name" and answers 1 without sending.
  static int RemoveProvisioning(const std::string& hypervisorUrl, const std::string& pool, const std::string& group);
  static int AddMonitoringUsers(const std::string& hypervisorUrl, const std::vector<std::string>& users);
  static int RemoveMonitoringUsers(const std::string& hypervisorUrl, const std::vector<std::string>& users);

  // ---- Front end of QZHypervisor (defined by the command line) ----
  static void Fill(ControllerArgs& args);
  // "127.0.0.1:" + argument 1 when it is a port (1 or more), else argument 1.
  static std::string GetHypervisorUrl(const ControllerArgs& args);
  // The same, refusing WebSocket addresses (printed; empty result).
  static std::string CheckAndGetHypervisorUrl(const ControllerArgs& args);
  static int SendMessageAndWait(const ControllerArgs& args, const Message& message, std::string* answer = nullptr);
  static int launchLink(const ControllerArgs& args, const std::vector<HypervisorIdentifier>& hypervisors, int port,
                        int timeoutMs);

  // Command handlers: the exit status, negative for wrong arguments.
  static int Start(const ControllerArgs& args);
  static int Restart(const ControllerArgs& args);
  static int Stop(const ControllerArgs& args);
  static int StopIfNoNodes(const ControllerArgs& args);
  static int ListenOnWebSocket(const ControllerArgs& args);
  static int Link(const ControllerArgs& args);
  static int Execute(const ControllerArgs& args);
  static int Graph(const ControllerArgs& args);
  static int Usage(const ControllerArgs& args);
  static int Settings(const ControllerArgs& args);
  static int AddProvisioning(const ControllerArgs& args);
  static int RemoveProvisioning(const ControllerArgs& args);
  static int KillProcesses(const ControllerArgs& args);
  static int Transmit(const ControllerArgs& args);
  static int Authentication(const ControllerArgs& args);
  static int Probes(const ControllerArgs& args);
  static int Grid(const ControllerArgs& args);
  static int ElasticScalability(const ControllerArgs& args);
  static int Freeze(const ControllerArgs& args);
  static int Unfreeze(const ControllerArgs& args);
  static int Secret(const ControllerArgs& args);
  static int AddMonitoringUsers(const ControllerArgs& args);
  static int RemoveMonitoringUsers(const ControllerArgs& args);
  static int Help(const ControllerArgs& args);

  // Help printers, one per command.
  static void HelpStart();
  static void HelpRestart();
  static void HelpStop();
  static void HelpStopIfNoNodes();
  static void HelpListenOnWebSocket();
  static void HelpLink();
  static void HelpExecute();
  static void HelpGraph();
  static void HelpUsage();
  static void HelpSettings();
  static void HelpAddProvisioning();
  static void HelpRemoveProvisioning();
  static void HelpKillProcesses();
  static void HelpTransmit();
  static void HelpAuthentication();
  static void HelpProbes();
  static void HelpGrid();
  static void HelpElasticScalability();
  static void HelpFreeze();
  static void HelpUnfreeze();
  static void HelpSecret();
  static void HelpAddMonitoringUsers();
  static void HelpRemoveMonitoringUsers();
  static void HelpHelp();
};

// The stop message with its seed: "delayedTimeout" only with bit 16 and a
// time-out, "waitProcessesTimeout" only with bit 4 and a time-out.
std::string stopMessage(std::uint32_t flags, std::uint32_t waitProcessesTimeout, std::uint32_t delayedTimeout,
                        std::uint32_t seed);
// Sends the stop.  With bit 4 or 16 it creates the stop report first and
// waits for it up to the larger time-out + 30 s (300 s with Trowmark set):
// 0 once reported without failure, 1 when a launched process failed; a
// stop that was not delivered keeps its send status, and a report that did
// not come in time gives kRemoteAborted.  reached, when given, tells whether
// a hypervisor took the message at all (false: nothing to stop there).
int sendStop(const std::string& hypervisorUrl, std::uint32_t flags, std::uint32_t waitProcessesTimeout,
             std::uint32_t delayedTimeout, bool printErrors, bool* reached = nullptr);

}  // namespace QZ
