/*
 * Stands between a connection and the hypervisor's message handling while the peer still has to
 * prove a user. CheckpointStop judges each message: it lets it on, answers it, holds it, drops it
 * or rejects the sender. A ticket is validated by a sub-process node or by a worker thread; both
 * ways lead to AuthenticationAnswer, which grants the client and replays its held messages, or
 * leaves the rejection to its caller. Workers hand over their results in validations_, under
 * mutex_, and report through the engine's input queue. RemoveAndReject clears what the other maps
 * keep for a peer.
 */
#include "hypervisor/gate/QZAuthenticationGate.h"

#include <algorithm>
#include <cstdio>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/gate/QZPeerTrust.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNodeCheckpoint.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZInflightBound.h"

namespace QZ {

namespace {

constexpr const char* kFrom = "QZ.Hypervisor";

// Sends nothing unless the channel's status is 1, so callers need no test of their own.
void answerGate(Channel& channel, const std::string& text) {
  if (channel.GetStatus() == 1) channel.AnswerText(Message(text.c_str()));
}

// A duration in seconds as people write it ("30", "0.5").
std::string seconds(double value) {
  char text[32];
  // %g writes at most six significant digits and no trailing zeros, so the buffer is large enough
  // for any double.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// Uses the same two byte limits as Hold. The predicate is true for a client that need not prove a
// user; it captures nothing, so the bound does not depend on the lifetime of a gate or of the
// settings.
std::shared_ptr<InflightBound> AuthenticationGate::MakeInflightBound() {
  // Made only with authentication on.
  return std::make_shared<InflightBound>(kMaxHeldBytes, kMaxHeldBytesInAll,
                                         [](const Client& client) { return !mustProveUser(client, true); });
}

// How many messages of each key one unproven connection may send; CountRoad does the counting. A
// key that isGridRoad accepts but that has no row here gets an allowance of 0, so its first
// message closes the connection. A new message on the grid's road therefore needs a row.
const AuthenticationGate::RoadAllowance AuthenticationGate::kRoadAllowances[] = {
    // The target's end of a handshake.
    {"doLink", 1},
    {"linkProof", 1},
    {"newHypervisorAdded", 1},
    // The initiator's end: the target's proof, then its facts; its nodes.
    {"newHypervisor", 2},
    {"addDistantNodesToNewHyp", 1},
    // Another host's link command.
    {"getPrivateIP", 4},
    {"link", 4},
};

AuthenticationGate::AuthenticationGate(HypervisorInterpreter& hypervisor) : h_(hypervisor) {}

// The join has to come before the members go: destroying a joinable std::thread terminates the
// program, and a running worker still stores its result in validations_.
AuthenticationGate::~AuthenticationGate() {
  // Each worker ends within the validation time-out; none touches this
  // object or the interpreter, only the engine's input queue.
  for (auto& [serial, worker] : workers_)
    if (worker.joinable()) worker.join();
}

// Worked out afresh on each call, which lets the timer handlers use it to see whether the client
// was granted meanwhile.
bool AuthenticationGate::MustPass(const Client& client) const {
  // A process of this host that runs as another user proves a user as a
  // remote peer does.
  return !client->IsRejected() && mustProveUser(client, h_.GetSettings().Authentication(nullptr));
}

// Keeps the length, so a text still shows whether the ticket was empty or cut short.
std::string AuthenticationGate::Masked(const std::string& ticket) { return std::string(ticket.size(), '*'); }

// A configured URL wins. Otherwise the certificate decides the scheme, and the private IP is used
// when there is no public address. ProxyValidate and OnAuthenticationAnswer both take the URL from
// here, so the ticket is sent and checked with the same one.
std::string AuthenticationGate::OwnServiceURL() const {
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  if (!settings.vmWebSocketURL.empty()) return settings.vmWebSocketURL;
  const std::string& host = settings.publicAddress.empty() ? settings.privateIP : settings.publicAddress;
  return std::string(settings.certificate.empty() ? "ws://" : "wss://") + host + ":" +
         std::to_string(settings.webSocketPort);
}

std::size_t AuthenticationGate::HeldCount(const Client& client) const {
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second.messages.size();
}

void AuthenticationGate::DropHeld(const Client& client) {
  auto it = held_.find(client);
  if (it == held_.end()) return;
  // Must take off exactly what Hold added for this client, or the room left for all other peers
  // would shrink with each one that goes.
  heldBytes_ -= it->second.bytes;
  held_.erase(it);
}

// Clears the gate's entries only; timers and the connection are left alone. A worker that still
// validates for this client runs on, and OnValidated then finds no entry in validating_ and
// discards the result.
void AuthenticationGate::Forget(const Client& client) {
  DropHeld(client);
  validating_.erase(client->GetSerial());
  closing_.erase(client->GetSerial());
  road_.erase(client->GetSerial());
}

std::size_t AuthenticationGate::ValidationsInFlight() const {
  // A worker runs until its request ends, whether or not its client stayed.
  if (!h_.GetSettings().AuthenticationWithSubProcess() || !h_.GetAuthenticationNode()) return workers_.size();
  // With the sub-process no thread runs here, so the clients that wait for an answer are the
  // count.
  return validating_.size();
}

// True means the message was dealt with here and must go no further; false lets it on. The order
// of the tests matters: first the few messages an unproven peer may send, then the ticket, and
// only what remains is held or costs the peer its connection. A new exception has to stand before
// the test for peers that are not WebSocket clients, which refuses whatever reaches it outside a
// validation.
bool AuthenticationGate::CheckpointStop(const Client& client, const Binary& body, Channel& channel) {
  if (!MustPass(client)) return false;
  // A refused peer was told why; its connection closes shortly, and what it
  // sends meanwhile is dropped, but for the close of its connection.
  const bool closing = closing_.count(client->GetSerial()) != 0;
  double timeout = 0;
  // Called for the time-out only; MustPass has already found authentication on.
  h_.GetSettings().Authentication(&timeout);
  const std::string suffix = h_.GetPoolNameForAMessage(client);

  const BinarySlice bytes(body);
  const StringView text(static_cast<const char*>(bytes.GetData()), bytes.GetSize());
  JSON::JIStream message;
  // A text that cannot be parsed is dropped here as well, so a closing peer causes no further
  // error texts.
  const bool parsed = message.Parse(text, true);
  // Its leaving removes it at once, not when its close timer fires.
  if (closing) return !parsed || message.ReadStringView("_") != StringView("clientClosed");
  if (!parsed) {
    // A peer's text may hold a ticket: only its size is told.
    h_.PublishError("The hypervisor received, before Authentication, an invalid message: " +
                        NodeCheckpoint::Describe(text) + suffix,
                    true);
    return true;
  }
  const StringView key = message.ReadStringView("_");
  if (key == StringView("createNode")) {
    h_.CreateNode(message, client, channel, true, timeout);
    return true;
  }
  // Only for a client whose id is still (0, 0); a "graph" from a client that has an id falls
  // through to the tests below.
  if (key == StringView("graph") && client->Get() == ClientId::From(0, 0)) {
    h_.GiveMonitoringClientId(client, message);
    JSON::JOStream out;
    StreamCredentialsIfThereAre(out, client, true, std::string(), JSON::JIStream());
    // In registry mode the registry's answer brings the credentials.
    if (!RetrieveServicesURLAsync(true) && channel.GetStatus() == 1) channel.AnswerText(out.ToMessage());
    return true;
  }
  // Let through so that a peer can leave without having proved a user.
  if (key == StringView("stopMonitoring") || key == StringView("clientClosed")) return false;
  // A node that leaves says so: it removes only itself (a linked
  // hypervisor's removal of its distant nodes is no peer's to send).
  if (key == StringView("clientRemoved") && !message.Exist("distant")) return false;
  // The grid's road: the link handshake authenticates its peer itself (the
  // link key), and a link request only starts such a handshake.
  if (!client->IsWebSocket() && isGridRoad(key.ToStd(), message)) return !CountRoad(client, key.ToStd(), suffix);
  // Stands before the tests that hold or refuse, since this is the message that brings the ticket.
  if (key == StringView("proxyValidate")) {
    ProxyValidate(client, message, channel, suffix);
    return true;
  }
  // While its ticket is being validated, a peer of either kind has its messages held instead of
  // refused.
  const bool validating = validating_.count(client->GetSerial()) != 0;
  // A peer that is not a WebSocket client sends its ticket in answer to its
  // registration, before anything else: one that sent none (a command line
  // of another host) will never be served.  It is told so, rather than
  // left to wait or closed unanswered.
  if (!client->IsWebSocket() && !validating) {
    RefuseUnproven(client, key, NodeCheckpoint::Describe(text), channel, suffix);
    return true;
  }
  // Holding makes sense only while a grant can still come: the sub-process is there to validate,
  // or a ticket of this peer is under way. Otherwise the message leads straight to the rejection
  // below.
  const bool holds =
      (h_.GetSettings().AuthenticationWithSubProcess() && h_.GetAuthenticationNode()) || validating;
  if (holds) {
    // An error text of the peer is not kept for later: it falls through and ends the connection.
    if (key != StringView("publishError")) {
      Hold(client, message, body, channel, suffix);
      return true;
    }
  }
  RejectMessage(client, NodeCheckpoint::Describe(text), suffix);
  return true;
}

// Keeps a message until ReplayHeld or DropHeld takes it. The limits act differently: past the byte
// limits the peer is rejected, whereas past kMaxHeld messages only the new message is refused and
// the peer stays with what it already has.
void AuthenticationGate::Hold(const Client& client, const JSON::JIStream& message, const Binary& body,
                              Channel& channel, const std::string& suffix) {
  const BinarySlice bytes(body);
  const std::size_t size = bytes.GetSize();
  auto found = held_.find(client);
  const std::size_t mine = found == held_.end() ? 0 : found->second.bytes;
  // Both sums include the message at hand, so the test comes before anything is stored.
  if (mine + size > kMaxHeldBytes || heldBytes_ + size > kMaxHeldBytesInAll) {
    // Memory a peer that proved nothing can pin is bounded: past it the
    // peer goes, and what it held with it.
    h_.PublishError("The hypervisor holds too many bytes (" + std::to_string(mine + size) + " for this peer, " +
                        std::to_string(heldBytes_ + size) + " in all) of peers that are not yet authenticated" +
                        suffix,
                    true);
    RejectMessage(client, NodeCheckpoint::Describe(StringView(static_cast<const char*>(bytes.GetData()), size)),
                  suffix);
    return;
  }
  HeldList& list = held_[client];
  if (list.messages.size() >= kMaxHeld) {
    const std::string text = "The hypervisor refuses the message \"" +
                             NodeCheckpoint::Printable(message.ReadStringView("_"), 64) +
                             "\": it already holds " + std::to_string(kMaxHeld) +
                             " messages of a peer that is not yet authenticated" + suffix;
    h_.PublishError(text, true);
    answerGate(channel, "ERROR: " + text);
    return;
  }
  // Header and body are kept together because ReplayHeld gives both back to the engine's input
  // queue.
  list.messages.push_back(Held{getImpl(channel)->StealHeader(),
                               toBinary(static_cast<const char*>(bytes.GetData()), size, true)});
  // The list and the total grow by the same body size; whoever removes the list subtracts its
  // bytes from the total.
  list.bytes += size;
  heldBytes_ += size;
}

// The caller passes a description in shown, not the raw text, and has to work out suffix
// beforehand, while the client is still registered.
void AuthenticationGate::RejectMessage(const Client& client, const std::string& shown, const std::string& suffix) {
  h_.Monitor("The hypervisor rejects the message: " + shown + suffix, E_FAIL);
  h_.PublishError("The hypervisor rejects and closes a Connection" + suffix, true);
  RemoveAndReject(client);
}

// Unlike RejectMessage it answers the peer and leaves the connection open for
// kRefusedCloseSeconds. Meanwhile the entry in closing_ makes CheckpointStop drop what the peer
// sends, until "closeRefused" brings OnRefusedClose.
void AuthenticationGate::RefuseUnproven(const Client& client, const StringView& key, const std::string& shown,
                                        Channel& channel, const std::string& suffix) {
  const std::string text = "The hypervisor refused the message \"" + NodeCheckpoint::Printable(key, 64) +
                           "\": its sender proved no user (with authentication on, it serves only its own "
                           "host's user, linked hypervisors and peers that proved a CAS user)";
  h_.Monitor("The hypervisor rejects the message: " + shown + suffix, E_FAIL);
  h_.PublishError(text + suffix, true);
  answerGate(channel, "ERROR: " + text);
  h_.PublishError("The hypervisor rejects and closes a Connection" + suffix, true);
  // Closed once the answer had its time to be written: closing now would
  // drop it with the connection's queued output.
  Engine& engine = h_.GetEngine();
  // From here on the close timer alone decides when this connection ends.
  engine.RemoveDelayedEvent("rejectUnauthenticatedByTimeout", client->Get());
  engine.RemoveDelayedEvent("authTimeout", client->Get());
  DropHeld(client);
  const std::uint64_t serial = client->GetSerial();
  closing_[serial] = client;
  JSON::JOStream close;
  close.Add("_", "closeRefused");
  // Names the peer by its connection serial and not by client id, because a peer refused this
  // early may not have registered.
  close.Add(ClientId::kConnectionKey, static_cast<unsigned long long>(serial));
  h_.PushDelayedEvent(close, kRefusedCloseSeconds, TraceContext());
}

// Returns true while the connection is within its allowance. With 2 allowed for "newHypervisor",
// the first two messages pass (1 <= 2, 2 <= 2); the third makes the count 3, closes the connection
// and returns false, so that CheckpointStop stops the message.
bool AuthenticationGate::CountRoad(const Client& client, std::string_view key, const std::string& suffix) {
  auto [it, first] = road_.try_emplace(client->GetSerial());
  if (first) {
    // Its handshake, or what it asks for another host's link command, has
    // the time of one handshake: a peer that proved nothing by then goes.
    it->second.client = client;
    it->second.since = getCurrentTime();
    ArmRoadTimeout();
  }
  int allowed = 0;
  for (const RoadAllowance& allowance : kRoadAllowances)
    if (allowance.key == key) allowed = allowance.count;
  auto count = it->second.counts.find(key);
  if (count == it->second.counts.end()) count = it->second.counts.emplace(std::string(key), 0).first;
  if (++count->second <= allowed) return true;
  h_.PublishError("The hypervisor closes the connection from " + peerAddress(client) + ": a peer that proved nothing sent " +
                      "more than " + std::to_string(allowed) + " \"" + std::string(key) +
                      "\" (the grid's road carries one handshake on a connection)" + suffix,
                  true);
  // Erases this client's entry in road_, so neither iterator may be used after it.
  RemoveAndReject(client);
  return false;
}

// Arms the timer for the peer whose time is up first. With a handshake time-out of 10 seconds and
// the oldest entry 4 seconds old, due is 6. A smaller or negative due is raised to
// kRoadTimeoutStep, which keeps the timers from following each other without a pause.
void AuthenticationGate::ArmRoadTimeout() {
  if (roadTimeoutArmed_ || road_.empty()) return;
  double earliest = road_.begin()->second.since;
  for (const auto& [serial, use] : road_) earliest = std::min(earliest, use.since);
  // One timer for all such peers, never one each: a flood of connections
  // leaves no trail of timers behind.
  JSON::JOStream timer;
  timer.Add("_", "roadTimeout");
  const double due = earliest + h_.GetLinks().GetHandshakeTimeout() - getCurrentTime();
  h_.PushDelayedEvent(timer, std::max(due, kRoadTimeoutStep), TraceContext());
  roadTimeoutArmed_ = true;
}

// The flag is cleared first, or ArmRoadTimeout at the end would return at once and the remaining
// peers would have no timer. Expired peers are collected and rejected after the loop, because
// RemoveAndReject erases from road_ itself and could invalidate the loop's iterator.
void AuthenticationGate::OnRoadTimeout(const JSON::JIStream&) {
  roadTimeoutArmed_ = false;
  const double timeout = h_.GetLinks().GetHandshakeTimeout();
  const double now = getCurrentTime();
  std::vector<Client> expired;
  for (auto it = road_.begin(); it != road_.end();) {
    if (now - it->second.since < timeout) {
      ++it;
    } else {
      // Gone, linked or granted meanwhile: nothing to close.
      if (it->second.client->IsValid() && MustPass(it->second.client)) expired.push_back(it->second.client);
      it = road_.erase(it);
    }
  }
  for (const Client& client : expired) {
    h_.PublishError("The hypervisor closes the connection from " + peerAddress(client) +
                        ": a peer that took the grid's road proved nothing within " + seconds(timeout) + " seconds" +
                        h_.GetPoolNameForAMessage(client),
                    true);
    RemoveAndReject(client);
  }
  ArmRoadTimeout();
}

void AuthenticationGate::OnRefusedClose(const JSON::JIStream& message) {
  auto it = closing_.find(message.ReadUint64(ClientId::kConnectionKey));
  if (it == closing_.end()) return;  // it left meanwhile
  // Copied before the erase, which destroys the entry that it refers to.
  const Client client = it->second;
  closing_.erase(it);
  if (client->IsValid() && !client->IsRejected()) RemoveAndReject(client);
}

// Cancels the peer's two time-outs, clears the gate's entries and tells the interpreter before it
// rejects the connection. Erasing an absent key does nothing, so it can be called whatever state
// the peer is in. A caller must not go on using an iterator to this client's entry in one of the
// maps.
void AuthenticationGate::RemoveAndReject(const Client& client) {
  Engine& engine = h_.GetEngine();
  engine.RemoveDelayedEvent("rejectUnauthenticatedByTimeout", client->Get());
  engine.RemoveDelayedEvent("authTimeout", client->Get());
  DropHeld(client);
  validating_.erase(client->GetSerial());
  closing_.erase(client->GetSerial());
  road_.erase(client->GetSerial());
  h_.ClientRemoved(client, JSON::JIStream());
  client->Reject();
}

// Starts the validation and returns without its outcome, which arrives later as a message. The
// entry in validating_ has two uses: CheckpointStop holds what the client sends meanwhile, and the
// answer is accepted only for a client found there.
void AuthenticationGate::ProxyValidate(const Client& client, const JSON::JIStream& message, Channel& channel,
                                       const std::string& suffix) {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  double timeout = 0;
  settings.Authentication(&timeout);
  std::string tollbayURL = settings.GetTollbayURL();
  // In registry mode the URL in the client's own record, if it has one, replaces the one from the
  // settings.
  if (settings.AuthenticationWithR9Evodazev())
    if (ConnectionInfos* record = client->GetConnectionInfos()) tollbayURL = record->TollbayURL();
  // The ticket must have been issued for this hypervisor: a ticket issued
  // for another service, replayed here with that service's URL, does not
  // validate.
  const std::string serviceURL = OwnServiceURL();
  const std::string ticket = message.ReadStringView("serviceTicket").ToString();
  const std::string requested = "Authentication requested for " + tollbayURL + " - " + serviceURL + " - " +
                                Masked(ticket) + suffix;
  Log::AuthenticationRequest(requested);
  h_.Monitor(requested, 0);

  // A message that names a client by its id needs one.
  if (client->Get() == ClientId::From(0, 0)) {
    // Null infos only gets the failure logged and published; the rejection is a separate step.
    AuthenticationAnswer(nullptr, client, tollbayURL, serviceURL, ticket, 0);
    RejectMessage(client, "a message \"proxyValidate\" of a peer that never registered", suffix);
    return;
  }
  // One validation per client at a time, and a bounded number in all: each
  // holds a request to the identity service (and, in process, a thread).
  const bool again = validating_.count(client->GetSerial()) != 0;
  // Either refusal answers with an error and leaves the peer connected, so a validation already
  // running for it is not disturbed.
  if (again || ValidationsInFlight() >= kMaxValidations) {
    const std::string text = again ? "The hypervisor refuses a message \"proxyValidate\": the previous ticket of "
                                     "this peer is still being validated" + suffix
                                   : "The hypervisor refuses a message \"proxyValidate\": " +
                                         std::to_string(kMaxValidations) + " tickets are being validated" + suffix;
    h_.PublishError(text, true);
    answerGate(channel, "ERROR: " + text);
    return;
  }
  // Carries the URLs so that OnAuthTimeout can name them; the ticket is left out.
  JSON::JOStream timer;
  timer.Add("_", "authTimeout");
  ClientId::Serialize(timer, client->Get());
  timer.Add("message", "a message \"proxyValidate\"");
  timer.Add("tollbayURL", StringView(tollbayURL));
  timer.Add("serviceURL", StringView(serviceURL));

  const auto& node = h_.GetAuthenticationNode();
  if (settings.AuthenticationWithSubProcess() && node) {
    const bool sent = h_.GetContext().ProxyValidateWithSubProcess(*node, tollbayURL, serviceURL, ticket, client,
                                                                  timeout);
    validating_[client->GetSerial()] = client;
    // If the request could not be sent the timer is due at once, and OnAuthTimeout rejects the
    // client in the usual way.
    h_.PushDelayedEvent(client->Get(), timer, sent ? settings.GetAuthTimeoutInSeconds() : 0.0, TraceContext());
    return;
  }
  // Without a URL or a ticket there is nothing to ask, so it fails here before a thread is
  // started.
  if (tollbayURL.empty() || ticket.empty()) {
    AuthenticationAnswer(nullptr, client, tollbayURL, serviceURL, ticket, 0);
    RejectMessage(client, "a message \"proxyValidate\"", suffix);
    return;
  }
  // The request to the identity service may last the whole time-out: it
  // runs apart, so that the hypervisor keeps serving everyone else; the
  // client's messages wait meanwhile.  The timer is a guard only: the
  // request ends by itself within the time-out.
  validating_[client->GetSerial()] = client;
  ValidateApart(client, tollbayURL, serviceURL, ticket, timeout);
  h_.PushDelayedEvent(client->Get(), timer, AuthenticationSettingsImpl::TimeoutSeconds(timeout) + 5.0,
                      TraceContext());
}

// Runs one blocking request in a thread of its own. The worker stores its result first and pushes
// "authValidated" afterwards, so OnValidated finds it done when the message is handled.
void AuthenticationGate::ValidateApart(const Client& client, const std::string& tollbayURL,
                                       const std::string& serviceURL, const std::string& ticket, double timeout) {
  const std::uint64_t serial = ++nextValidation_;
  {
    std::lock_guard<std::mutex> g(mutex_);
    validations_[serial];
  }
  ContextImpl& context = h_.GetContext();
  Engine& engine = h_.GetEngine();
  // The worker needs only the serial and the IP of the client, so they are read here and the
  // Client itself stays out of the thread.
  const std::uint64_t connection = client->GetSerial();
  const std::string host = client->GetIP();
  // The strings and numbers are captured by value because they outlast this call. The context and
  // the engine are captured by reference, so the gate, whose destructor joins the workers, has to
  // go before them.
  workers_[serial] = std::thread([this, &context, &engine, serial, connection, host, tollbayURL, serviceURL,
                                  ticket, timeout] {
    int rc = 0;
    std::unique_ptr<ConnectionInfos> infos(
        context.ProxyValidate(tollbayURL, serviceURL, ticket, host, rc, timeout, nullptr));
    {
      std::lock_guard<std::mutex> g(mutex_);
      Validation& v = validations_[serial];
      v.infos = std::move(infos);
      v.rc = rc;
      v.done = true;
    }
    JSON::JOStream done;
    done.Add("_", "authValidated");
    done.Add("validation", static_cast<unsigned long long>(serial));
    done.Add(ClientId::kConnectionKey, static_cast<unsigned long long>(connection));
    done.Add("tollbayURL", StringView(tollbayURL));
    done.Add("serviceURL", StringView(serviceURL));
    done.Add("ticketLength", static_cast<unsigned long long>(ticket.size()));
    // The worker does not grant the client itself: the message leaves that to OnValidated, when
    // the engine handles its input.
    engine.PushInput(done.ToMessage());
  });
}

// Takes the result, joins the worker and only then looks for the client. The order matters: the
// worker's entry has to go even if the client has left, because workers_ is what counts against
// kMaxValidations.
void AuthenticationGate::OnValidated(const JSON::JIStream& message) {
  const std::uint64_t serial = message.ReadUint64("validation");
  Validation result;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = validations_.find(serial);
    // An unknown or unfinished serial changes nothing, which also keeps the join below from
    // waiting for a request that still runs.
    if (it == validations_.end() || !it->second.done) return;
    result = std::move(it->second);
    validations_.erase(it);
  }
  // Its worker has nothing left to do but end.
  if (auto worker = workers_.find(serial); worker != workers_.end()) {
    if (worker->second.joinable()) worker->second.join();
    workers_.erase(worker);
  }
  auto v = validating_.find(message.ReadUint64(ClientId::kConnectionKey));
  if (v == validating_.end()) return;  // the client left or timed out meanwhile
  const Client client = v->second;
  validating_.erase(v);
  const std::string tollbayURL = message.ReadStringView("tollbayURL").ToString();
  const std::string serviceURL = message.ReadStringView("serviceURL").ToString();
  // The ticket itself is not carried back: texts show it masked anyway.
  const std::string masked(std::min<std::uint64_t>(message.ReadUint64("ticketLength"), 4096), '*');
  // release() gives up ownership: AuthenticationAnswer either deletes the record or passes it to
  // Grant.
  if (AuthenticationAnswer(result.infos.release(), client, tollbayURL, serviceURL, masked, result.rc)) return;
  const std::string suffix = h_.GetPoolNameForAMessage(client);
  RejectMessage(client, "a message \"proxyValidate\"", suffix);
}

// The list is taken out and its entry erased before the messages go back to the input queue, in
// the order they came. It has to be called after Grant, or the messages could end up held again.
void AuthenticationGate::ReplayHeld(const Client& client) {
  auto it = held_.find(client);
  if (it == held_.end()) return;
  std::vector<Held> held = std::move(it->second.messages);
  heldBytes_ -= it->second.bytes;
  held_.erase(it);
  for (Held& m : held) h_.GetEngine().PushInput(client, m.header, m.body, nullptr, nullptr);
}

// Takes ownership of infos and returns true only if the client was granted. On false nothing has
// been closed: the caller has to reject the client. After a grant the order is fixed: time-outs
// cancelled, the node announced to the grid, held messages replayed, then the requests that wait
// for its pool resolved.
bool AuthenticationGate::AuthenticationAnswer(ConnectionInfos* infos, const Client& client,
                                              const std::string& tollbayURL, const std::string& serviceURL,
                                              const std::string& serviceTicket, int rc) {
  // A connection that is gone or was rejected is never granted.
  if (!client->IsValid() || client->IsRejected()) {
    delete infos;
    return false;
  }
  const std::string suffix = h_.GetPoolNameForAMessage(client);
  const std::string credentials = tollbayURL + " - " + serviceURL + " - " + Masked(serviceTicket);
  if (!infos) {
    const std::string text =
        "The hypervisor cannot validate the following Credentials: " + credentials + " - " + std::to_string(rc) + suffix;
    Log::AuthenticationRejected(text);
    h_.PublishError(text, true);
    return false;
  }
  client->Grant(infos);
  validating_.erase(client->GetSerial());
  Log::AuthenticationSucceeded("Authentication succeeded for " + credentials + suffix);
  h_.Monitor("Authentication succeeded for " + infos->CASUser() + suffix, 0);
  Engine& engine = h_.GetEngine();
  engine.RemoveDelayedEvent("authTimeout", client->Get());
  engine.RemoveDelayedEvent("rejectUnauthenticatedByTimeout", client->Get());
  GraphNode* vertex = h_.GetNode(client);
  // The node is announced only now that its user is proved, and only with more than one hypervisor
  // in the grid. rfind from position 0 tests for a prefix: a pool "qz.local.a" stays unannounced,
  // "a.qz.local" does not.
  if (vertex && h_.GetHypervisors().Size(std::string()) > 1 && vertex->GetPoolName().rfind("qz.local", 0) != 0) {
    JSON::JOStream add;
    add.Add("_", "addDistantNode");
    vertex->FullSerialize(add);
    h_.GetHypervisors().SendText(engine, add);
  }
  ReplayHeld(client);
  // Only now may its node serve the requests that wait for its pool.
  if ((vertex = h_.GetNode(client)) != nullptr) h_.ResolvePending(*vertex);
  return true;
}

// True when the URL has to be fetched through the authentication node, so that the credentials
// follow later, in OnRegistryAnswer.
bool AuthenticationGate::RetrieveServicesURLAsync(bool flag) const {
  return flag && h_.GetSettings().AuthenticationWithR9Evodazev() && h_.GetAuthenticationNode();
}

// Adds "credentials" to out, or nothing when authentication is off. In registry mode the object
// holds just the mark that credentials are awaited; otherwise the settings fill it at once.
bool AuthenticationGate::StreamCredentialsIfThereAre(JSON::JOStream& out, const Client& client, bool waiting,
                                                     const std::string& pool, const JSON::JIStream& message) {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  double timeout = 0;
  if (!settings.Authentication(&timeout)) return true;
  JSON::JOStream credentials;
  if (waiting) {
    credentials.Add("waitingCredentials", true);
    credentials.Add("from", kFrom);
  }
  if (RetrieveServicesURLAsync(waiting)) {
    const auto& node = h_.GetAuthenticationNode();
    const auto& auth = settings.GetAuthentication();
    const std::string tenant = AuthenticationProtocol::FindTenant(message, auth && auth->onPremiseMode,
                                                                  client->GetConnectionInfos(), client->GetIP());
    // Set before the request goes out; it carries the pool and the tenant because
    // OnRegistryTimeout names both in its errors.
    JSON::JOStream timer;
    timer.Add("_", "registryTimeout");
    ClientId::Serialize(timer, client->Get());
    timer.Add("pool", StringView(pool));
    timer.Add("tenant", StringView(tenant));
    h_.PushDelayedEvent(client->Get(), timer, timeout, TraceContext());
    std::string url;
    // Travels with the request so that OnRegistryAnswer can finish creating the node from it.
    JSON::JOStream createNode(message);
    if (!node->RetrieveServicesURL(auth ? auth->registryURL : std::string(), tenant, tollbayId, timeout, url, client,
                                   pool, true, JSON::JIStream(createNode))) {
      // The client is not rejected here; the timer set above is still pending and does that.
      DropHeld(client);
      h_.PublishError("The hypervisor is unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                          (auth ? auth->registryURL : std::string()) + ") with the given tenant (" +
                          NodeCheckpoint::Printable(StringView(tenant)) + ")",
                      true);
    }
    out.Add("credentials", credentials);
    return true;
  }
  settings.Granting(credentials);
  out.Add("credentials", credentials);
  return true;
}

// Gives an empty Client when the message names none; the handlers below test IsValid before they
// go on.
Client AuthenticationGate::FindClient(const JSON::JIStream& message) const {
  if (!ClientId::Exist(message)) return Client();
  return h_.GetEngine().FindClient(ClientId::From(message));
}

// Does nothing for a client granted meanwhile. The timer does not carry the ticket, so the eight
// stars say nothing of its real length; 99 is the return code shown in the text.
void AuthenticationGate::OnAuthTimeout(const JSON::JIStream& message) {
  const Client client = FindClient(message);
  if (!client->IsValid() || !MustPass(client)) return;
  AuthenticationAnswer(nullptr, client, message.ReadStringView("tollbayURL").ToString(),
         message.ReadStringView("serviceURL").ToString(), std::string(8, '*'), 99);
  RejectMessage(client, NodeCheckpoint::Printable(message.ReadStringView("message")),
                h_.GetPoolNameForAMessage(client));
}

// Ends the validation by sub-process: CASValidate makes the client's record from the XML in the
// answer. The service URL is worked out here and not read from the message, so the ticket counts
// only for this hypervisor.
void AuthenticationGate::OnAuthenticationAnswer(const JSON::JIStream& message) {
  const Client client = FindClient(message);
  // Only a client whose ticket this hypervisor sent is answered.
  if (!client->IsValid() || !validating_.count(client->GetSerial()) || !MustPass(client)) return;
  const std::string tollbayURL = message.ReadStringView("tollbayURL").ToString();
  const std::string serviceURL = OwnServiceURL();
  ConnectionInfos* infos = h_.GetContext().CASValidate(tollbayURL, serviceURL, client->GetIP(),
                                                       message.ReadStringView("xml").ToString(), nullptr);
  if (AuthenticationAnswer(infos, client, tollbayURL, serviceURL, message.ReadStringView("serviceTicket").ToString(),
                           message.ReadInt32("internalReturnCode")))
    return;
  std::string shown = "a message \"proxyValidate\"";
  // Describes the first held message for the rejection text; it has to be read now, as
  // RejectMessage drops the list.
  if (auto it = held_.find(client); it != held_.end() && !it->second.messages.empty()) {
    const BinarySlice first(it->second.messages.front().body);
    shown = NodeCheckpoint::Describe(StringView(static_cast<const char*>(first.GetData()), first.GetSize()));
  }
  RejectMessage(client, shown, h_.GetPoolNameForAMessage(client));
}

void AuthenticationGate::OnRejectByTimeout(const JSON::JIStream& message) {
  const Client client = FindClient(message);
  if (!client->IsValid() || !MustPass(client)) return;  // granted in time
  h_.PublishError("The hypervisor did not receive the Credentials in time and closes the Connection" +
                      h_.GetPoolNameForAMessage(client),
                  true);
  RemoveAndReject(client);
}

// Comes unless OnRegistryAnswer has cancelled the timer. The pool and the tenant in the texts are
// those stored in the timer itself.
void AuthenticationGate::OnRegistryTimeout(const JSON::JIStream& message) {
  const Client client = FindClient(message);
  if (!client->IsValid()) return;
  const auto& auth = h_.GetSettings().GetAuthentication();
  h_.PublishError("The hypervisor is unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                      (auth ? auth->registryURL : std::string()) + ") with the given tenant (" +
                      NodeCheckpoint::Printable(message.ReadStringView("tenant")) + ")",
                  true);
  h_.PublishError("The hypervisor rejects the node '" + NodeCheckpoint::Printable(message.ReadStringView("pool")) +
                      "' due to authentication error",
                  true);
  DropHeld(client);
  client->Reject();
}

// An empty serviceURL means that the registry gave none, and the client is rejected. Otherwise the
// credentials go out now; if the client registered with a pool, its node is created as well and
// the wait for its ticket begins.
void AuthenticationGate::OnRegistryAnswer(const JSON::JIStream& message) {
  Client client = FindClient(message);
  if (!client->IsValid() || !MustPass(client)) return;
  Engine& engine = h_.GetEngine();
  engine.RemoveDelayedEvent("registryTimeout", client->Get());
  const std::string url = message.ReadStringView("serviceURL").ToString();
  const std::string pool = message.ReadStringView("pool").ToString();
  if (url.empty()) {
    const auto& auth = h_.GetSettings().GetAuthentication();
    const std::string tenant = AuthenticationProtocol::FindTenant(
        message.ReadObject("createNode"), auth && auth->onPremiseMode, client->GetConnectionInfos(), client->GetIP());
    h_.PublishError("The hypervisor is unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                        (auth ? auth->registryURL : std::string()) + ") with the given tenant (" +
                        NodeCheckpoint::Printable(StringView(tenant)) + ")",
                    true);
    h_.PublishError("The hypervisor rejects the node '" + NodeCheckpoint::Printable(StringView(pool)) +
                        "' due to authentication error",
                    true);
    engine.RemoveDelayedEvent("rejectUnauthenticatedByTimeout", client->Get());
    DropHeld(client);
    client->Reject();
    return;
  }
  JSON::JOStream credentials;
  credentials.Add("waitingCredentials", true);
  credentials.Add("from", kFrom);
  h_.GetSettings().Granting(url, credentials);
  client.PrepareGranting(url);
  JSON::JOStream out;
  out.Add("credentials", credentials);
  if (!pool.empty()) {
    JSON::JOStream origin(message.ReadObject("createNode"));
    // Keeps the connection key out of the text that FillForSetId and CreateNodeEnd work from.
    origin.Delete(ClientId::kConnectionKey);
    const JSON::JIStream createNode(origin);
    h_.FillForSetId(out, createNode, pool);
    ClientId::Serialize(out, client->Get());
    // Sent before CreateNodeEnd, so the id and the credentials go ahead of anything that creating
    // the node may send.
    engine.SendText(client, out.ToMessage(), SendOptions());
    h_.CreateNodeEnd(createNode, client, pool, nullptr);
    double timeout = 0;
    h_.GetSettings().Authentication(&timeout);
    JSON::JOStream reject;
    reject.Add("_", "rejectUnauthenticatedByTimeout");
    ClientId::Serialize(reject, client->Get());
    // The client now has this long to send a ticket that validates; AuthenticationAnswer cancels
    // the timer on success.
    h_.PushDelayedEvent(client->Get(), reject, timeout, TraceContext());
    return;
  }
  // Without a pool there is no node to create, so the credentials are the whole answer.
  engine.SendText(client, out.ToMessage(), SendOptions());
}

}  // namespace QZ
