// Commands that send one control message to a running hypervisor and turn
// its answer into the exit status: listenOnWebSocket, execute, graph, usage,
// settings, addProvisioning, removeProvisioning, killProcesses, transmit,
// grid, elasticScalability, freeze, unfreeze, secret, addMonitoringUsers and
// removeMonitoringUsers.
#include "hypervisorcli/QZControllerMessages.h"

#include <iostream>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJsonDiagnostics.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"

namespace QZ {

namespace {

// Set in the processes that a hypervisor provisioned.
constexpr const char* kNodeIndexVariable = "QZ_NODE_INDEX";

// Wraps a finished JSON object as a message to send. The status stays at its default 0 and plays
// no part, because once send is true the exit status comes from the exchange with the hypervisor.
RemoteCommandMessage sendMessage(const JSON::JOStream& json) {
  RemoteCommandMessage out;
  out.send = true;
  out.message = json.ToString();
  return out;
}

// The opposite of sendMessage: send stays false, so sendRemoteCommand returns this status without
// contacting a hypervisor. The builders use -1 for a line of the wrong shape and 1 where they have
// already printed the reason themselves.
RemoteCommandMessage endWith(int status) {
  RemoteCommandMessage out;
  out.status = status;
  return out;
}

// For commands that carry no data: the whole message is the "_" member, which names the kind of
// message in every builder here.
RemoteCommandMessage keyOnly(const char* key) {
  JSON::JOStream json;
  json.Add("_", key);
  return sendMessage(json);
}

// Collects the arguments from index first to the end of the line, in order. When first is at or
// past the end the result is an empty list, so callers that need at least one entry check Size()
// beforehand.
std::vector<std::string> argumentsFrom(const ControllerArgs& args, std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < args.Size(); ++i) out.push_back(args.GetString(i));
  return out;
}

// execute target [-showWindow] [-respawn] [-o file] executable [arguments]:
// options are looked for at arguments 2 and 3 only, and "-o" ends them.
RemoteCommandMessage executeMessage(const ControllerArgs& args) {
  // Argument 0 is the command and 1 the target, so fewer than three means that no program was
  // given.
  if (args.Size() < 3) return endWith(-1);
  JSON::JOStream json;
  // Inside a provisioned process the program is not started: the message becomes an error for the
  // hypervisor to publish. failsAnyway is needed because delivering that error can succeed, and
  // the caller must still see a failure.
  if (isEnvSet(kNodeIndexVariable)) {
    json.Add("_", "publishError");
    json.Add("fromController", true);
    json.Add("message", "Do not call QZHypervisor inside process provisioning");
    RemoteCommandMessage out = sendMessage(json);
    out.failsAnyway = true;
    return out;
  }
  // Bits that are combined in flags, so both options together give 3.
  constexpr int kShowWindow = 1, kRespawn = 2;
  int flags = 0;
  std::string output;
  std::size_t executable = 2;
  // executable is the index where the program is expected, and it moves on with each option read.
  // For "execute target -showWindow -o out.txt prog a", argument 2 sets flag 1 and moves it to 3,
  // then "-o" takes argument 4 as the output and moves it to 5, where prog stands. Any other word
  // stops the loop and is taken as the program.
  for (std::size_t at = 2; at <= 3 && at == executable; ++at) {
    const std::string option = args.GetString(at);
    if (option == "-showWindow") {
      flags |= kShowWindow;
      ++executable;
    } else if (option == "-respawn") {
      flags |= kRespawn;
      ++executable;
    } else if (option == "-o") {
      output = args.GetString(at + 1);
      executable += 2;
      break;
    } else {
      break;
    }
  }
  json.Add("_", "execute");
  // The program and its own arguments travel as one string, starting at the index found above.
  json.Add("executable", StringView(args.GetStringAfter(executable)));
  json.Add("filename", StringView(output));
  json.Add("flags", flags);
  json.Add("answer", true);
  return sendMessage(json);
}

RemoteCommandMessage killProcessesMessage(const ControllerArgs& args) {
  // At least four arguments guarantee one pool name after "-pool", so an empty pool list is never
  // sent.
  if (args.Size() < 4 || args.GetString(2) != "-pool") return endWith(-1);
  JSON::JOStream json;
  json.Add("_", "killProcesses");
  json.Add("pools", argumentsFrom(args, 3));
  return sendMessage(json);
}

RemoteCommandMessage transmitMessage(const ControllerArgs& args) {
  // The url and port are required. The return code and private IP are optional but positional: a
  // private IP can only be given after a return code, as argument 5.
  if (args.Size() < 4 || args.Size() > 6) return endWith(-1);
  JSON::JOStream json;
  json.Add("_", "transmit");
  json.Add("url", StringView(args.GetString(2)));
  json.Add("port", args.GetInt(3));
  // Optional members are left out of the message when not given, rather than sent with a default
  // value.
  if (args.Size() >= 5) json.Add("rc", args.GetInt(4));
  if (args.Size() == 6) json.Add("privateIP", StringView(args.GetString(5)));
  return sendMessage(json);
}

RemoteCommandMessage gridMessage(const ControllerArgs& args) {
  const std::string action = args.GetString(2);
  if (action == "-add" || action == "-remove") {
    // Nothing would change: say so rather than report success.
    printCommandError(args, "grid " + action + " is not available: give the whole grid with -set hostname:port...");
    return endWith(1);
  }
  if (action != "-set") return endWith(-1);
  std::vector<HypervisorIdentifier> list;
  std::size_t index = 3;
  // The list starts after "-set". A nonzero result from the reader becomes the exit status as it
  // is, and no part of the grid is sent.
  const int read = getLinksListFromArgs(list, args, index, std::string());
  if (read != 0) return endWith(read);
  std::vector<JSON::JOStream> set;
  // Each hypervisor is serialized into an object of its own, so "set" becomes an array of objects
  // in the order of the line.
  for (const HypervisorIdentifier& hypervisor : list) {
    JSON::JOStream one;
    hypervisor.Serialize(one);
    set.push_back(std::move(one));
  }
  JSON::JOStream json;
  json.Add("_", "grid");
  json.Add("set", set);
  return sendMessage(json);
}

RemoteCommandMessage elasticScalabilityMessage(const ControllerArgs& args) {
  const std::string action = args.GetString(2);
  // The action is sent as typed, dash included, so only these four spellings may pass.
  if (action != "-start" && action != "-stop" && action != "-status" && action != "-rollingUpgrade")
    return endWith(-1);
  JSON::JOStream json;
  json.Add("_", "elasticScalability");
  json.Add("action", StringView(action));
  if (action == "-rollingUpgrade") json.Add("newPodDefVersion", StringView(args.GetString(3)));
  RemoteCommandMessage out = sendMessage(json);
  // Makes sendRemoteCommand print the answer and look at its "status" member, since a delivered
  // message can still report an error.
  out.statusInAnswer = true;
  return out;
}

// Freeze and unfreeze share one message key; the boolean alone tells them apart.
RemoteCommandMessage freezeMessage(bool status) {
  JSON::JOStream json;
  json.Add("_", "freeze");
  json.Add("status", status);
  return sendMessage(json);
}

RemoteCommandMessage secretMessage(const ControllerArgs& args) {
  if (args.Size() > 4) return endWith(-1);
  // Checked before building, so an empty name or key ends with status 1 and its own explanation,
  // while extra arguments give -1.
  if (args.GetString(2).empty() || args.GetString(3).empty()) {
    printCommandError(args, "secret needs a name and a key, neither empty: nothing was sent");
    return endWith(1);
  }
  JSON::JOStream json;
  json.Add("_", "secret!");
  json.Add("name", StringView(args.GetString(2)));
  json.Add("key", StringView(args.GetString(3)));
  return sendMessage(json);
}

// key serves both as the message's "_" member and as the command name in the printed error, so
// adding and removing users differ only in that string.
RemoteCommandMessage usersMessage(const ControllerArgs& args, const char* key) {
  if (args.Size() < 3) {
    printCommandError(args, std::string(key) + " needs at least one user: nothing was sent");
    return endWith(1);
  }
  JSON::JOStream json;
  json.Add("_", key);
  json.Add("users", argumentsFrom(args, 2));
  return sendMessage(json);
}

// The message is built first, then the target is taken.
int sendRemoteCommand(const ControllerArgs& args) {
  const RemoteCommandMessage built = remoteCommandMessage(args);
  // Refused lines end here, before any exchange with a hypervisor.
  if (!built.send) return built.status;
  if (built.statusInAnswer) {
    std::string answer;
    const int result = Controller::SendMessageAndWait(args, Message(built.message), &answer);
    // The answer is printed before it is interpreted, so the user sees it whether it reports
    // success or an error.
    if (!answer.empty()) std::cout << answer << '\n' << std::flush;
    JSON::JIStream object;
    // Only an exchange that succeeded can be turned into an error by its answer. A failed exchange
    // keeps its own status, and an answer that does not parse as JSON leaves the result unchanged.
    const bool error = result == kRemoteOk && object.Parse(StringView(answer), true) &&
                       object.ReadStringView("status").ToString() == "error";
    return error ? kRemoteError : result;
  }
  const int result = Controller::SendMessageAndWait(args, Message(built.message));
  return built.failsAnyway ? kRemoteNoNode : result;
}

// addProvisioning and removeProvisioning: the file or pool, and "-group
// group" before or after it.  False for wrong arguments.
bool provisioningArguments(const ControllerArgs& args, std::string& group, std::string& operand) {
  if (args.Size() < 3) return false;
  // Finds "-group" at argument 2 or 3, with 0 meaning absent. "-group g file" gives 2, so the
  // group is argument 3 and the operand 4; "file -group g" gives 3, so the group is argument 4 and
  // the operand 2.
  const std::size_t at = args.GetString(2) == "-group" ? 2 : args.GetString(3) == "-group" ? 3 : 0;
  if (at == 0) {
    operand = args.GetString(2);
    return args.Size() == 3;
  }
  if (args.Size() != 5) return false;
  group = args.GetString(at + 1);
  operand = args.GetString(at == 2 ? 4 : 2);
  return true;
}

}  // namespace

