#include "hypervisor/grid/QZHypervisorLinks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/gate/QZPeerTrust.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/transport/QZConnectWorker.h"
#include "runtime/transport/QZIPC.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZSocket.h"

namespace QZ {

namespace {

constexpr int kRepairLaunchFlags = 4;
constexpr std::size_t kChallengeBytes = 16;

void answerLink(const Channel& channel, const std::string& text) {
  if (channel.GetStatus() == 1) channel.AnswerText(Message(text.c_str()));
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

std::string linkChallenge() {
  unsigned char bytes[kChallengeBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  return toHex(bytes, sizeof bytes);
}

void sendToLink(HypervisorInterpreter& h, const Client& client, const JSON::JOStream& message) {
  h.GetEngine().SendText(client, message.ToMessage(), SendOptions());
}

bool isEmptyIdentifier(const HypervisorIdentifier& identifier) {
  return identifier.GetHostname().empty() && identifier.GetPort() == 0;
}

// host:port with the host in lower case (host names are), as a proof names
// an end.
std::string endText(const HypervisorIdentifier& identifier) {
  std::string text = identifier.Stringify();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Why a proof of the grid's link key failed, as the end of the refusal text:
// ownKey, this hypervisor has a key; proved, the other one sent a proof.
std::string linkKeyProblem(bool ownKey, bool proved) {
  if (!ownKey) return ". This hypervisor has no link key: set linkKeyFile in its network settings.";
  if (!proved) return ". The other hypervisor has no link key: set linkKeyFile in its network settings.";
  return ". The link keys are not the same: give both hypervisors the same key (linkKeyFile in their network "
         "settings).";
}

}  // namespace

HypervisorLinks::HypervisorLinks(HypervisorInterpreter& interpreter) : h_(interpreter) {}

HypervisorLinks::~HypervisorLinks() = default;

HypervisorsInfo::MonitorText HypervisorLinks::MonitorTexts() const {
  HypervisorInterpreter& h = h_;
  return [&h](const std::string& text) { h.Monitor(text, 0); };
}

// ---- Key and proofs ----

bool HypervisorLinks::NeedsProof() const { return h_.GetSettings().Authentication(nullptr); }

std::string HypervisorLinks::LinkKey() const {
  const std::string& path = h_.GetSettings().linkKeyFile;
  struct stat state {};
  if (path.empty() || ::stat(path.c_str(), &state) != 0) {
    keyFile_ = KeyFile();
    return std::string();
  }
  const long long modified =
      static_cast<long long>(state.st_mtim.tv_sec) * 1000000000LL + static_cast<long long>(state.st_mtim.tv_nsec);
  if (keyFile_.path == path && keyFile_.device == static_cast<unsigned long long>(state.st_dev) &&
      keyFile_.inode == static_cast<unsigned long long>(state.st_ino) &&
      keyFile_.size == static_cast<unsigned long long>(state.st_size) && keyFile_.modified == modified)
    return keyFile_.key;
  std::ifstream in(path, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  keyFile_ = KeyFile{path,
                     key,
                     static_cast<unsigned long long>(state.st_dev),
                     static_cast<unsigned long long>(state.st_ino),
                     static_cast<unsigned long long>(state.st_size),
                     in ? modified : -1};
  return key;
}

std::string HypervisorLinks::Proof(const std::string& key, const char* role, const std::string& initiatorChallenge,
                                   const std::string& targetChallenge, const HypervisorIdentifier& initiator,
                                   const HypervisorIdentifier& target) {
  const std::string text = std::string(role) + '\n' + initiatorChallenge + '\n' + targetChallenge + '\n' +
                           endText(initiator) + '\n' + endText(target);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), digest, &size))
    return std::string();
  return toHex(digest, size);
}

bool HypervisorLinks::SameProof(const std::string& expected, const std::string& given) {
  return !expected.empty() && expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Client HypervisorLinks::FormerInstance(const HypervisorIdentifier& identifier) const {
  const HypervisorInfo& held = h_.GetHypervisors().FindInfo(identifier);
  if (held.identifier != identifier || identifier.GetUid().IsNull() || held.identifier.GetUid().IsNull() ||
      held.identifier.GetUid() == identifier.GetUid())
    return Client();
  return held.client;
}

// ---- Initiator ----

int HypervisorLinks::Link(const JSON::JIStream& message, Channel& channel, bool proven) {
  HypervisorsInfo& table = h_.GetHypervisors();
  // Listed hypervisors are repaired only once a link with them worked: a
  // mistyped one is not tried for good.  A sender that proved nothing (the
  // link command of another host) names no member of the grid: the
  // handshake adds its partner once the link key held, and the others come
  // with the linked hypervisors' known links.
  if (proven) table.AddToGrid(message.ReadObjects("links"), false);
  const HypervisorIdentifier linkto(message.ReadObject("linkto"));
  HypervisorIdentifier myself(message.ReadObject("myself"));
  const bool fastRepair = message.ReadBoolean("fastRepair");
  int mode = fastRepair ? 1 : 0;
  if (message.ReadBoolean("reverseLink")) {
    myself = h_.GetIdentifier();
    mode = fastRepair ? 2 : 0;
  }

  const double now = getCurrentTime();
  if (IsLinkPending() && (channel_.GetStatus() == 2 || now - lastLinkTime_ > kStaleLinkSeconds))
    InterruptLink(peer_, "Abort link. Hypervisors are connected but can't send messages to " +
                             (peer_->IsValid() ? peer_->GetIP() : target_) + ". Check the network configuration.");

  const int kind = proven ? 0 : 1;
  if (isEmptyIdentifier(linkto)) {
    // The "links" array as text, without its brackets.
    std::string links;
    for (const JSON::JIStream& link : message.ReadObjects("links"))
      links += (links.empty() ? "" : ",") + JSON::JOStream(link).ToString();
    answerLink(channel, "ERROR: Link failed to " + links + ", linkto is unknown");
  } else if (myself == linkto) {
    answerLink(channel, "SUCCEEDED");
  } else if (IsLinkPending() && !(proven && unproven_)) {
    answerLink(channel, "BUSY");
  } else if (connects_[kind].worker) {
    // The connect thread of an attempt that ended is still giving up.
    answerLink(channel, "BUSY");
  } else {
    // A trusted sender goes first: the attempt of a sender that proved
    // nothing ends, and is answered "BUSY".
    if (IsLinkPending()) InterruptLink(peer_, "busy");
    // A link held with linkto may be that of a former instance (its host
    // rebooted or was cut off before the connection closed): the target is
    // asked.  The same instance answers busy at once (no proof, no key
    // read), and the held link stands; a new instance links in its place.
    const bool held = table.Exists(linkto);
    if (!held) Log::HypervisorLinkRequest(h_.GetIdentifier(), linkto);
    if (Link(linkto.GetHostname(), static_cast<int>(linkto.GetPort()), mode, proven)) {
      probing_ = held;
      channel_ = channel;
      lastLinkTime_ = now;
    } else {
      answerLink(channel, held ? "SUCCEEDED" : "ERROR: Link failed to " + linkto.Stringify());
    }
  }
  return 0;
}

bool HypervisorLinks::Link(const std::string& host, int port, int mode, bool proven) {
  if (port <= 0 || port > 65535 || !isValidHostName(host)) return false;
  Connect& connect = connects_[proven ? 0 : 1];
  if (connect.worker) return false;
  const double seconds = proven ? handshakeTimeout_ : std::min(handshakeTimeout_, unprovenTimeout_);
  const std::int64_t number = ++lastConnect_;
  Engine& engine = h_.GetEngine();
  // The thread only tells the compute thread that it is done, as a message
  // of the own engine; the connection stays with the worker until then.
  connect.worker = std::make_unique<ConnectWorker>(host, port, h_.GetSettings().sslForSocket, seconds, [&engine, number] {
    JSON::JOStream done;
    done.Add("_", "linkConnected");
    done.Add("connect", static_cast<std::int64_t>(number));
    engine.PushInput(done.ToMessage());
  });
  connect.number = number;
  peer_ = Client();  // no connection of this attempt yet
  connecting_ = number;
  unproven_ = !proven;
  answered_ = false;
  handshaking_ = false;
  target_ = host + ":" + std::to_string(port);
  dialled_ = HypervisorIdentifier(host, static_cast<unsigned>(port), NodeUid(nullptr));
  probing_ = false;
  mode_ = mode;
  ArmTimeout(seconds);
  return true;
}

void HypervisorLinks::LinkConnected(std::int64_t number) {
  Connect* connect = nullptr;
  for (Connect& c : connects_)
    if (c.worker && c.number == number) connect = &c;
  if (!connect || !connect->worker->Done()) return;
  std::unique_ptr<Socket> socket(connect->worker->Take());
  connect->worker.reset();
  if (number != connecting_) return;  // its attempt ended: the connection closes
  connecting_ = 0;
  // Until the target proved the grid's key, what it sends is bounded as an
  // unproven peer's is.
  Client client = h_.GetEngine().Connected(ClientId::From(0, 0), socket.release(), h_.GetInflightBound());
  if (!client->IsValid()) {
    ConnectFailed();
    return;
  }
  peer_ = client;
  handshaking_ = true;
  targetProven_ = false;
  challenge_ = linkChallenge();

  JSON::JOStream doLink;
  doLink.Add("_", "doLink");
  UniqueName::Serialize(doLink, ChannelUid(h_.GetUid(), ChannelUid::generate{}), std::nullopt);
  JSON::JOStream origin;
  h_.GetIdentifier().Serialize(origin);
  doLink.Add("origin", origin);
  if (mode_ == 2)
    state_ = 2;
  else
    doLink.Add("fastRepair", mode_);
  if (NeedsProof()) doLink.Add("challenge", StringView(challenge_));
  sendToLink(h_, client, doLink);

  // The handshake is bounded: a target that never answers ends the attempt.
  // An unproven sender's attempt keeps its short time until the first answer.
  if (!unproven_) ArmTimeout(handshakeTimeout_);
}

void HypervisorLinks::ArmTimeout(double seconds) {
  // Under the default key (never a client's id, whose removal would drop
  // it); an older time-out finds its number outdated.
  JSON::JOStream timeout;
  timeout.Add("_", "linkTimeout");
  timeout.Add("attempt", static_cast<std::int64_t>(++attempt_));
  h_.PushDelayedEvent(timeout, seconds, TraceContext());
}

void HypervisorLinks::EndConnect() {
  if (connecting_ == 0) return;
  for (Connect& connect : connects_)
    if (connect.worker && connect.number == connecting_) connect.worker->Abort();
  connecting_ = 0;
}

void HypervisorLinks::ConnectFailed() {
  EndConnect();
  if (!IsLinkPending()) return;
  // A link already held stands when its target cannot be asked.
  answerLink(channel_, probing_ ? "SUCCEEDED" : "ERROR: Link failed to " + target_);
  channel_ = Channel();
}

void HypervisorLinks::LinkTimedOut(std::int64_t attempt) {
  if (attempt != attempt_) return;
  if (connecting_ != 0) {
    ConnectFailed();
    return;
  }
  if (!handshaking_) return;
  const double waited = unproven_ && !answered_ ? std::min(handshakeTimeout_, unprovenTimeout_) : handshakeTimeout_;
  InterruptLink(peer_, "Abort link. No answer from " + peer_->GetIP() + " within " +
                           std::to_string(static_cast<long long>(waited)) + " seconds.");
}

void HypervisorLinks::NewHypervisor(const JSON::JIStream& message, const Client& client) {
  // Only the target of this hypervisor's own attempt answers "doLink".
  if (!handshaking_ || client != peer_) return;
  if (unproven_ && !answered_) ArmTimeout(handshakeTimeout_);
  answered_ = true;
  if (message.Exist("busy")) {
    // A hypervisor this one holds a link with, which holds this one too:
    // the link stands.
    InterruptLink(peer_, probing_ ? std::string() : std::string("busy"));
    peer_ = Client();
    return;
  }
  HypervisorsInfo& table = h_.GetHypervisors();
  const HypervisorIdentifier target(message);
  // The link held with the target is that of its former instance: the new
  // one replaces it, once it proved the key.
  const Client former = FormerInstance(target);
  if (target == h_.GetIdentifier() || (table.Exists(target) && !former->IsValid())) {
    InterruptLink(client, std::string());
    return;
  }
  const std::string impossible = "IMPOSSIBLE TO CONNECT to " + target.Stringify();
  if (NeedsProof() && target != dialled_) {
    // Another hypervisor answers at this address (a relay passes on its
    // answers): a link is made only with the one asked for.
    InterruptLink(client, "IMPOSSIBLE TO CONNECT to " + dialled_.Stringify() + ". The hypervisor " +
                              target.Stringify() +
                              " answered at this address: a link is made with a hypervisor at its own address only.");
    return;
  }
  if (NeedsProof() && !targetProven_) {
    // The target's first answer is its proof alone: this end proves the
    // key in turn, and the target's facts come once it has.
    const std::string key = LinkKey();
    const std::string targetChallenge = message.ReadStringView("challenge").ToString();
    const std::string given = message.ReadStringView("proof").ToString();
    if (key.empty() ||
        !SameProof(Proof(key, "target", challenge_, targetChallenge, h_.GetIdentifier(), dialled_), given)) {
      InterruptLink(client, impossible + linkKeyProblem(!key.empty(), message.Exist("proof")));
      return;
    }
    targetProven_ = true;
    // It holds the grid's key: its facts may be as large as a linked
    // hypervisor's.
    if (IPC* transport = client->GetTransport()) transport->LiftInflightBound();
    JSON::JOStream proof;
    proof.Add("_", "linkProof");
    proof.Add("proof",
              StringView(Proof(key, "initiator", challenge_, targetChallenge, h_.GetIdentifier(), dialled_)));
    sendToLink(h_, client, proof);
    return;
  }
  if (!h_.CheckSettings(message.ReadObjects("autoScalingPools"))) {
    InterruptLink(client, impossible +
                              ". The processProvisioning settings are not compatible, check this section of both "
                              "hypervisors' settings.");
    return;
  }
  std::string credentials;
  if (!CheckCredentials(message, credentials)) {
    InterruptLink(client, impossible + credentials);
    return;
  }
  if (!CheckGridLimits(message)) {
    InterruptLink(client, impossible +
                              ". The gridLimits settings are not compatible, check this section of both "
                              "hypervisors' settings.");
    return;
  }
  if (!CheckHypervisorMode(message)) {
    InterruptLink(client, impossible + ". Process Services is activated: Hypervisor link is forbidden.");
    return;
  }
  if (!CheckDistantProvisioning(message)) {
    InterruptLink(client, impossible + ". There is Distant Provisioning: Hypervisor link is forbidden.");
    return;
  }

  // With authentication on, the target proved the key: this end proves it
  // in turn.
  const std::string targetChallenge = message.ReadStringView("challenge").ToString();
  if (former->IsValid()) h_.ClientRemoved(former, JSON::JIStream());
  table.AddToGrid(target);
  const int index = table.Add(target, MonitorTexts(), message.ReadStringView("group").ToString(),
                              message.ReadStringView("vmInstanceId").ToString(), message.ReadInt32("vmInstanceNumber"),
                              message.ReadBoolean("simulController"));
  table.SetHypervisor(index, client, message, h_.GetUid());
  authenticated_[client] = NeedsProof();

  const HypervisorSettingsImpl& settings = h_.GetSettings();
  JSON::JOStream added;
  added.Add("_", "newHypervisorAdded");
  added.Add("index", index);
  added.Add("group", StringView(settings.group));
  added.Add("vmInstanceId", StringView(settings.vmInstanceId));
  added.Add("vmInstanceNumber", settings.vmInstanceNumber);
  h_.GetElastic().AdoptOrWriteLastOperation(message, added);
  if (settings.GetSimulMode() == 2) added.Add("simulController", true);
  h_.GetIdentifier().Serialize(added);
  FillDistantMessage(index, added);
  if (NeedsProof())
    added.Add("proof", StringView(Proof(LinkKey(), "initiator", challenge_, targetChallenge, h_.GetIdentifier(),
                                        dialled_)));
  sendToLink(h_, client, added);
}

void HypervisorLinks::AddDistantNodesToNewHyp(const JSON::JIStream& message, const Client& client) {
  HypervisorsInfo& table = h_.GetHypervisors();
  // Only a hypervisor this one accepted completes a link.
  if (!client->IsHypervisor() || isEmptyIdentifier(table.FindByClient(client))) return;
  table.UpdateInfo(h_.GetEngine(), client, message);
  DistantHypervisor(message, client);
  if (client == peer_) {
    handshaking_ = false;
    ExitCreatingLink(InterruptLinkReason::kSucceeded);
  }
  table.SetStatus(table.FindByClient(client), Grid::kWorking);
  if (state_ == 2) {
    state_ = 0;
    SendRepairInfos(client);
  }
}

// ---- Target ----

void HypervisorLinks::DoLink(const JSON::JIStream& message, const Client& client, Channel&) {
  HypervisorsInfo& table = h_.GetHypervisors();
  const HypervisorIdentifier origin(message.ReadObject("origin"));
  if (isEmptyIdentifier(origin)) return;
  // A new instance of a hypervisor this one still holds a link with (it
  // restarted) links anew once it proved the key; the held link is that of
  // its former instance.
  if (table.Exists(origin) && !FormerInstance(origin)->IsValid()) {
    JSON::JOStream busy;
    busy.Add("_", "newHypervisor");
    busy.Add("busy", true);
    sendToLink(h_, client, busy);
    return;
  }

  PendingTarget pending;
  pending.origin = origin;
  pending.address = peerAddress(client);
  pending.uniqueName = message.ReadStringView("uniqueName").ToString();
  pending.initiatorChallenge = message.ReadStringView("challenge").ToString();
  pending.fastRepair = message.ReadInt32("fastRepair") == 1;
  pending.since = getCurrentTime();
  JSON::JOStream answer;
  if (NeedsProof()) {
    // Until the initiator proves the key, it learns only what its proof
    // needs: who answers, this end's proof and challenge.
    const std::string key = LinkKey();
    if (key.empty())
      h_.PublishError("The hypervisor cannot prove its membership of the grid to " + origin.Stringify() +
                          ": authentication is on and no link key is set (network linkKeyFile)",
                      true);
    pending.ownChallenge = linkChallenge();
    answer.Add("_", "newHypervisor");
    h_.GetIdentifier().Serialize(answer);
    answer.Add("uniqueName", StringView(pending.uniqueName));
    WriteProof(answer, key, pending);
  } else {
    if (pending.fastRepair) state_ = 1;
    WriteFacts(answer, pending);
  }
  DropStaleTargets(pending.since);
  if (!MakeRoomForTarget(pending.address, client)) {
    // Every handshake held is another address's, none holding more than
    // this one: the initiator asks again later.
    JSON::JOStream busy;
    busy.Add("_", "newHypervisor");
    busy.Add("busy", true);
    sendToLink(h_, client, busy);
    return;
  }
  targets_[client] = pending;
  sendToLink(h_, client, answer);
}

bool HypervisorLinks::MakeRoomForTarget(const std::string& address, const Client& client) {
  targets_.erase(client);  // a second "doLink" on one connection starts over
  std::map<std::string, std::size_t> perAddress;
  for (const auto& [held, pending] : targets_) ++perAddress[pending.address];
  // The oldest handshake of source.
  const auto oldestOf = [this](const std::string& source) {
    auto oldest = targets_.end();
    for (auto it = targets_.begin(); it != targets_.end(); ++it)
      if (it->second.address == source && (oldest == targets_.end() || it->second.since < oldest->second.since))
        oldest = it;
    return oldest;
  };
  if (perAddress[address] >= kMaxPendingTargetsPerAddress) {
    targets_.erase(oldestOf(address));
    return true;
  }
  if (targets_.size() < kMaxPendingTargets) return true;
  // Full: only the source that holds the most, and more than this one would,
  // gives up its oldest.
  auto most = perAddress.begin();
  for (auto it = perAddress.begin(); it != perAddress.end(); ++it)
    if (it->second > most->second) most = it;
  if (most == perAddress.end() || most->second <= perAddress[address] + 1) return false;
  targets_.erase(oldestOf(most->first));
  return true;
}

void HypervisorLinks::LinkProof(const JSON::JIStream& message, const Client& client) {
  const auto it = targets_.find(client);
  if (it == targets_.end() || !NeedsProof()) {
    h_.PublishError("The hypervisor refused a link proof: it did not answer a link request on this connection", true);
    return;
  }
  PendingTarget& pending = it->second;
  const std::string key = LinkKey();
  const std::string expected = key.empty() ? std::string()
                                           : Proof(key, "initiator", pending.initiatorChallenge, pending.ownChallenge,
                                                   pending.origin, h_.GetIdentifier());
  const bool stale = pending.proven || getCurrentTime() - pending.since > handshakeTimeout_;
  if (stale || !SameProof(expected, message.ReadStringView("proof").ToString())) {
    const std::string origin = pending.origin.Stringify();
    targets_.erase(it);
    h_.PublishError("IMPOSSIBLE TO CONNECT to " + origin +
                        (stale ? std::string(". The authentication settings are not compatible, check this section "
                                             "of both hypervisors' settings.")
                               : linkKeyProblem(!key.empty(), message.Exist("proof"))),
                    true);
    h_.ClientRemoved(client, JSON::JIStream());
    return;
  }
  pending.proven = true;
  // It holds the grid's key: its next message, which names all its nodes,
  // may be as large as a linked hypervisor's.
  if (IPC* transport = client->GetTransport()) transport->LiftInflightBound();
  if (pending.fastRepair) state_ = 1;
  JSON::JOStream answer;
  WriteFacts(answer, pending);
  WriteProof(answer, key, pending);
  sendToLink(h_, client, answer);
}

void HypervisorLinks::WriteProof(JSON::JOStream& answer, const std::string& key, const PendingTarget& pending) const {
  answer.Add("challenge", StringView(pending.ownChallenge));
  if (!key.empty() && !pending.initiatorChallenge.empty())
    answer.Add("proof", StringView(Proof(key, "target", pending.initiatorChallenge, pending.ownChallenge,
                                         pending.origin, h_.GetIdentifier())));
}

void HypervisorLinks::WriteFacts(JSON::JOStream& answer, const PendingTarget& pending) const {
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  HypervisorsInfo& table = h_.GetHypervisors();
  table.UpdateInfo(h_.ComputeLoad());
  answer.Add("_", "newHypervisor");
  answer.Add("group", StringView(settings.group));
  answer.Add("vmInstanceId", StringView(settings.vmInstanceId));
  answer.Add("vmInstanceNumber", settings.vmInstanceNumber);
  answer.Add("maxNodesByTenant", settings.maxNodesByTenant);
  answer.Add("maxNodesByTenantByUser", settings.maxNodesByTenantByUser);
  if (settings.UseProcessServices()) answer.Add("processServices", true);
  h_.GetIdentifier().Serialize(answer);
  answer.Add("uniqueName", StringView(pending.uniqueName));
  h_.GetScaling().SerializeAutoScalingPool(answer);
  answer.Add("distantProvisioning", settings.HasDistantProvisioning());
  table.SerializeLoadInfo(answer);
  h_.GetElastic().SerializeLastOperation(answer);
  if (settings.GetSimulMode() == 2) answer.Add("simulController", true);
  if (NeedsProof()) {
    JSON::JOStream credentials;
    settings.Granting(credentials);
    answer.Add("credentials", credentials);
  }
}

void HypervisorLinks::NewHypervisorAdded(const JSON::JIStream& message, const Client& client) {
  const auto it = targets_.find(client);
  const HypervisorIdentifier initiator(message);
  if (it == targets_.end()) {
    // No "doLink" of this peer was answered: nobody links without one.
    h_.PublishError("The hypervisor refused a link from " + initiator.Stringify() +
                        ": it did not ask to link on this connection",
                    true);
    return;
  }
  const PendingTarget pending = it->second;
  targets_.erase(it);
  if (initiator != pending.origin || getCurrentTime() - pending.since > handshakeTimeout_) {
    h_.PublishError("The hypervisor refused a link from " + initiator.Stringify() +
                        ": the handshake is stale or names another hypervisor",
                    true);
    h_.ClientRemoved(client, JSON::JIStream());
    return;
  }
  if (NeedsProof()) {
    const std::string key = LinkKey();
    const std::string expected = key.empty() ? std::string()
                                             : Proof(key, "initiator", pending.initiatorChallenge,
                                                     pending.ownChallenge, initiator, h_.GetIdentifier());
    if (!SameProof(expected, message.ReadStringView("proof").ToString())) {
      h_.PublishError("IMPOSSIBLE TO CONNECT to " + initiator.Stringify() +
                          linkKeyProblem(!key.empty(), message.Exist("proof")),
                      true);
      h_.ClientRemoved(client, JSON::JIStream());
      return;
    }
  }

  HypervisorsInfo& table = h_.GetHypervisors();
  // The link with the initiator's former instance is dead: it goes, so that
  // the new one is whole on both ends.
  if (const Client former = FormerInstance(initiator); former->IsValid()) h_.ClientRemoved(former, JSON::JIStream());
  // Both ends record the link as working: a stop the initiator announced
  // before (its restart) is over.
  table.SetStatus(initiator, Grid::kWorking);
  const int index = table.Add(initiator, MonitorTexts(), message.ReadStringView("group").ToString(),
                              message.ReadStringView("vmInstanceId").ToString(), message.ReadInt32("vmInstanceNumber"),
                              message.ReadBoolean("simulController"));
  table.SetHypervisor(index, client, message, h_.GetUid());
  authenticated_[client] = NeedsProof();
  h_.GetElastic().UpdateLastOperation(message);

  JSON::JOStream nodes;
  nodes.Add("_", "addDistantNodesToNewHyp");
  h_.GetIdentifier().Serialize(nodes);
  FillDistantMessage(index, nodes);
  sendToLink(h_, client, nodes);
  if (state_ == 1) {
    state_ = 0;
    SendRepairInfos(client);
  }
  table.UpdateInfo(h_.GetEngine(), client, message);
  DistantHypervisor(message, client);
}

void HypervisorLinks::DropStaleTargets(double now) {
  for (auto it = targets_.begin(); it != targets_.end();) {
    if (now - it->second.since > handshakeTimeout_)
      it = targets_.erase(it);
    else
      ++it;
  }
}

void HypervisorLinks::SendRepairInfos(const Client& client) {
  HypervisorsInfo& table = h_.GetHypervisors();
  JSON::JOStream infos;
  infos.Add("_", "infos");
  infos.Add("repair", true);
  table.SerializeLoadInfo(infos);
  table.SerializeKnownLinks(infos);
  sendToLink(h_, client, infos);
}

// ---- Checks ----

bool HypervisorLinks::CheckCredentials(const JSON::JIStream& message, std::string& reason) const {
  reason = ". The authentication settings are not compatible, check this section of both hypervisors' settings.";
  const bool authentication = NeedsProof();
  if (!message.Exist("credentials")) return !authentication;
  if (!authentication || !h_.GetSettings().CompareAuthSettings(message.ReadObject("credentials"))) return false;
  // The same settings are not enough: the target must hold the grid's key.
  const std::string key = LinkKey();
  reason = linkKeyProblem(!key.empty(), message.Exist("proof"));
  if (key.empty()) return false;
  const std::string expected = Proof(key, "target", challenge_, message.ReadStringView("challenge").ToString(),
                                     h_.GetIdentifier(), dialled_);
  return SameProof(expected, message.ReadStringView("proof").ToString());
}

bool HypervisorLinks::CheckGridLimits(const JSON::JIStream& message) const {
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  return message.ReadInt32("maxNodesByTenant") == settings.maxNodesByTenant &&
         message.ReadInt32("maxNodesByTenantByUser") == settings.maxNodesByTenantByUser;
}

bool HypervisorLinks::CheckHypervisorMode(const JSON::JIStream& message) const {
  return !message.Exist("processServices") && !h_.GetSettings().UseProcessServices();
}

bool HypervisorLinks::CheckDistantProvisioning(const JSON::JIStream& message) const {
  return !h_.GetSettings().HasDistantProvisioning() && !message.ReadBoolean("distantProvisioning");
}

// ---- Distant nodes ----

void HypervisorLinks::FillDistantMessage(int index, JSON::JOStream& message) const {
  HypervisorsInfo& table = h_.GetHypervisors();
  const bool authentication = NeedsProof();
  h_.GetScaling().SerializeAutoScalingPool(message);
  table.SerializeLoadInfo(message);
  if (authentication) table.SerializeMonitoringUsers(message);
  std::vector<JSON::JOStream> nodes;
  for (const auto& [client, vertex] : h_.GetGraph()) {
    if (vertex->IsDistant() || vertex->IsPreDeclared() || vertex->IsStopped()) continue;
    const std::string& pool = vertex->GetPoolName();
    if (pool.size() >= 8 && pool.compare(0, 8, "qz.local") == 0) continue;
    if (!vertex->MayBeChosen()) continue;  // a node that has not proved a user yet
    JSON::JOStream record;
    vertex->FullSerialize(record);
    record.Add("distantId", index);
    nodes.push_back(std::move(record));
  }
  message.Add("distantNodes", nodes);
}

// What the graph holds, looked up once for all the nodes of one message
// rather than by a walk of the graph per node: their ids, the first vertex
// of each pool and identifier, and the vertices that connect to every node
// of a pool.  Made again when a vertex leaves meanwhile.
struct HypervisorLinks::Batch {
  explicit Batch(HypervisorInterpreter& h) : h_(h) { Build(); }
  void Build() {
    ids.clear();
    identified.clear();
    balancers.clear();
    for (const auto& [client, vertex] : h_.GetGraph()) Index(client, vertex);
    size = h_.GetGraph().size();
  }
  void Index(const Client& client, GraphNode* vertex) {
    ids.insert(client->Get());
    if (!vertex->GetIdentifier().empty())
      identified.emplace(std::make_pair(vertex->GetPoolName(), vertex->GetIdentifier()), vertex);
    if (vertex->GetPoolConnections().HasAnyBalancer()) balancers.push_back(vertex);
  }
  GraphNode* FindByIdentifier(const GraphNode& vertex) const {
    if (vertex.GetIdentifier().empty()) return nullptr;
    const auto it = identified.find(std::make_pair(vertex.GetPoolName(), vertex.GetIdentifier()));
    return it == identified.end() ? nullptr : it->second;
  }
  // Vertices left the graph: the pointers held may be gone.
  void Refresh() {
    if (h_.GetGraph().size() != size) Build();
  }

  HypervisorInterpreter& h_;
  std::unordered_set<std::uint64_t> ids;
  std::map<std::pair<std::string, std::string>, GraphNode*> identified;
  std::vector<GraphNode*> balancers;
  std::size_t size = 0;
};

void HypervisorLinks::DistantHypervisor(const JSON::JIStream& message, const Client& client) {
  h_.DeclareUnknownPoolResources(message.ReadObjects("autoScalingPools"), client);
  const std::vector<JSON::JIStream> records = message.ReadObjects("distantNodes");
  std::size_t refused = 0;
  {
    Batch batch(h_);
    h_.BeginGraphBatch();
    for (const JSON::JIStream& record : records)
      if (!AddDistantNode(record, client, &batch)) ++refused;
    h_.EndGraphBatch();
  }
  if (refused != 0)
    h_.PublishError("The hypervisor refused " + std::to_string(refused) + " distant nodes of the linked hypervisor " +
                        h_.GetHypervisors().FindByClient(client).Stringify() + ": it may declare " +
                        std::to_string(maxDistantNodes_) + " at most",
                    true);
  std::vector<GraphNode*> vertices;
  for (const auto& entry : h_.GetGraph()) vertices.push_back(entry.second);
  for (GraphNode* vertex : vertices)
    if (h_.GetNode(vertex->GetClient())) vertex->Dispatch(h_, nullptr);
}

bool HypervisorLinks::AddDistantNode(const JSON::JIStream& record, const Client& client, Batch* batch) {
  if (!client->IsHypervisor() || isEmptyIdentifier(h_.GetHypervisors().FindByClient(client))) return true;
  // A linked hypervisor names its own user nodes only: no negative (special)
  // id, and never one it announced already.
  if (record.ReadInt64("id") < 0 || record.ReadInt64("id") > std::numeric_limits<std::int32_t>::max()) return true;
  // Its "distantId" (this hypervisor's index at the sender) makes the vertex
  // distant: a record without one would pass for a node of this hypervisor.
  if (record.ReadInt64("distantId") <= 0 || record.ReadInt64("distantId") > std::numeric_limits<std::int32_t>::max())
    return true;
  const std::uint64_t id = ClientId::From(record, client);
  if (batch ? batch->ids.count(id) != 0 : h_.GetNode(id) != nullptr) return true;
  // What one link may make this hypervisor hold is bounded.
  if (h_.CountDistantNodes(ClientId::GetHypervisorId(client->Get())) >= maxDistantNodes_) {
    if (!batch)
      h_.PublishError("The hypervisor refused a distant node of the linked hypervisor " +
                          h_.GetHypervisors().FindByClient(client).Stringify() + ": it may declare " +
                          std::to_string(maxDistantNodes_) + " at most",
                      true);
    return false;
  }

  Client distant(id, new DistantIPC(client));
  auto* vertex = new GraphNode(h_.GetEngine(), distant, record, h_.GetContext(), h_.GetSettings());
  // The users and hosts a linked hypervisor claims for its nodes are
  // believed only when authentication is off here (nothing is gated) or the
  // link proved the grid's key.
  const auto trusted = authenticated_.find(client);
  const bool believed = !NeedsProof() || (trusted != authenticated_.end() && trusted->second);
  if (believed && (record.Exist("casuser") || record.Exist("host")))
    distant->Grant(new ConnectionInfos(record.ReadStringView("host").ToString(),
                                       record.ReadStringView("casuser").ToString(), std::string(), std::string()));
  if (!batch) {
    h_.LocalRemoveDuplicateIdentifier(*vertex);
    if (!h_.GetPoolResource(vertex->GetPoolName())) h_.ResolvePending(*vertex);
    h_.AddGraphNode(distant, vertex);
    return true;
  }
  h_.RemoveDuplicateOf(*vertex, batch->FindByIdentifier(*vertex));
  batch->Refresh();
  // A distant vertex serves no waiting request here; only the vertices
  // that connect to every node of its pool are connected to it.
  if (!h_.GetPoolResource(vertex->GetPoolName())) {
    std::vector<Pending> exact, settable;
    for (GraphNode* requester : batch->balancers) requester->CollectPending(*vertex, exact, settable);
  }
  GraphNode* added = h_.AddGraphNode(distant, vertex);
  batch->Index(distant, added);
  ++batch->size;
  return true;
}

void HypervisorLinks::SetDistantNodeIdentifier(const JSON::JIStream& message, const Client& client) {
  if (!client->IsHypervisor()) return;
  GraphNode* vertex = h_.GetNode(h_.UnserializeUniqueClientId(message.ReadObject("distant")));
  // A linked hypervisor renames only the nodes that came through it.
  if (!vertex || !vertex->IsDistant() || !vertex->GetClient()->IsFromHypervisor(client)) return;
  vertex->SetIdentifier(message.ReadStringView("identifier").ToString());
  h_.LocalRemoveDuplicateIdentifier(*vertex);
}

// ---- Ending ----

int HypervisorLinks::InterruptLink(const Client& client, const std::string& reason) {
  if (client == peer_) handshaking_ = false;
  if (reason.empty()) {
    ExitCreatingLink(InterruptLinkReason::kSucceeded);
  } else if (reason == "busy") {
    ExitCreatingLink(InterruptLinkReason::kBusy);
  } else {
    ExitCreatingLink(InterruptLinkReason::kError);
    h_.PublishError(reason, true);
  }
  if (getImpl(client) && client->IsValid()) h_.ClientRemoved(client, JSON::JIStream());
  return 0;
}

void HypervisorLinks::ExitCreatingLink(InterruptLinkReason reason) {
  EndConnect();
  if (!IsLinkPending()) return;
  answerLink(channel_, reason == InterruptLinkReason::kBusy        ? "BUSY"
                       : reason == InterruptLinkReason::kSucceeded ? "SUCCEEDED"
                                                                   : "ERROR");
  channel_ = Channel();
}

void HypervisorLinks::RemoveLink(const Client& client) {
  if (IsLinkPending()) return;
  InterruptLink(client, "Remove link. Hypervisors are connected but can't send messages to " + client->GetIP() + ".");
}

void HypervisorLinks::Forget(const Client& client) {
  targets_.erase(client);
  authenticated_.erase(client);
  // The target of the pending attempt went away: the attempt failed.
  if (handshaking_ && client == peer_) {
    handshaking_ = false;
    ExitCreatingLink(InterruptLinkReason::kError);
  }
}

// ---- Repair ----

void HypervisorLinks::CheckAndRepairLinks() {
  HypervisorsInfo& table = h_.GetHypervisors();
  if (table.IsRepairingGrid()) return;
  const std::vector<HypervisorIdentifier> missing = table.CheckAndRepairLinks();
  if (missing.empty()) return;
  // Each value is one argument: a host name from a peer never becomes an
  // option or a second word of the command.
  std::vector<std::string> arguments{ProgramExecution::OwnProgram(), "-q", "link", h_.GetContext().GetHypervisorUrl()};
  for (const HypervisorIdentifier& identifier : missing) arguments.push_back(identifier.Stringify());
  for (const char* option : {"-maxTries", "1", "-repair"}) arguments.emplace_back(option);
  table.RepairingGrid(true);
  // Its end clears the flag ("processEnd" of a repair command); a command
  // that never started never reports one, and counts as a failed repair of
  // each of its links.
  if (h_.Execute(ProgramExecution::CommandLine(arguments), std::string(), kRepairLaunchFlags) < 0) {
    table.RepairingGrid(false);
    for (const HypervisorIdentifier& identifier : missing) table.SetStatus(identifier, Grid::kRepairFailed);
  }
}

bool HypervisorLinks::IsRepairCommand(const std::string& commandLine) {
  return ProgramExecution::IsRepairCommandLine(commandLine);
}

}  // namespace QZ
