/*
 * Declares the service's pools, runs a client node for each arrangement in use and brings the
 * operator's actions to the hypervisor that hosts the service. The constructor adds the pools to
 * the settings, Init then makes the clients, and Loop reports load or reconnects when a client's
 * Refresh grants it. An action for the ordinary service is recorded in client_, then carried out
 * here or relayed; the host receives it in OnDispatch, and its reply returns through
 * OnDispatchAnswer to the channel kept in client_. The clients are null until Init, so the message
 * handlers test them first.
 */
#include "hypervisor/elastic/QZElasticScalability.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZAutoScalingCriterion.h"
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

namespace {

void answerElastic(const Channel& channel, const JSON::JOStream& json) {
  if (channel.GetStatus() == 1) channel.AnswerText(json.ToMessage());
}

void answerNotDefined(const Channel& channel, const char* section) {
  JSON::JOStream out;
  out.Add("status", "error");
  out.Add("message", (std::string(section) + " is not defined into Hypervisor settings").c_str());
  answerElastic(channel, out);
}

}  // namespace

// Only declares pools; no client node starts before Init. The ordinary service follows the
// hypervisor's own way of finding nodes, while the from-zero one is always found by identifier.
ElasticScalability::ElasticScalability(HypervisorInterpreter& interpreter) : h_(interpreter) {
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  if (settings.UseElasticScalability()) SetupElasticScalability(h_.ByIdentifier(), false);
  if (settings.UseElasticScalabilityFrom0()) SetupElasticScalability(true, true);
}

ElasticScalability::~ElasticScalability() {
  // Runs before the members are destroyed, so a reader on another thread that loads a view from
  // now on gets null instead of a client that is ending.
  clientView_.store(nullptr);
  clientFrom0View_.store(nullptr);
}

// For the group "web" this gives "rw_elasticscalabilityweb", and from zero
// "rw_elasticscalability_from0". The client's DoConnect builds the same name from the prefix and
// its suffix, so the two must stay in step.
std::string ElasticScalability::PoolName(bool from0) const {
  return std::string(ClientToElasticScalabilityNode::kPoolPrefix) + (from0 ? kFrom0Suffix : h_.GetSettings().group);
}

void ElasticScalability::SetupElasticScalability(bool byIdentifier, bool from0) {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  const ElasticScalabilitySettings& section = from0 ? settings.elasticScalabilityFrom0 : settings.elasticScalability;
  const AutoScalingCriterion criterion = byIdentifier
                                             ? AutoScalingCriterion::ByIdentifier(1.0, settings.strategy, 0.0)
                                             : AutoScalingCriterion::ByConnection(1, 1.0, settings.strategy, 0.0);
  // Both forms end with a space, so the pid can follow directly. With group "web" and pid 4242,
  // not by identifier, the command is "ZEVuzuvivUzavarezozo web_VM0 4242", then the section and
  // the settings file's path.
  const std::string prefix = std::string(kServiceProgram) +
                             (byIdentifier ? std::string(" <QZ_IDENTIFIER> ") : " " + settings.group + "_VM0 ");
  const std::string executable = prefix + std::to_string(settings.testLauncherPid) + " " + section.ToString() + " " +
                                 settings.GetFilePath();
  const ExecuteAutoScalingOptions launcher(executable, static_cast<ExecutePolicy>(kServicePolicy));
  // One node at most, on this hypervisor, private, never for WebSocket
  // clients, and started whatever the machine's load.
  const PoolResource resource(launcher, criterion, 0, 0, 0, 1, false, false, true, false, false, true, true, true, 0,
                              0);
  // Replaces a pool of the same name, so a second setup takes effect instead of keeping the old
  // definition.
  settings.pools.insert_or_assign(PoolName(from0), resource);
}

void ElasticScalability::LaunchElasticScalability(bool from0) {
  auto* impl = new NodeImpl(std::string(kClientNodeName) + (from0 ? kFrom0Suffix : ""));
  auto client = std::make_unique<ClientToElasticScalabilityNode>(*impl, h_.GetEngine());
  // A failed start is published, but the client is stored all the same, so Init does not launch
  // another. Its view is set before the move, because the local pointer is null afterwards.
  if (impl->ExecuteAsync(h_.GetContext(), impl, nullptr) < 0)
    h_.PublishError("The hypervisor's elastic-scalability client node could not start", true);
  (from0 ? clientFrom0View_ : clientView_).store(client.get());
  (from0 ? clientFrom0_ : client_) = std::move(client);
}

void ElasticScalability::Init() {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  // Only a missing client is launched, so a repeated Init keeps the running ones.
  if (settings.UseElasticScalability() && !client_) LaunchElasticScalability(false);
  if (settings.UseElasticScalabilityFrom0() && !clientFrom0_) LaunchElasticScalability(true);
  // Must follow the launches, as it hands over the from-zero client's plain pointer, null when
  // that arrangement is not in use. rollingUpgrade_ is declared after the clients and so is
  // destroyed before them.
  rollingUpgrade_.Init(clientFrom0_.get(), &h_.GetHypervisors(), &settings, &h_.GetEngine());
}