// Chooses the builder by argument 0 alone and sends nothing itself. A name that matches no branch
// gives -1, so a new command needs a branch here as well as its Controller method.
RemoteCommandMessage remoteCommandMessage(const ControllerArgs& args) {
  const std::string name = args.GetString(0);
  if (name == "listenOnWebSocket") {
    if (args.Size() > 2) return endWith(-1);
    JSON::JOStream json;
    json.Add("_", "listenOnWebSocket");
    json.Add("answer", true);
    return sendMessage(json);
  }
  if (name == "execute") return executeMessage(args);
  if (name == "graph") return keyOnly("graph");
  if (name == "usage") {
    JSON::JOStream json;
    json.Add("_", "usage?");
    json.Add("mode", 1);
    return sendMessage(json);
  }
  if (name == "settings") return keyOnly("settings?");
  if (name == "killProcesses") return killProcessesMessage(args);
  if (name == "transmit") return transmitMessage(args);
  if (name == "grid") return gridMessage(args);
  if (name == "elasticScalability") return elasticScalabilityMessage(args);
  if (name == "freeze") return freezeMessage(true);
  if (name == "unfreeze") return freezeMessage(false);
  if (name == "secret") return secretMessage(args);
  if (name == "addMonitoringUsers") return usersMessage(args, "addMonitoringUsers");
  if (name == "removeMonitoringUsers") return usersMessage(args, "removeMonitoringUsers");
  return endWith(-1);
}

