// Links between hypervisors: the "link" request, the handshake that makes
// two hypervisors linked ("doLink", "newHypervisor", "linkProof",
// "newHypervisorAdded", "addDistantNodesToNewHyp"), the nodes of a linked
// hypervisor that become distant vertices, and the repair of the links the
// grid lacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ConnectWorker;
class HypervisorInterpreter;

// How a link attempt ends.
enum class InterruptLinkReason : int { kSucceeded = 1, kError = 2, kBusy = 3 };

// With authentication on, both ends of a link prove that they hold the
// grid's link key (the file that the settings' network "linkKeyFile"
// names): each answers the other's random challenge with an HMAC-SHA256
// over its role, both challenges and both ends (the initiator's identifier
// and the target's: for the initiator, the host and port it dialled; for
// the target, its own), so that a proof made for one pair of ends passes
// for no other and a relay between two key holders gets no link.  The
// initiator also refuses a target that names itself otherwise than the host
// and port it dialled.  A hypervisor without
// a key, or with another key, is never linked, and what a linked
// hypervisor claims about its nodes' users is believed only from such a
// link.  Neither end tells the other its deployment facts (group, pools,
// load, identity service) before that end has proved the key: the target
// answers "doLink" with its proof alone, the initiator proves the key in
// "linkProof", and only then do the full "newHypervisor" and
// "newHypervisorAdded" follow.  Without authentication no proof is asked
// and "doLink" is answered in full at once.
//
// The connection to a target is made off the compute thread (a
// ConnectWorker, whose end comes back as "linkConnected"), so that no target
// makes the hypervisor wait.  One attempt runs at a time.  A "link" asked by
// a sender that proved nothing (another host's link command asking for a
// reverse link) has a short time for the connect and the target's first
// answer, and gives way to a "link" of a trusted sender (this host's link
// command, repair, -linkWith), which ends it with "BUSY".  Each kind has one
// connect thread at most.
//
// Owned by the interpreter; compute thread only.
class HypervisorLinks {
 public:
  // Seconds a handshake may take, on either end, before it is abandoned;
  // a connect asked by a trusted sender is given as long.
  static constexpr double kDefaultHandshakeTimeout = 30.0;
  // Seconds a link asked by a sender that proved nothing may take to connect
  // and get the target's first answer (the handshake's time applies then).
  static constexpr double kDefaultUnprovenTimeout = 5.0;
  // A "link" request pending longer than this counts as stale.
  static constexpr double kStaleLinkSeconds = 60.0;
  // Handshakes a target keeps open at once, in all and per source address.
  // A source past its own bound loses its oldest handshake; the bound in
  // all only ever takes one from the source that holds the most, so that
  // strangers cannot push out a handshake of another address.
  static constexpr std::size_t kMaxPendingTargets = 64;
  static constexpr std::size_t kMaxPendingTargetsPerAddress = 4;
  // Distant nodes one linked hypervisor may hold in this graph at once;
  // past it its nodes are refused and the refusal published.
  static constexpr std::size_t kDefaultMaxDistantNodes = 10000;

  explicit HypervisorLinks(HypervisorInterpreter& interpreter);
  // Stops the connects under way and waits for their threads.
  ~HypervisorLinks();
  HypervisorLinks(const HypervisorLinks&) = delete;
  HypervisorLinks& operator=(const HypervisorLinks&) = delete;

  // ---- Initiator ----
  // "link": links to "linkto" (answered on channel once the attempt ends)
  // or answers at once.  proven: the sender is a trusted local tool, a
  // linked hypervisor or a granted peer; otherwise (a reverse link asked by
  // another host's link command) its "links" are not taken into the grid,
  // and its attempt is short and gives way to a proven sender's.  0.
  int Link(const JSON::JIStream& message, Channel& channel, bool proven);
  // Starts connecting to host:port; once connected, "doLink" is sent (mode 0
  // plain, 1 fast repair, 2 reverse fast repair).  False when host:port is
  // not an address or the connect thread of this kind of sender still runs.
  bool Link(const std::string& host, int port, int mode, bool proven = true);
  // "linkConnected" (own engine): the connect numbered connect ended.
  void LinkConnected(std::int64_t connect);
  // "newHypervisor" from the target (only the link peer client is heard).
  void NewHypervisor(const JSON::JIStream& message, const Client& client);
  // "addDistantNodesToNewHyp" from the target: the link is complete.
  void AddDistantNodesToNewHyp(const JSON::JIStream& message, const Client& client);
  // "linkTimeout": the attempt numbered attempt took too long.
  void LinkTimedOut(std::int64_t attempt);