// Returns null and sets location to none when the graph holds no node of the service.
GraphNode* ElasticScalability::FindService(bool from0, ScalabilityLocation& location) const {
  const std::string pool = PoolName(from0);
  GraphNode* vertex = nullptr;
  if (from0 || h_.ByIdentifier()) {
    vertex = h_.FindByIdentifier(pool, from0 ? kFrom0Suffix : h_.GetSettings().group);
  } else {
    // Without an identifier to look up, the graph is searched by pool name; the first match is
    // enough, since the pool allows one node.
    for (const auto& [client, candidate] : h_.GetGraph())
      if (candidate->GetPoolName() == pool) {
        vertex = candidate;
        break;
      }
  }
  location = !vertex ? ScalabilityLocation::none
                     : vertex->IsDistant() ? ScalabilityLocation::distant : ScalabilityLocation::local;
  return vertex;
}

int ElasticScalability::GroupCount() const { return h_.GetHypervisors().Size(h_.GetSettings().group); }

void ElasticScalability::Loop(double now) {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  const bool byIdentifier = h_.ByIdentifier();
  // Refresh uses up the period whatever happens next, so a failed connection is tried again once
  // per period and not at every loop. A pending selection matches neither branch below and is left
  // to finish.
  if (client_ && client_->Refresh(now, settings.GetElasticScalabilityUpdateInSeconds())) {
    ScalabilityLocation location;
    const GraphNode* service = FindService(false, location);
    if (client_->IsConnected() && !client_->IsPending()) {
      if (byIdentifier && location == ScalabilityLocation::distant) {
        // Once closed, the client stays so while the distant node is in the graph, because the
        // reconnection below needs service to be null.
        client_->Close();  // the service lives on another hypervisor
      } else {
        JSON::JOStream load;
        load.Add("_", "load!");
        load.Add("rollingUpgradeIsRunning", rollingUpgrade_.IsRunning());
        h_.GetHypervisors().SerializeComputeLoadWithGroup(load, settings.vmInitialCount, byIdentifier);
        client_->Send(load.ToMessage());
      }
    } else if (client_->IsDisconnected()) {
      if (byIdentifier) {
        // By identifier, a service node already in the graph, here or elsewhere, rules out a new
        // selection.
        if (!service) client_->DoConnect(settings.group, true);
      } else if (settings.vmInstanceNumber == 0) {
        // Without identifiers only the hypervisor numbered 0 connects: of the instances 0, 1 and 2
        // in a group, 1 and 2 never select the service from this loop.
        client_->DoConnect(settings.group, false);
      }
    }
  }
  // Only keeps the connection up: no periodic load goes to the from-zero service, which gets its
  // load from RequestScaleFrom0. Refresh comes first, so the period also runs while connected.
  if (clientFrom0_ && clientFrom0_->Refresh(now, settings.GetElasticScalabilityFrom0UpdateInSeconds()) &&
      clientFrom0_->IsDisconnected()) {
    ScalabilityLocation location;
    if (!FindService(true, location)) clientFrom0_->DoConnect(kFrom0Suffix, true);
  }
}

// ---- Messages ----

void ElasticScalability::Relay(const JSON::JIStream& message, const char* key, const GraphNode* host) {
  // Needs client_ to exist. Starting from a copy keeps the "action" that the receivers read.
  JSON::JOStream relayed(message);
  relayed.Add("_", key);
  client_->SerializeLastOperation(relayed);
  // The identifier names the hypervisor that must act: OnDispatch compares it with its own. With a
  // null host it is this hypervisor's, so the others only take over the operation.
  if (host)
    h_.GetHypervisors().FindByIndex(ClientId::GetHypervisorId(host->GetClient()->Get())).Serialize(relayed);
  else
    h_.GetIdentifier().Serialize(relayed);
  h_.GetHypervisors().SendText(h_.GetEngine(), relayed);
}

void ElasticScalability::OnElasticScalability(const JSON::JIStream& message, const Channel& channel) {
  const std::string action = message.ReadStringView("action").ToString();
  // Handled before the settings test, so an upgrade does not depend on the ordinary service being
  // configured. Start comes before the broadcast, which reads the version back from
  // rollingUpgrade_.
  if (action == "-rollingUpgrade") {
    rollingUpgrade_.Start(message);
    JSON::JOStream start;
    start.Add("_", "rollingUpgradeStart");
    start.Add("newPodDefVersion", rollingUpgrade_.GetNewPodDefVersion().c_str());
    h_.GetHypervisors().SendText(h_.GetEngine(), start);
    return;
  }
  if (!h_.GetSettings().UseElasticScalability()) {
    answerNotDefined(channel, "ElasticScalability");
    return;
  }
  if (!client_) return;
  ScalabilityLocation location;
  const GraphNode* service = FindService(false, location);
  // Recorded before anything else, because the client's action reads the running state and Relay
  // attaches this operation. A "-status" leaves it unchanged.
  client_->SetLastOperation(action);
  // A status request is never relayed: it is answered from here even when the service is distant.
  if (location == ScalabilityLocation::distant && action != "-status") {
    // The hypervisor that hosts the service acts and answers through here.
    client_->KeepAnswerChannel(channel);
    Relay(message, "dispatch_elasticScalability", service);
    return;
  }
  client_->ElasticScalability(action, GroupCount(), channel, location, "elasticScalability");
  // The action is already done here, so the relay only spreads the new operation to the linked
  // hypervisors.
  if (action != "-status") Relay(message, "dispatch_elasticScalability", nullptr);
}

