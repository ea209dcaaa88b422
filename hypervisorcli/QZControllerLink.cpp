// The link command: joins the local hypervisor to the listed ones, asking
// for each pair the hypervisor that orders first to link to the other, in
// passes one second apart, until every link succeeded or used up its tries.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "runtime/process/QZProcessSync.h"
#include "runtime/transport/QZWebConnect.h"

namespace QZ {

namespace {

// Exit statuses of the link command.
enum LinkStatus : int {
  kAllLinked = 0,
  kBadOutputFile = 1,
  kNoneLinked = 2,
  kNoLocalHypervisor = 3,
  kSomeLinksFailed = 4,  // some hypervisors linked, others given up
};

constexpr int kDirectTimeoutMs = 5000;
constexpr double kPassSeconds = 1.0;
// BUSY answers that cost no try. With 20 tries, a hypervisor that only answers BUSY is given up at
// its 25th answer.
constexpr int kFirstFreeBusyAnswers = 5;

// One hypervisor's progress. A tries value of 0 or more counts the tries used and keeps the entry
// pending; the two negative values are final.
struct LinkInfo {
  HypervisorIdentifier identifier;
  std::int32_t tries = 0;  // -1 linked, -2 given up
  std::int32_t busy = 0;
};

constexpr std::int32_t kLinked = -1, kGivenUp = -2;

JSON::JOStream identifierJson(const HypervisorIdentifier& identifier) {
  JSON::JOStream json;
  identifier.Serialize(json);
  return json;
}

std::string directUrl(bool secure, const HypervisorIdentifier& identifier) {
  return (secure ? "https://" : "") + identifier.Stringify();
}

// Sends message and reads its answer ("ERROR ABORT" when none came).
int sendForAnswer(const std::string& url, const JSON::JOStream& message, bool printErrors, int timeoutMs,
                  std::string& answer) {
  // Set before the url test, so that a caller never reads a leftover answer, even when nothing was
  // sent.
  answer = "ERROR ABORT";
  if (url.empty()) return kRemoteNoNode;
  return Controller::SendMessageAndWait(url, message.ToMessage(), &answer, printErrors, timeoutMs);
}

// What a hypervisor's refusal says: the text after "ERROR:" when there is
// some, else the answer whole (a peer's answer may be as short as it likes).
std::string refusalText(const std::string& answer) {
  static const std::string kPrefix = "ERROR:";
  // "ERROR: full" gives "full". With only blanks after the prefix, the whole answer is returned,
  // so the printed message is never left without a reason.
  if (answer.rfind(kPrefix, 0) == 0) {
    const std::size_t at = answer.find_first_not_of(' ', kPrefix.size());
    if (at != std::string::npos) return answer.substr(at);
  }
  return answer;
}

bool sameHostName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Runs in stages that depend on each other: ask the local hypervisor for its private address, read
// the list with it, agree on everyone's address, link in passes, then report. Once finish exists,
// each return goes through it so that a waiting parent is signalled.
int Controller::Link(const ControllerArgs& args) {
  // Without arguments: the usage.
  if (args.Size() < 2) return -1;
  ProcessShmSync sync;
  const std::shared_ptr<ProcessSync::Signaler> signaler = sync.CreateSignaler();
  // The parent (a start command) learns the outcome, not only the end.
  auto finish = [&signaler](int status) {
    if (signaler) signaler->Signal({static_cast<std::uint32_t>(status), 0});
    return status;
  };

  std::string target = CheckAndGetHypervisorUrl(args);
  // An empty target is the hypervisor of QZ_HYPERVISOR_PORT (a WebSocket one
  // was refused, said).
  if (target.empty() && (!args.GetString(1).empty() || !resolveDefaultTarget(args, target)))
    return finish(kNoLocalHypervisor);
  std::string privateIP;
  JSON::JOStream question;
  question.Add("_", "getPrivateIP");
  if (sendForAnswer(target, question, true, kTimeoutMs, privateIP) != 0) {
    const std::string named = target.empty() ? args.GetString(1) : target;
    // A hypervisor that refused says why.
    if (isHypervisorsError(privateIP))
      printCommandError(args, "link: the hypervisor " + named + " answered: " + refusalText(privateIP));
    else
      printCommandError(args, "link: the hypervisor " + named + " did not answer: is it running?");
    return finish(kNoLocalHypervisor);
  }

  std::vector<HypervisorIdentifier> listed;
  // For "link 2000 a:1 b:2 -o f" the list ends with index 3, so "-o" is found at 4, its file at 5,
  // and the first argument not allowed would be 6.
  std::size_t index = 2;
  const int listStatus = getLinksListFromArgs(listed, args, index, privateIP);
  if (listStatus == 32) printCommandError(args, "link needs at least one hostname:port after the hypervisor's port");
  if (listStatus != 0) return finish(listStatus);
  const bool output = index + 1 < args.Size() && args.GetString(index + 1) == "-o";
  // Nothing may follow the list but "-o file".
  const std::size_t after = output ? index + 3 : index + 1;
  if (after < args.Size()) {
    std::cout << "ERROR: Wrong number of arguments for 'link': unexpected argument '" << args.GetString(after)
              << "'\n\nUsage:\n  QZHypervisor " << std::flush;
    HelpLink();
    return finish(1);
  }
  if (output && !redirect(args.GetString(index + 2))) return finish(kBadOutputFile);

  std::vector<LinkInfo> entries;
  for (const HypervisorIdentifier& identifier : listed) entries.push_back(LinkInfo{identifier});

  std::string host, path;
  int port = -1;
  bool secure = false;
  // Only the port and the scheme are used further on: the port completes this hypervisor's
  // identity, and the scheme is applied to every peer.
  splitUrl(target, host, port, path, secure);
  const HypervisorIdentifier self(privateIP, static_cast<unsigned>(port), NodeUid(nullptr));
  const std::string localHost = getHostname(false);
  bool found = false;
  // Looks for this hypervisor in the list, by private address or by host name with the same port.
  // A match by name is rewritten to self, so that the later comparisons with self hold.
  for (LinkInfo& entry : entries) {
    if (entry.identifier == self) {
      found = true;
      break;
    }
    if (entry.identifier.GetPort() == self.GetPort() && sameHostName(entry.identifier.GetHostname(), localHost)) {
      entry.identifier = self;
      found = true;
      break;
    }
  }
  // Adding self when it was not listed means entries is never empty, and the participants sent to
  // the others include this hypervisor.
  if (!found) {
    entries.push_back(LinkInfo{self});
    std::sort(entries.begin(), entries.end(),
              [](const LinkInfo& a, const LinkInfo& b) { return a.identifier < b.identifier; });
  }

  // Every participant names itself by its own private address.
  for (LinkInfo& entry : entries) {
    std::string answer;
    // A peer that does not answer, or answers with an error, keeps its listed address; it may
    // still be linked later. The port is always the listed one.
    if (sendForAnswer(directUrl(secure, entry.identifier), question, false, kDirectTimeoutMs, answer) == 0 &&
        !answer.empty() && answer.rfind("ERROR", 0) != 0)
      entry.identifier = HypervisorIdentifier(answer, entry.identifier.GetPort(), NodeUid(nullptr));
  }

  std::vector<JSON::JOStream> links;
  // Built only after the addresses are settled, so that each participant receives the same list.
  for (const LinkInfo& entry : entries) links.push_back(identifierJson(entry.identifier));
  JSON::JOStream message;
  message.Add("_", "link");
  message.Add("links", links);

  const bool repairing = args.IsRepairing();
  const int maxTries = args.GetMaxTries();
  auto pending = [&entries] {
    for (const LinkInfo& entry : entries)
      if (entry.tries >= 0) return true;
    return false;
  };
  double t0 = getCurrentTime();
  std::size_t cursor = 0;
  while (pending()) {
    // A pass has ended. One that took 0.3 seconds is followed by a wait of 700 ms, while one
    // longer than a second is followed by the next at once.
    if (cursor >= entries.size()) {
      const double elapsed = getCurrentTime() - t0;
      if (elapsed < kPassSeconds) sleep(static_cast<int>((kPassSeconds - elapsed) * 1000.0));
      t0 = getCurrentTime();
      cursor = 0;
    }
    LinkInfo& entry = entries[cursor++];
    if (entry.tries < 0) continue;

    message.Add("linkto", identifierJson(entry.identifier));
    message.Add("myself", identifierJson(self));
    // Sent only for a link between at most two participants, and never during a repair.
    if (entries.size() <= 2 && !repairing) message.Add("fastRepair", true);
    // The entry for self goes through the loop like the others, but without any output.
    const bool printing = entry.identifier != self && !repairing;
    if (printing) std::cout << self.GetPort() << " Trying to link to " << entry.identifier.Stringify();

    std::string answer;
    int result;
    // The hypervisor that orders first starts the link, so both sides of a pair agree on the
    // direction. If that is the peer, the roles are swapped and it is asked directly, with the
    // shorter time-out; otherwise the local one is asked.
    if (entry.identifier < self) {
      message.Add("myself", identifierJson(entry.identifier));
      message.Add("reverseLink", true);
      message.Add("linkto", identifierJson(self));
      result = sendForAnswer(directUrl(secure, entry.identifier), message, false, kDirectTimeoutMs, answer);
    } else {
      message.Add("reverseLink", false);
      result = sendForAnswer(target, message, true, kTimeoutMs, answer);
    }

    const bool busy = answer == "BUSY";
    // A BUSY answer arrives with result 0, so the result alone does not prove a link.
    if (result == 0 && !busy) {
      entry.tries = kLinked;
      if (printing) {
        Log::HypervisorLinkSucceeded(self, entry.identifier);
        std::cout << ": ok\n" << std::flush;
      }
      continue;
    }
    if (result != 0) ++entry.tries;
    if (busy && entry.busy++ >= kFirstFreeBusyAnswers) ++entry.tries;
    // With a maximum of 0 or less, the first attempt that does not succeed already gives the entry
    // up.
    if (entry.tries >= maxTries) {
      entry.tries = kGivenUp;
      if (printing) {
        std::cout << ": KO\n" << std::flush;
        Log::HypervisorLinkFailed(self, entry.identifier);
      }
    } else if (printing) {
      if (result != 0)
        std::cout << ": failed try " << entry.tries << '\n' << std::flush;
      else
        std::cout << ": waiting " << entry.tries << '\n' << std::flush;
    }
  }

  std::string ignored;
  // Sent once the links are settled, even if some failed. Its outcome does not affect the exit
  // status.
  if (!args.GetDeployVersion().empty()) {
    JSON::JOStream canary;
    canary.Add("_", "deployCanary");
    canary.Add("version", StringView(args.GetDeployVersion()));
    sendForAnswer(target, canary, true, kTimeoutMs, ignored);
  }

  bool linked = false;
  std::vector<JSON::JOStream> failed;
  std::string failedText;
  for (const LinkInfo& entry : entries) {
    // The entry for self does not count as a link; otherwise a run that reached no peer could look
    // partly successful.
    if (entry.tries == kLinked && entry.identifier != self) linked = true;
    if (entry.tries != kGivenUp) continue;
    failed.push_back(identifierJson(entry.identifier));
    failedText += " " + entry.identifier.Stringify();
  }
  if (!failed.empty()) {
    JSON::JOStream report;
    // A repair reports the failed identifiers as data, an ordinary run as one error text. In both
    // cases the local hypervisor receives it.
    if (repairing) {
      report.Add("_", "repairStatus");
      report.Add("links", failed);
    } else {
      report.Add("_", "publishError");
      report.Add("fromController", true);
      report.Add("message", StringView("IMPOSSIBLE TO CONNECT to" + failedText));
    }
    sendForAnswer(target, report, true, kTimeoutMs, ignored);
  }

  // Every failure shows in the status: a link given up is never hidden by
  // another that succeeded.
  int status;
  // One peer linked and another given up gives 4; no peer linked gives 2. When self is the only
  // entry, linked can never become true, so only its own failure decides.
  if (entries.size() > 1)
    status = !linked ? kNoneLinked : !failed.empty() ? kSomeLinksFailed : kAllLinked;
  else
    status = failed.empty() ? kAllLinked : kNoneLinked;
  return finish(status);
}

}  // namespace QZ
