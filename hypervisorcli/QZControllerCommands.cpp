// The command table of QZHypervisor with every help text, and the target
// address of a command.
#include <iostream>

#include "foundation/header/QZMessage.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"

namespace QZ {

namespace {

// The example address of the start usage line.
#define QZ_EXAMPLE_IP "192.168.1.10"

// Help lines, each printed with a newline.
constexpr const char* kHelpStart[] = {
    "start (socketPort|file) [-listenOnWebSocket [port]] [-linkWith hostname:port...] [-detach] [-p file] [-o file] "
    "[-privateIP " QZ_EXAMPLE_IP "] [-publicAddress " QZ_EXAMPLE_IP
    "] [-watchdog] [-deployCanary version] [-maxTries n]",
    "    Start a new Hypervisor process listening on a fixed socket port or using the settings from a file.",
    "    Options:",
    "      -listenOnWebSocket  The Hypervisor will listen on a websocket port.",
    "      -linkWith           Link the Hypervisor to the Hypervisor on hostname:port (the detach option is "
    "automatically set).",
    "      -detach             The Hypervisor will be launched in another process.",
    "      -p file             Write the pid of the process into the given file, the file is deleted when the "
    "Hypervisor stops.",
    "      -o file             Redirect the output into the given file.",
    "      -watchdog           Accepted and kept in the command line; nothing in this build acts on it.",
    "      -deployCanary v     Deploy a Canary to prepare a rolling upgrade. v is the PodDef version.",
    "      -privateIP          Specify which IP will be used for socket connection.",
    "      -publicAddress      Specify which address will be used for websocket connection.",
    "      -maxTries n         Specify the maximum number of tries during link.",
    nullptr};
// HelpRestart prints this array: QZ_HELP_PRINTER builds the array's name by putting kHelp before
// the handler's name, so renaming one means renaming the other. The first line leaves out the
// program's name, which a caller prints before it, as Link does with "QZHypervisor ". The second
// form sits in the middle of the text and so writes the name itself.
constexpr const char* kHelpRestart[] = {
    "restart [socketPort]",
    "    Restart the current Hypervisor process with same configuration.",
    "  QZHypervisor restart (socketPort|file) [start options] [-p file] [-o file]",
    "    Stop the Hypervisor, kill the process named in the pid file when it is still that Hypervisor,",
    "    keep the old pid and output files under a time suffix and start again with the given arguments.",
    nullptr};
// Three options and two time-outs fill at most five arguments, which matches the range 2 to 6 that
// stopWithOptions is declared to read. An option added here needs that range widened too.
constexpr const char* kHelpStop[] = {
    "stop socketPort",
    "    Stop the Hypervisor listening on socketPort",
    "    Options:",
    "      -maintainProcess         The command will keep the QZHypervisor process alive.",
    "      -waitProcesses [timeout] The command will wait until all processes launch by the Hypervisor are "
    "terminated,",
    "                                if a timeout (in seconds) is specified, processes still running  at the end of "
    "it will be killed.",
    "      -delayedTimeout [timeout] The command will wait until all nodes are disconnected from other nodes,",
    "                                when the timeout (in seconds) expires all processes launched by the Hypervisor "
    "are terminated,",
    "                                the Hypervisor is stopped.",
    nullptr};
// Offers the options of stop except -delayedTimeout. The wording of the shared options is written
// out again here, so a change to one text has to be made in both.
constexpr const char* kHelpStopIfNoNodes[] = {
    "stopIfNoNodes socketPort",
    "    Stop the Hypervisor listening on socketPort only if there is no Nodes connected to it",
    "    Options:",
    "      -maintainProcess  The command will keep the QZHypervisor process alive.",
    "      -waitProcesses [timeout] The command will wait until all processes launch by the Hypervisor are "
    "terminated,",
    "                               if a timeout (in seconds) is specified, processes still running  at the end of "
    "it will be killed.",
    nullptr};
// The port 2097 is plain text here and is not taken from a constant, so it must be changed by hand
// together with the default it describes.
constexpr const char* kHelpListenOnWebSocket[] = {
    "listenOnWebSocket socketPort",
    "    Target the Hypervisor listening on socketPort and make it listen on a websocket port.",
    "    The default websocket port is 2097. Launch the Hypervisor with settings from a file to overwrite this value.",
    nullptr};
// The statuses 0 to 4 repeat LinkStatus in the link command, and 31 and 32 are those of
// getLinksListFromArgs. Scripts rely on these numbers, so a status added there needs its line
// here. Link also prints this text itself when an unexpected argument follows the list.
constexpr const char* kHelpLink[] = {
    "link socketPort hostname:port [hostname:port ...] [-o file] [-maxTries n]",
    "    Link the Hypervisor listening on socketPort to the Hypervisor on hostname:port.",
    "    hostname can be a dns name or an ip, and port is the socket port where the distant hypervisor is listening.",
    "    You can provide a list of hostnames and ports.",
    "    Options:",
    "      -o file      Redirect the output into the given file.",
    "      -maxTries n  Specify the maximum number of tries during link.",
    "    Exit status: 0 every hypervisor linked, 2 none could be linked, 3 the Hypervisor on socketPort did not "
    "answer,",
    "      4 some hypervisors linked and others not, 1 the output file cannot be opened, 31 or 32 a wrong or "
    "missing hostname:port.",
    nullptr};
// The options stand before the executable in the usage line because the words after it are
// described as the new process's own arguments.
constexpr const char* kHelpExecute[] = {
    "execute socketPort [-showWindow] [-respawn] [-o file] executable [argument_1 argument_2 argument_3 ...]",
    "    Target the Hypervisor listening on socketPort and make it execute a new process.",
    "    The optional list of arguments is used to start the executable.",
    "    Options:",
    "      -showWindow  Display the windows created by the process. By default, they are are hidden.",
    "      -respawn     When the process ends, if the return code is NOT zero, the Hypervisor will relaunch it with "
    "the same list of arguments.",
    "      -o file      Redirect the output into the given file.",
    nullptr};
constexpr const char* kHelpGraph[] = {
    "graph socketPort", "    Show the graph information of the Hypervisor listening on socketPort.", nullptr};
constexpr const char* kHelpUsage[] = {
    "usage socketPort", "    Show the usage information of the Hypervisor listening on socketPort.", nullptr};
constexpr const char* kHelpSettings[] = {
    "settings socketPort", "    Show the HypervisorSettings of the Hypervisor listening on socketPort.", nullptr};
// Both forms fit one command because GetHypervisorUrl accepts either a bare port or a host with
// its port as argument 1.
constexpr const char* kHelpAddProvisioning[] = {
    "addProvisioning socketPort [-group groupName] file or addProvisioning ip:socketPort [-group groupName] file ",
    "    Add the pools listed in the file to the process provisioning pools of the Hypervisor listening on "
    "socketPort.",
    "    If -group is specified, addProvisioning will be sent to the hypervisors belonging to this group and only "
    "them.",
    nullptr};
constexpr const char* kHelpRemoveProvisioning[] = {
    "removeProvisioning socketPort [-group groupName] pool or removeProvisioning ip:socketPort [-group groupName] "
    "pool ",
    "    Remove the given pool from the process provisioning pools of the Hypervisor listening on socketPort.",
    "    If -group is specified, removeProvisioning will be sent to the hypervisors belonging to this group and only "
    "them.",
    nullptr};
constexpr const char* kHelpKillProcesses[] = {
    "killProcesses socketPort -pool pool1 [pool2 ...]",
    "    Kill all the processes, on the local machine only, containing nodes from pools given as arguments", nullptr};
// The brackets are nested: privateIP can only follow rc, so a caller that has a private IP but no
// failure to report writes 0 for rc.
constexpr const char* kHelpTransmit[] = {
    "transmit socketPort URI nodeWebPort [rc [privateIP]]",
    "    Transmit the URI to the Hypervisor listening on socketPort.",
    "    The targeted node has webPort equals to nodeWebPort.",
    "    rc (0 when left out) other than 0 says that the reverse proxy could not reach the URI;",
    "    privateIP is the private IP of the targeted node.",
    nullptr};
// The -port option is a global one that Authentication reads through GetPort. When it is missing
// or not above 0, the node keeps its default connection settings.
constexpr const char* kHelpAuthentication[] = {
    "authentication [socketPort] [-port authNodePort]",
    "    Launch a Node that will perform the http request for the authentication", nullptr};
// Probes reads the file as argument 2, so a file can be named only when something stands in the
// place of socketPort.
constexpr const char* kHelpProbes[] = {
    "probes [socketPort] [file]",
    "    Launch a Node that will collect user defined metrics",
    "    The probes are those of the file's \"probes\" array (name, library and function of each).", nullptr};
constexpr const char* kHelpGrid[] = {
    "grid socketPort -set hostname:port [hostname:port ...]",
    "    Set the hypervisors participating to the grid.",
    "    hostname can be a dns name or an ip, and port is the socket port where the distant hypervisor is listening.",
    "    You can provide a list of hostnames and ports.",
    nullptr};
constexpr const char* kHelpElasticScalability[] = {
    "elasticScalability socketPort (-start|-stop|-status|-rollingUpgrade newVersion)",
    "    start : Start the Elastic Scalability process.",
    "    stop  : Stop the Elastic Scalability process.",
    "    status: Returns the status of the Elastic Scalability process.",
    "    rollingUpgrade: start the rolling upgrade for Elastic Scalability managed VMs. newVersion is the new Service "
    "Definition Version",
    nullptr};
constexpr const char* kHelpFreeze[] = {"freeze socketPort", "    Freeze the Hypervisor listening on socketPort.",
                                       nullptr};
constexpr const char* kHelpUnfreeze[] = {"unfreeze socketPort",
                                         "    Unfreeze the Hypervisor listening on socketPort.", nullptr};
constexpr const char* kHelpSecret[] = {"secret socketPort name key",
                                       "    Send the secret to the Hypervisor listening on socketPort.", nullptr};
constexpr const char* kHelpAddMonitoringUsers[] = {
    "addMonitoringUsers socketPort user1 [user2 ...]",
    "    Add users to the list of users that are allowed to use the monitoring webapp on this Hypervisor", nullptr};
constexpr const char* kHelpRemoveMonitoringUsers[] = {
    "removeMonitoringUsers socketPort user1 [user2 ...]",
    "    Remove users from the list of users that are allowed to use the monitoring webapp on this Hypervisor",
    nullptr};
constexpr const char* kHelpHelp[] = {"help", "    Produce this help message.", nullptr};

// Prints up to the nullptr that ends each array. An array without it would be read past its end,
// and one holding nothing else prints nothing. Each line gets its newline here, so the texts carry
// none and the output ends with one, as HelpPrinter requires.
void printHelp(const char* const* lines) {
  for (; *lines; ++lines) std::cout << *lines << '\n';
  std::cout << std::flush;
}

}  // namespace

// Every command in help order: name and handler.
#define QZ_CONTROLLER_COMMANDS(X) \
  X("start", Start) \
  X("restart", Restart) \
  X("stop", Stop) \
  X("stopIfNoNodes", StopIfNoNodes) \
  X("listenOnWebSocket", ListenOnWebSocket) \
  X("link", Link) \
  X("execute", Execute) \
  X("graph", Graph) \
  X("usage", Usage) \
  X("settings", Settings) \
  X("addProvisioning", AddProvisioning) \
  X("removeProvisioning", RemoveProvisioning) \
  X("killProcesses", KillProcesses) \
  X("transmit", Transmit) \
  X("authentication", Authentication) \
  X("probes", Probes) \
  X("grid", Grid) \
  X("elasticScalability", ElasticScalability) \
  X("freeze", Freeze) \
  X("unfreeze", Unfreeze) \
  X("secret", Secret) \
  X("addMonitoringUsers", AddMonitoringUsers) \
  X("removeMonitoringUsers", RemoveMonitoringUsers) \
  X("help", Help)

// Turns one row of the table into one member function: the row with Link defines
// Controller::HelpLink, which prints kHelpLink. A new command therefore needs its row, an array of
// the matching name, and both the handler and its Help function declared in Controller. The name
// parameter is unused, but it must stay because both expansions share the same rows.
#define QZ_HELP_PRINTER(name, Handler) \
  void Controller::Help##Handler() { printHelp(kHelp##Handler); }
// Expanded outside the unnamed namespace because it defines members of Controller. No semicolon
// follows, since each row already expands to a complete function.
QZ_CONTROLLER_COMMANDS(QZ_HELP_PRINTER)
#undef QZ_HELP_PRINTER

void Controller::Fill(ControllerArgs& args) {
// Ends in a semicolon, unlike the printer macro, because each row becomes a statement inside Fill.
// The row for link becomes args.Add("link", &Controller::Link, &Controller::HelpLink).
#define QZ_ADD_COMMAND(name, Handler) args.Add(name, &Controller::Handler, &Controller::Help##Handler);
  // Commands are added in the order of the table, so moving a row changes the order in which they
  // are registered.
  QZ_CONTROLLER_COMMANDS(QZ_ADD_COMMAND)
#undef QZ_ADD_COMMAND
}

// Returns 0 as a normal exit status; a negative value would be taken for wrong arguments, as
// Handler defines it.
int Controller::Help(const ControllerArgs& args) {
  args.DisplayHelp();
  return 0;
}

// Gives the address as written, without checking it or looking at the environment. commandTarget
// is the function that does both.
std::string Controller::GetHypervisorUrl(const ControllerArgs& args) {
  if (args.GetInt(1) >= 1) return "127.0.0.1:" + args.GetString(1);
  return args.GetString(1);
}

// Refuses WebSocket addresses, because the commands that use this send their message over another
// kind of connection. Other addresses, https ones included, come back unchanged.
std::string Controller::CheckAndGetHypervisorUrl(const ControllerArgs& args) {
  const std::string url = GetHypervisorUrl(args);
  if ((url.size() > 4 && url.rfind("ws://", 0) == 0) || (url.size() > 5 && url.rfind("wss://", 0) == 0)) {
    std::cout << "ERROR: cannot connect to target hypervisor through websocket: \n" << std::flush;
    // An empty result has two meanings: refused here with a message, or no address given. Callers
    // tell them apart by looking at argument 1 again, as commandTarget and Link do.
    return std::string();
  }
  return url;
}

// Joins the three steps that settle a target: read the argument, fall back to the environment,
// probe the address. An empty result means that the reason has already been printed, so callers
// add no message of their own.
std::string commandTarget(const ControllerArgs& args) {
  std::string url = Controller::CheckAndGetHypervisorUrl(args);
  // A WebSocket target was refused with its message; a missing or empty one
  // is the hypervisor of QZ_HYPERVISOR_PORT.
  if (url.empty() && !args.GetString(1).empty()) return url;
  // May change url: when it is empty, checkTarget fills in the address from the environment before
  // probing it. The value returned below is therefore not always the one read above.
  if (!checkTarget(args, url)) return std::string();
  return url;
}

// The form for commands that send a single message to the hypervisor named by argument 1. It
// settles the address, then passes the work to the overload that takes a url.
int Controller::SendMessageAndWait(const ControllerArgs& args, const Message& message, std::string* answer) {
  const std::string url = commandTarget(args);
  // Nothing is sent and nothing more is printed here, since commandTarget has already said why.
  if (url.empty()) return kRemoteNoNode;
  // Has the other overload print its own errors and wait up to kTimeoutMs. The answer pointer is
  // handed on as the caller gave it.
  return SendMessageAndWait(url, message, answer, true, kTimeoutMs);
}

}  // namespace QZ