// Each receiver takes over a newer operation, but only the named one acts. If A is asked to stop a
// service hosted by B, then B and C both record the stop, B alone closes its connection and
// replies, and A answers the operator.
void ElasticScalability::OnDispatch(const JSON::JIStream& message, const Channel& channel) {
  if (!client_) return;
  client_->UpdateLastOperation(message);
  if (HypervisorIdentifier(message) == h_.GetIdentifier())
    client_->ElasticScalability(message.ReadStringView("action").ToString(), GroupCount(), channel,
                                ScalabilityLocation::local, "dispatch_elasticScalability");
}

void ElasticScalability::OnDispatchAnswer(const JSON::JIStream& message) {
  if (!client_) return;
  // The kept channel is emptied here, so a second reply to the same request has no channel left to
  // answer on.
  client_->ElasticScalability(message.ReadStringView("action").ToString(), GroupCount(), client_->TakeAnswerChannel(),
                              ScalabilityLocation::distant, std::string());
}

void ElasticScalability::OnElasticScalabilityFrom0(const JSON::JIStream& message, const Channel& channel) {
  if (!h_.GetSettings().UseElasticScalabilityFrom0()) {
    answerNotDefined(channel, "ElasticScalabilityFrom0");
    return;
  }
  if (!clientFrom0_) return;
  ScalabilityLocation location;
  // Called for the location alone, which chooses the error text of a status answer. Unlike the
  // ordinary service, nothing is recorded or relayed.
  FindService(true, location);
  clientFrom0_->ElasticScalability(message.ReadStringView("action").ToString(), GroupCount(), channel, location,
                                   std::string());
}

void ElasticScalability::RequestScaleFrom0(const std::string& pool) {
  const std::string group = h_.GetSettings().GetElasticScalabilityGroupFromPool(pool);
  // Nothing is asked when the pool belongs to no group, when the group already has a hypervisor,
  // or before Init has made the client.
  if (group.empty() || h_.GetHypervisors().Size(group) != 0 || !clientFrom0_) return;
  if (clientFrom0_->IsConnected()) {
    JSON::JOStream load;
    load.Add("_", "load!");
    load.Add("group", group.c_str());
    clientFrom0_->Send(load.ToMessage());
    return;
  }
  ScalabilityLocation location;
  const GraphNode* service = FindService(true, location);
  // With no own connection, only a distant service can be asked through its host; otherwise the
  // request ends here without an error.
  if (location != ScalabilityLocation::distant) return;
  // The hypervisor that hosts the service asks it.
  JSON::JOStream where;
  // SendToHypervisor gets its target from a message's "origin" key, so the service node's client
  // id is wrapped as one to reach the hypervisor that hosts it.
  JSON::JOStream origin;
  h_.SerializeUniqueClientId(service->GetClient()->Get(), origin);
  where.Add("origin", origin);
  JSON::JOStream request;
  request.Add("_", "requestScaleFrom0");
  request.Add("pool", pool.c_str());
  h_.SendToHypervisor("origin", JSON::JIStream(where), request, TraceContext());
}

// ---- Monitoring and links ----

void ElasticScalability::Serialize(JSON::JOStream& writer) const {
  // The from-zero client's status is the one that stays.
  if (ClientToElasticScalabilityNode* client = GetClient()) client->Serialize("scalability", writer);
  // Reads the atomic views and not the owning pointers, because monitoring may call this from
  // another thread.
  if (ClientToElasticScalabilityNode* client = GetClientFrom0()) client->Serialize("scalabilityFrom0", writer);
}

void ElasticScalability::SerializeLastOperation(JSON::JOStream& writer) const {
  if (client_) client_->SerializeLastOperation(writer);
}

void ElasticScalability::UpdateLastOperation(const JSON::JIStream& message) {
  if (client_) client_->UpdateLastOperation(message);
}

void ElasticScalability::AdoptOrWriteLastOperation(const JSON::JIStream& received, JSON::JOStream& writer) {
  // One side's operation moves, not both. If the peer's time is 200 and this one's 150, the peer's
  // is taken over and nothing is written; with equal times this one's is written, and the peer
  // refuses it as not newer.
  if (client_ && !client_->UpdateLastOperation(received)) client_->SerializeLastOperation(writer);
}

}  // namespace QZ