  // ---- Target ----
  // "doLink" from an initiator on client.  With authentication on it is
  // answered with this end's proof alone; its facts follow "linkProof".
  void DoLink(const JSON::JIStream& message, const Client& client, Channel& channel);
  // "linkProof" from an initiator that "doLink" was answered to: once it
  // proves the key, the full "newHypervisor".
  void LinkProof(const JSON::JIStream& message, const Client& client);
  // "newHypervisorAdded" from an initiator that "doLink" was answered to.
  void NewHypervisorAdded(const JSON::JIStream& message, const Client& client);

  // ---- Compatibility checks (on a "newHypervisor") ----
  // False with the end of the refusal text in reason.
  bool CheckCredentials(const JSON::JIStream& message, std::string& reason) const;
  bool CheckGridLimits(const JSON::JIStream& message) const;
  bool CheckHypervisorMode(const JSON::JIStream& message) const;
  bool CheckDistantProvisioning(const JSON::JIStream& message) const;

  // ---- Distant nodes ----
  // Pools, load, monitoring users and own nodes, for the hypervisor of
  // table index index.
  void FillDistantMessage(int index, JSON::JOStream& message) const;
  // Takes over the pools and nodes that a handshake message announces.
  void DistantHypervisor(const JSON::JIStream& message, const Client& client);
  // "addDistantNode" (and each element of "distantNodes") from a linked
  // hypervisor: a distant vertex for a node it registered.  False when the
  // node was refused for the bound of distant nodes.
  struct Batch;
  bool AddDistantNode(const JSON::JIStream& record, const Client& client, Batch* batch = nullptr);
  // "setDistantNodeIdentifier" from a linked hypervisor.
  void SetDistantNodeIdentifier(const JSON::JIStream& message, const Client& client);

  // ---- Ending ----
  // Ends the attempt (empty reason: succeeded, "busy", else an error that is
  // published) and removes client.  0.
  int InterruptLink(const Client& client, const std::string& reason);
  void ExitCreatingLink(InterruptLinkReason reason);
  // "removeLink" from a linked hypervisor that cannot reach this one.
  void RemoveLink(const Client& client);
  // A client went away: its pending handshake goes with it.
  void Forget(const Client& client);

  // ---- Repair ----
  // Starts "QZHypervisor -q link <own address> <missing links> -maxTries 1
  // -repair" when no repair runs and the grid lacks a due link.
  void CheckAndRepairLinks();
  // Whether commandLine is such a repair command.
  static bool IsRepairCommand(const std::string& commandLine);

  // ---- State, for the dispatch and tests ----
  bool IsLinkPending() const { return getImpl(channel_) != nullptr; }
  int GetLinkState() const { return state_; }
  void SetHandshakeTimeout(double seconds) { handshakeTimeout_ = seconds; }
  // Set before the run.
  void SetUnprovenTimeout(double seconds) { unprovenTimeout_ = seconds; }
  // Set before the run.
  void SetMaxDistantNodes(std::size_t count) { maxDistantNodes_ = count; }
  double GetHandshakeTimeout() const { return handshakeTimeout_; }
  std::size_t GetPendingTargets() const { return targets_.size(); }
  // The grid's link key ("" when none): read from the settings' file when
  // the file changed (its device, inode, size or modification time), so
  // that a new key needs no restart and a flood of handshakes costs no
  // reads of the disk.
  std::string LinkKey() const;