// These methods share one body: the command name in argument 0, not the method called, decides
// which message is built.
int Controller::ListenOnWebSocket(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Execute(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Graph(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Usage(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Settings(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::KillProcesses(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Transmit(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Grid(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::ElasticScalability(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Freeze(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Unfreeze(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::Secret(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::AddMonitoringUsers(const ControllerArgs& args) { return sendRemoteCommand(args); }
int Controller::RemoveMonitoringUsers(const ControllerArgs& args) { return sendRemoteCommand(args); }

// The file is checked and parsed before the target is looked up, so a missing or malformed file is
// reported without needing a hypervisor. Wrong arguments give -1; the later failures give
// kRemoteNoNode.
int Controller::AddProvisioning(const ControllerArgs& args) {
  std::string group, path;
  if (!provisioningArguments(args, group, path)) return -1;
  if (!fileExist(path.c_str())) {
    std::cout << "ERROR: file not found: " << path << '\n' << std::flush;
    return kRemoteNoNode;
  }
  JSON::JIStream pools;
  std::string reason;
  if (!JSON::parseObjectFile(path.c_str(), pools, true, reason)) {
    // Where the text stops being one JSON object, when the reader can tell.
    std::cout << "ERROR: invalid file: " << path << (reason.empty() ? std::string() : " (" + reason + ")") << '\n'
              << std::flush;
    return kRemoteNoNode;
  }
  const std::string url = commandTarget(args);
  if (url.empty()) return kRemoteNoNode;
  // The parsed file content itself becomes the message, and the overload taking a url sends it
  // with the group, which is empty when "-group" was not given.
  JSON::JOStream message(pools);
  return AddProvisioning(url, message, group);
}

// Follows the same path as AddProvisioning without the file steps: the operand is a pool name and
// is passed on unread.
int Controller::RemoveProvisioning(const ControllerArgs& args) {
  std::string group, pool;
  if (!provisioningArguments(args, group, pool)) return -1;
  const std::string url = commandTarget(args);
  if (url.empty()) return kRemoteNoNode;
  return RemoveProvisioning(url, pool, group);
}

}  // namespace QZ