 private:
  // A "doLink" answered by this target, waiting for "newHypervisorAdded".
  struct PendingTarget {
    HypervisorIdentifier origin;
    std::string address;  // the initiator's source address
    std::string uniqueName;
    std::string initiatorChallenge, ownChallenge;
    bool fastRepair = false;
    bool proven = false;  // the initiator's "linkProof" held
    double since = 0.0;
  };
  // The full "newHypervisor": this hypervisor's deployment facts, pools,
  // load and (with authentication) identity-service settings.
  void WriteFacts(JSON::JOStream& answer, const PendingTarget& pending) const;
  // This target's challenge and, with a key, its proof.
  void WriteProof(JSON::JOStream& answer, const std::string& key, const PendingTarget& pending) const;

  // The link this hypervisor still holds with a former instance of
  // identifier: the table holds its host and port under another uid, since
  // it restarted before this end noticed that the old link was gone.  An
  // empty client when there is none.
  Client FormerInstance(const HypervisorIdentifier& identifier) const;
  // Authentication is on here: links need the key's proofs.
  bool NeedsProof() const;
  // HMAC-SHA256 under key of the role, both challenges and both ends (host
  // and port of the initiator and of the target), in hexadecimal.
  static std::string Proof(const std::string& key, const char* role, const std::string& initiatorChallenge,
                           const std::string& targetChallenge, const HypervisorIdentifier& initiator,
                           const HypervisorIdentifier& target);
  // Makes room for one more handshake of address (DoLink).  False when
  // none can be made without taking another address's.
  bool MakeRoomForTarget(const std::string& address, const Client& client);
  static bool SameProof(const std::string& expected, const std::string& given);
  void DropStaleTargets(double now);
  // Arms the attempt's time-out seconds from now; earlier ones lapse.
  void ArmTimeout(double seconds);
  // The connect of the current attempt, if any, is given up.
  void EndConnect();
  // The connection of the current attempt could not be made.
  void ConnectFailed();
  void SendRepairInfos(const Client& client);
  // New and lost links are told to the monitoring clients.
  HypervisorsInfo::MonitorText MonitorTexts() const;

  HypervisorInterpreter& h_;
  Client peer_;             // the connection of the current attempt
  Channel channel_;         // the pending "link" request; empty when none
  double lastLinkTime_ = 0.0;
  bool handshaking_ = false;  // from "doLink" sent to the attempt's end
  bool targetProven_ = false;  // the attempt's target proved the key (authentication on)
  int state_ = 0;           // 1: target of a fast repair; 2: initiator of a reverse one
  std::int64_t attempt_ = 0;  // numbers the attempts' time-outs; the last one counts
  bool unproven_ = false;     // the current attempt's sender proved nothing
  bool answered_ = false;     // the current attempt's target answered "doLink"
  std::int64_t connecting_ = 0;  // the connect the current attempt waits for; 0: none
  std::string target_;        // host:port of the current attempt
  int mode_ = 0;              // the current attempt's mode
  // One connect thread per kind of sender (0 proven, 1 not), numbered; it
  // is kept until its "linkConnected" comes, even once its attempt ended.
  struct Connect {
    std::unique_ptr<ConnectWorker> worker;
    std::int64_t number = 0;
  };
  Connect connects_[2];
  std::int64_t lastConnect_ = 0;
  std::string challenge_;   // this initiator's challenge of the current attempt
  HypervisorIdentifier dialled_;  // the host and port the current attempt dialled
  // The current attempt asks a hypervisor this one already holds a link
  // with: a target that holds this one too answers busy, and the held link
  // stands; one that does not is a new instance, which replaces it.
  bool probing_ = false;
  double handshakeTimeout_ = kDefaultHandshakeTimeout;
  double unprovenTimeout_ = kDefaultUnprovenTimeout;
  std::size_t maxDistantNodes_ = kDefaultMaxDistantNodes;
  std::map<Client, PendingTarget> targets_;
  // Linked hypervisors whose link proved the key: their claims about their
  // nodes' users are believed.
  std::map<Client, bool> authenticated_;
  // The link key as last read and the file's state then.
  struct KeyFile {
    std::string path, key;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = -1;  // nanoseconds; -1: never read
  };
  mutable KeyFile keyFile_;
};

}  // namespace QZ
