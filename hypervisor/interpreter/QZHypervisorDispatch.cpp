/*
 * Routes the JSON messages a hypervisor receives to their handlers, by the "_" key and by who sent
 * them. Dispatch checks the size, parses, deals with a stopping hypervisor, then offers the key to
 * the rows of kTable one route after another, and the first row that applies ends the search.
 * Access is judged partly by route in Dispatch and partly inside handlers, which check whether a
 * sender may speak for the node it names. Most handlers then just pass the message to the
 * interpreter or one of its parts.
 */
#include "hypervisor/interpreter/QZHypervisorDispatch.h"

#include <mutex>
#include <string_view>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/elastic/QZClientToElasticScalabilityNode.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/gate/QZPeerTrust.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/interpreter/QZMaintenance.h"
#include "hypervisor/process/QZFreeze.h"
#include "hypervisor/grid/QZScalingConsensus.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNodeCheckpoint.h"

namespace QZ {

using JSON::JIStream;
using JSON::JOStream;

namespace {

void answer(Channel& channel, const JOStream& json) {
  // Nothing is sent unless the status is 1, so handlers can call this without first checking
  // whether the sender waits for an answer.
  if (channel.GetStatus() == 1) channel.AnswerText(json.ToMessage());
}

void answer(Channel& channel, const std::string& text) {
  if (channel.GetStatus() == 1) channel.AnswerText(Message(text.c_str()));
}

}  // namespace

// The handlers share one signature so that kTable can hold them. Their return value seldom
// matters: Dispatch passes it on for "createNode" and "connectionRemoved" and otherwise returns 0
// once a row has run.
struct HypervisorDispatch::Handlers {
  // ---- Local and maintenance messages ----

  static int init(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    h.Init();
    return 0;
  }
  static int loop(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.Loop(m);
    return 0;
  }
  static int redispatch(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    h.Redispatch();
    return 0;
  }
  static int pingNode(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    h.PingNodes();
    return 0;
  }
  static int close(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    // Reached while the hypervisor runs normally. Once it is stopping, Dispatch closes the engine
    // itself for this key and does not come to the table.
    h.engine_.Close(nullptr);
    return 0;
  }
  static int listenOnWebSocket(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                               Channel& channel) {
    int port = -1;
    h.ListenOnWebSocket(port);
    // Without "answer" set to true the port is still opened, but the sender hears nothing of the
    // outcome.
    if (!m.ReadBoolean("answer")) return 0;
    // The port in the reply is read from the settings after the call, not from the local variable,
    // and success is judged by whether webSocket_ is set.
    const std::string p = std::to_string(h.settings_.webSocketPort);
    answer(channel, h.webSocket_ ? "Listening on websocket port '" + p + "'"
                                 : "ERROR: WebSocket port already used '" + p + "'");
    return 0;
  }
  static int addMonitoringUsers(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                Channel&) {
    // Adding and removing share one method; the flag alone tells them apart, true here and false
    // in removeMonitoringUsers.
    h.ChangeMonitoringUsers(m, true);
    return 0;
  }
  static int removeMonitoringUsers(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                   Channel&) {
    h.ChangeMonitoringUsers(m, false);
    return 0;
  }
  // ---- Authentication gate ----

  static int authTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    // The gate handlers from here to registryAnswer ignore the sender, because their rows are
    // internal and so the message comes from this engine. The message is all that tells the gate
    // which case is meant.
    h.gate_->OnAuthTimeout(m);
    return 0;
  }
  static int authenticationAnswer(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                  Channel&) {
    h.gate_->OnAuthenticationAnswer(m);
    return 0;
  }
  static int authValidated(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.gate_->OnValidated(m);
    return 0;
  }
  static int rejectUnauthenticated(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                   Channel&) {
    h.gate_->OnRejectByTimeout(m);
    return 0;
  }
  static int roadTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.gate_->OnRoadTimeout(m);
    return 0;
  }
  static int closeRefused(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.gate_->OnRefusedClose(m);
    return 0;
  }
  static int registryTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                             Channel&) {
    h.gate_->OnRegistryTimeout(m);
    return 0;
  }
  static int registryAnswer(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.gate_->OnRegistryAnswer(m);
    return 0;
  }
  static int secret(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    std::uint32_t sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    // Seconds and microseconds become one number: 2 s and 5 us give 2000005. The cast comes before
    // the product because 32 bits would overflow beyond 4294 seconds.
    h.lastSecret_ = static_cast<std::uint64_t>(sec) * 1000000u + usec;
    h.settings_.SetSecret(m);
    return 0;
  }

  static int settings(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel& channel) {
    // The settings go out as the raw file, so the key has a local row only; Dispatch refuses it to
    // linked hypervisors and to senders of other hosts.
    answer(channel, h.settings_.GetRawFile().ToString());
    return 0;
  }

  // ---- Stop ----

  static int stop(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView& text,
                  Channel& channel) {
    // Stop gets the original text beside the parsed message, and the channel, so it can reply
    // itself.
    h.Stop(m, text, channel);
    return 0;
  }
  static int stopDelayed(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                         Channel& channel) {
    h.StopDelayed(m, channel.GetTraceContext());
    return 0;
  }
  static int stopTimeout(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    h.StopTimeout();
    return 0;
  }

  // ---- Freeze (hypervisor/process/QZFreeze) ----

  static int freeze(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel& channel) {
    h.GetFreeze().OnFreeze(m, channel);
    return 0;
  }
  static int freezeHypervisor(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                              Channel&) {
    // The client may be null, as the test in publishError shows, so FreezeHypervisor has to cope
    // with a hypervisor that has none.
    h.GetFreeze().FreezeHypervisor(m, h.GetElastic().GetClient());
    return 0;
  }
  static int deployCanary(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetFreeze().DeployCanary(m);
    return 0;
  }
  static int maxFreezeDelay(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&, Channel&) {
    h.GetFreeze().MaxFreezeDelay();
    return 0;
  }

  // ---- Maintenance (QZMaintenance) ----

  static int checkInternals(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                            Channel& channel) {
    h.GetMaintenance().CheckInternals(m, channel);
    return 0;
  }
  static int restart(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                     Channel& channel) {
    h.GetMaintenance().Restart(m, channel);
    return 0;
  }
  static int probes(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetMaintenance().Probes(m);
    return 0;
  }
  static int grid(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetMaintenance().Grid(m);
    return 0;
  }
  static int getPrivateIP(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&,
                          Channel& channel) {
    h.GetMaintenance().GetPrivateIP(channel);
    return 0;
  }
  static int secretQuestion(HypervisorInterpreter& h, const Client& from, const JIStream&, const StringView&,
                            Channel& channel) {
    h.GetMaintenance().Secret(from, channel);
    return 0;
  }
  static int repairStatus(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetMaintenance().RepairStatus(m);
    return 0;
  }
  static int infos(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    h.GetMaintenance().Infos(from, m);
    return 0;
  }
  static int hypStop(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    h.GetMaintenance().HypStop(from, m);
    return 0;
  }
  static int removeLink(HypervisorInterpreter& h, const Client& from, const JIStream&, const StringView&, Channel&) {
    // The link removed is the sender's own: nothing is read from the message, so a hypervisor
    // cannot name another one's link. Other senders are ignored without an error.
    if (from->IsHypervisor()) h.GetMaintenance().RemoveLink(from);
    return 0;
  }

  // ---- Removal ----

  static int checkTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.CheckClientToRemove(ClientId::From(m));
    return 0;
  }
  static int clientRemoved(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                           Channel&) {
    return h.ClientRemoved(from, m);
  }
  static int clientClosed(HypervisorInterpreter& h, const Client& from, const JIStream&, const StringView&,
                          Channel&) {
    // With the switch on, a closed connection alone does not remove the node: RemoveIfOrphaned
    // decides. With it off, the close is handled as a removal, with an empty message because the
    // sender gave no details.
    if (Flags::QZC_SURVIVE_HYPERVISOR_LOSS())
      h.RemoveIfOrphaned(from);
    else
      h.ClientRemoved(from, JIStream());
    return 0;
  }
  static int clientRejected(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                            Channel&) {
    return h.ClientRejected(from, m);
  }
  static int connectionRemoved(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                               Channel&) {
    // One of the two keys whose result Dispatch passes to its caller. With QZC_REMOVE_CONNECTION
    // off, rowApplies skips the row and the message is offered to the rows of graph nodes, which
    // do not know this key.
    return h.ConnectionRemoved(m, from);
  }
  static int closeId(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    return h.CloseId(from, m);
  }

  // ---- Listen reports ----

  // A node's own report, or, with "distant", the report that a linked
  // hypervisor relays for one of its nodes: recorded on that node's distant
  // vertex, which then tells its waiting local connectors ("connect!").  A
  // link speaks only for the vertices that came through it.
  static int listen(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    // A null vertex means that the sender is no known node or names one that did not come through
    // its link; the report is then dropped.
    if (GraphNode* vertex = sender(h, from, m)) h.NodeListening(*vertex, m);
    return 0;
  }
  static int transmit(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.ReverseProxyTransmitted(m);
    return 0;
  }
  static int reverseProxyTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                 Channel&) {
    h.ReverseProxyTimedOut(m);
    return 0;
  }

  // ---- Main table ----

  static int createNode(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                        Channel& channel) {
    // A WebSocket client registers through the authentication gate while
    // authentication is on; no gate here, so it is refused.
    if (from->MustBeGranted() && h.settings_.Authentication(nullptr)) {
      h.PublishError("The hypervisor refused the message \"createNode\" from an unauthenticated peer", true);
      // The refused client is removed as well, and the 1 that follows reaches the caller of
      // Dispatch, which keeps the result for this key.
      h.RemoveClient(from);
      return 1;
    }
    // CreateNode's outcome is turned into 1 or 0, which Dispatch passes on unchanged.
    return h.CreateNode(m, from, channel, false, -1.0) ? 1 : 0;
  }
  // Also serves the "timeoutForStop" row, so that a timer that fires in normal running has no
  // effect. While stopping, Dispatch handles the key before it looks at the table.
  static int ignored(HypervisorInterpreter&, const Client&, const JIStream&, const StringView&, Channel&) {
    return 0;  // monitoring requests without the monitor node
  }
  static int localGraph(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                        Channel& channel) {
    JOStream out;
    // The local form of "graph". Because the local route is offered before the general one, such a
    // sender gets the graph here without the monitoring check that the graph handler makes.
    h.SerializeGraph(out, m);
    answer(channel, out);
    return 0;
  }
  static int graph(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                   Channel& channel) {
    // The routing has refused ungranted remote peers already (with
    // authentication on); a granted one must be a monitoring user.
    if (h.IsAuthorizedForMonitoring(from)) h.MonitoringGraph(from, m, channel);
    return 0;
  }
  static int storeGet(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                      Channel& channel) {
    // The sender's user is checked here because mayRead lets "storeGet" and "graph" pass once the
    // sender itself is accepted. A new monitoring read let through there needs the same check in
    // its handler.
    if (h.IsAuthorizedForMonitoring(from)) h.StoreGet(from, m, channel);
    return 0;
  }
  static int stopMonitoring(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                            Channel&) {
    h.StopMonitoring(from, m);
    return 0;
  }
  static int nbHypervisors(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&,
                           Channel& channel) {
    JOStream out;
    out.Add("_", "nbHypervisors!");
    out.Add("answer", h.hypervisors_.Size(std::string()));
    answer(channel, out);
    return 0;
  }
  static int revision(HypervisorInterpreter&, const Client&, const JIStream&, const StringView&, Channel& channel) {
    JOStream out;
    out.Add("answer", HypervisorInterpreter::kRevision);
    answer(channel, out);
    return 0;
  }
  static int publishError(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                          Channel&) {
    const std::string message = m.ReadStringView("message").ToString();
    const bool fromController = m.ReadBoolean("fromController");
    // A report with either flag goes to the context's error output, and one from the controller is
    // logged too. A report with neither flag is just added to errors_, if that exists.
    if (fromController || m.ReadBoolean("fromZEVuzuvivUzavarezozo")) {
      h.context_.PublishError(message);
      if (fromController) Log::Error(message);
    }
    if (h.errors_) h.errors_->Add(message);
    // The client node keeps the service's own reports itself before it
    // hands them over; others reach it here.
    if (m.ReadBoolean("fromZEVuzuvivUzavarezozo") && !IsOwnEngine(from))
      if (ClientToElasticScalabilityNode* client = h.GetElastic().GetClient()) client->AddError(message);
    return 0;
  }
  static int loadQuestion(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&,
                          Channel& channel) {
    // The own load is computed and stored first; without this the answer would carry the figures
    // of the last update.
    h.hypervisors_.UpdateInfo(h.ComputeLoad());
    JOStream out;
    h.hypervisors_.SerializeLoadInfo(out);
    answer(channel, out);
    return 0;
  }
  static int simulLoad(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.SetSimulLoad(m);
    return 0;
  }
  static int usageQuestion(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                           Channel& channel) {
    JOStream out;
    h.settings_.SerializeUsage(out, m.ReadInteger("mode"));
    answer(channel, out);
    return 0;
  }
  static int usageReport(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                         Channel&) {
    const std::string pool = m.ReadStringView("pool").ToString();
    // Pools without usage settings end here, before the sender's tenant is looked up.
    if (!h.settings_.HasUsageFor(pool)) return 0;
    // The tenant of a graph node's host tag; none for other senders.
    std::string tenant;
    // Both tests are needed: the sender may be no graph node, and its connection record may be
    // null. In either case the usage is booked with an empty tenant.
    if (h.FindNode(from) && from->GetConnectionInfos()) tenant = from->GetConnectionInfos()->TenantId();
    h.settings_.AddUsage(pool, tenant, m.ReadStringView("usage").ToString(), m.ReadInt64("increment"));
    return 0;
  }

  // ---- Selection ----

  // The vertex that sent a graph-node message: the sender's own, or, with
  // "distant", the node of a linked hypervisor that it names, taken only
  // from the link that node came through.  Null decides that the sender is
  // no known node.
  static GraphNode* sender(HypervisorInterpreter& h, const Client& from, const JIStream& m) {
    // Dispatch makes the same lookup to decide whether the sender gets the rows of graph nodes at
    // all. A link that names a node of another link gets null, as if the node did not exist.
    return m.Exist("distant") ? h.GetDistantNodeOf(from, m.ReadObject("distant")) : h.FindNode(from);
  }
  static int idQuestion(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                        Channel& channel) {
    // "id?" and "chooseHypervisor" share IdOrDispatchCommand; the first argument tells it which
    // command it runs, so it must stay in step with the handler.
    if (GraphNode* requester = sender(h, from, m)) h.IdOrDispatchCommand("id?", m, *requester, channel, from);
    return 0;
  }
  static int chooseHypervisor(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                              Channel& channel) {
    // The command passed is "dispatch", not the key of the message: the request takes the same
    // path as one re-offered through the dispatch handler.
    if (GraphNode* requester = sender(h, from, m)) h.IdOrDispatchCommand("dispatch", m, *requester, channel, from);
    return 0;
  }
  // A request re-offered by this hypervisor itself; from a linked
  // hypervisor, a request of one of its own nodes, or a request of an own
  // node that this hypervisor forwarded over that very link and gets back.
  // A peer names no requester.
  static int dispatch(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                      Channel& channel) {
    const bool own = IsOwnEngine(from);
    if (!own && !from->IsHypervisor())
      h.PublishError("The hypervisor refused the message \"dispatch\" from a peer that is not a linked hypervisor",
                     true);
    // For a sender that is neither this engine nor a hypervisor, the origin is not even looked up.
    // The null requester then leads to the "dispatchUnknown" reply below.
    GraphNode* requester = own || from->IsHypervisor() ? h.GetNode(m.ReadObject("origin")) : nullptr;
    if (requester && !own && !mayNameRequest(h, from, *requester, m)) {
      h.PublishError("The hypervisor refused the message \"dispatch\" from a linked hypervisor for a request that "
                     "is not its own and was not forwarded to it",
                     true);
      // Clearing the requester gives this refusal the same reply as an unknown origin, so the link
      // learns from the answer only that the request was not taken.
      requester = nullptr;
    }
    if (!requester) {
      answer(channel, std::string("dispatchUnknown"));
      return 0;
    }
    h.IdOrDispatchCommand("dispatch", m, *requester, channel, from);
    return 0;
  }
  // Whether a linked hypervisor may speak about the request of requester
  // that m names: a request of its own node, or one forwarded to it.
  static bool mayNameRequest(HypervisorInterpreter& h, const Client& link, const GraphNode& requester,
                             const JIStream& m) {
    // Two cases: a distant requester must have come through this very link, and a local one must
    // have had this request forwarded over it. So link B cannot speak for a node that came through
    // link A.
    if (requester.IsDistant()) return requester.GetClient()->IsFromHypervisor(link);
    return h.WasForwardedTo(requester, m, link);
  }
  static int idAnswer(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    // The key has two uses. With "status" it drops a waiting request and the requester is found by
    // the "id" number in the message; without it, it is a node's own answer, which arrives through
    // the row of graph nodes.
    if (m.Exist("status")) {
      // A waiting request is dropped by the hypervisor itself, by its own
      // requester, or by a linked hypervisor it was forwarded to.
      const GraphNode* requester = h.GetNode(ClientId::From(0, m.ReadInt32("id")));
      // The null test on requester matters: for an unknown id sent by a client that is no node,
      // both lookups give null and the comparison alone would succeed.
      if (IsOwnEngine(from) || (requester && requester == h.FindNode(from)) ||
          (requester && h.WasForwardedTo(*requester, m, from)))
        h.IdAnswered(m, nullptr);
      return 0;
    }
    // A requester of a linked hypervisor only from that hypervisor's link.
    GraphNode* requester = sender(h, from, m);
    if (!requester) return 0;
    h.IdAnswered(m, requester);
    return 0;
  }
  static int unserializeId(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                           Channel&) {
    h.UnserializeId(m, from);
    return 0;
  }
  static int resolveHypervisor(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                               Channel& channel) {
    h.ResolveHypervisor(m, channel);
    return 0;
  }
  static int isPoolProvisionable(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                 Channel& channel) {
    // Two keys lead here, "isPoolSelectable" and "isPoolProvisionable", so a change to this
    // handler changes the answer to both.
    h.IsPoolProvisionable(m, channel);
    return 0;
  }
  static int nbOfNodesPerPool(HypervisorInterpreter& h, const Client&, const JIStream&, const StringView&,
                              Channel& channel) {
    JOStream out;
    h.GetNbNodesPerPool(out);
    answer(channel, out);
    return 0;
  }
  static int checkDispatch(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.CheckDispatch(m);
    return 0;
  }
  // The refusal of a request of an own node: from this hypervisor itself,
  // or from a linked hypervisor the request was forwarded to.
  static int answerAutoScalingError(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                    const StringView&, Channel& channel) {
    // The own engine skips the check, as it refuses on its own account. For others a null
    // requester or a request not forwarded to them ends the call with neither an error nor an
    // answer, unlike in dispatch.
    if (!IsOwnEngine(from)) {
      const GraphNode* requester = h.GetNode(m.ReadObject("origin"));
      if (!requester || !h.WasForwardedTo(*requester, m, from)) return 0;
    }
    h.AnswerAutoScalingError(m, channel.GetTraceContext());
    return 0;
  }
  static int pong(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    if (GraphNode* vertex = sender(h, from, m)) {
      // The vertex is marked available before Dispatch runs for its pool, so that the selection
      // works with the new state. In the other order the node that has just answered would still
      // count as it did before.
      vertex->SetAvailable();
      h.Dispatch(*vertex, vertex->GetPoolName(), h.GetPoolResource(vertex->GetPoolName()));
    }
    return 0;
  }

  // ---- Web clients and balancers ----

  // node's WebSocket requester now talks to it directly: the selection
  // becomes a web-client record of node.  The switch that lets nodes leave
  // their hypervisor turns this bookkeeping off.
  static int webAdded(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    if (Flags::QZC_AUTODISCONNECT()) return 0;
    GraphNode* node = sender(h, from, m);
    // Two clients are involved: the sender is the node that now serves, and the id in the message
    // names the WebSocket requester. If either is unknown, nothing is recorded.
    GraphNode* requester = h.GetNode(ClientId::From(m));
    if (!node || !requester) return 0;
    // The monitor node reads the web-client records under the graph mutex.
    std::lock_guard<std::mutex> g(h.graphMutex_);
    node->WebClientAdded(*requester);
    return 0;
  }
  static int webRemoved(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                        Channel&) {
    if (Flags::QZC_AUTODISCONNECT()) return 0;
    GraphNode* node = sender(h, from, m);
    if (!node) return 0;
    {
      // The braces limit the lock to the change of the record. UpdateAutoScalingIfNeeded then runs
      // without it; a std::mutex cannot be taken twice by one thread, so what runs inside must not
      // lock graphMutex_ again.
      std::lock_guard<std::mutex> g(h.graphMutex_);
      node->WebClientRemoved(ClientId::From(m), m.ReadBoolean("force"));
    }
    h.UpdateAutoScalingIfNeeded(*node, m.ReadBoolean("reduced"));
    return 0;
  }
  // A message balancer's node asks to be connected to every node of a pool.
  static int connectQuestion(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                             Channel&) {
    // A "connect?" without the balancer flag is accepted and ignored: no answer and no error.
    if (!m.ReadBoolean("balancer")) return 0;
    if (GraphNode* node = sender(h, from, m)) node->ConnectToAll(h.GetGraph(), m.ReadStringView("pool").ToString());
    return 0;
  }
  static int isPoolDistant(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                           Channel& channel) {
    const std::string pool = m.ReadStringView("pool").ToString();
    // A null URL means that the pool is not distant. The reply then holds "answer" 0 and no "url",
    // so a reader must test "answer" before it reads the address.
    const std::string* url = h.settings_.GetDistantURL(pool);
    JOStream out;
    out.Add("_", "isPoolDistant!");
    out.Add("pool", StringView(pool));
    out.Add("answer", url ? 1 : 0);
    if (url) out.Add("url", StringView(*url));
    answer(channel, out);
    return 0;
  }

  // ---- Program execution ----

  static int execute(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                     Channel& channel) {
    h.GetExecution().OnExecute(m, channel);
    return 0;
  }
  static int processEnd(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.ProcessEnded(m);
    return 0;
  }
  static int checkProcess(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetProvisioning().CheckProcess(m);
    return 0;
  }

  // ---- Provisioning and scaling ----

  static int addProvisioning(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                             Channel& channel) {
    h.GetProvisioning().AddProvisioning(m, channel);
    return 0;
  }
  static int removeProvisioning(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                Channel& channel) {
    h.GetProvisioning().RemoveProvisioning(m, channel);
    return 0;
  }
  static int declarePools(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                          Channel&) {
    h.GetProvisioning().DeclarePools(m, from);
    return 0;
  }
  static int removePool(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                        Channel&) {
    h.GetProvisioning().RemovePool(m, from);
    return 0;
  }
  static int killProcesses(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetProvisioning().KillProcesses(m);
    return 0;
  }
  static int doScaling(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                       Channel& channel) {
    // The second half of an agreed scale-out: ScalingConsensus::Decide pushes this message to the
    // engine with the tenant counts added. The trace context comes from the channel, which ties
    // the scaling to the request that caused it.
    h.GetScaling().OnDoScaling(m, channel.GetTraceContext());
    return 0;
  }
  static int connectWith(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                         Channel&) {
    h.ConnectWith(m, from);
    return 0;
  }
  static int scaleQuestion(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                           Channel& channel) {
    // This can return with the question still unanswered: the consensus keeps the channel and
    // replies when it leaves its scaling section.
    h.GetConsensus().OnScaleQuestion(from, m, channel);
    return 0;
  }

  // ---- Links between hypervisors ----

  static int link(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                  Channel& channel) {
    // The last argument tells Link whether the sender is free of having to prove its user, which
    // depends on the sender and on whether authentication is on.
    return h.GetLinks().Link(m, channel, !mustProveUser(from, h.settings_.Authentication(nullptr)));
  }
  static int doLink(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                    Channel& channel) {
    // This and the handlers down to setDistantNodeIdentifier hand over the sender, so that the
    // links code can judge a message by the connection it came on. With authentication on,
    // isGridRoad can let them be reached by a sender that has proved no user.
    h.GetLinks().DoLink(m, from, channel);
    return 0;
  }
  static int newHypervisor(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                           Channel&) {
    h.GetLinks().NewHypervisor(m, from);
    return 0;
  }
  static int linkProof(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&, Channel&) {
    h.GetLinks().LinkProof(m, from);
    return 0;
  }
  static int newHypervisorAdded(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                                Channel&) {
    h.GetLinks().NewHypervisorAdded(m, from);
    return 0;
  }
  static int addDistantNodesToNewHyp(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                     const StringView&, Channel&) {
    h.GetLinks().AddDistantNodesToNewHyp(m, from);
    return 0;
  }
  static int addDistantNode(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                            Channel&) {
    h.GetLinks().AddDistantNode(m, from);
    return 0;
  }
  static int setDistantNodeIdentifier(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                      const StringView&, Channel&) {
    h.GetLinks().SetDistantNodeIdentifier(m, from);
    return 0;
  }
  static int linkTimeout(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    // The handler reads the attempt number itself, and linkConnected reads its "connect" number
    // likewise, because the links code takes plain numbers here. Both rows are internal, so no
    // peer can end or complete an attempt this way.
    h.GetLinks().LinkTimedOut(m.ReadInt64("attempt"));
    return 0;
  }
  static int linkConnected(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&, Channel&) {
    h.GetLinks().LinkConnected(m.ReadInt64("connect"));
    return 0;
  }
  // ---- Elastic scalability and rolling upgrade ----

  // The grid's own messages come from linked hypervisors only; anyone else
  // is refused and told so.
  static bool fromLinkedHypervisor(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                   Channel& channel) {
    // True lets the caller go on. On false the refusal has already been published and answered, so
    // the caller must do nothing more with the message.
    if (from->IsHypervisor()) return true;
    const std::string text = "The hypervisor refused the message \"" + m.ReadStringView("_").ToString() +
                             "\" from a peer that is not a linked hypervisor";
    h.PublishError(text, true);
    answer(channel, "ERROR: " + text);
    return false;
  }
  // With authentication on, the operator's actions come from this host's
  // own user (or root), linked hypervisors or granted peers.
  static bool mayAct(HypervisorInterpreter& h, const Client& from, const JIStream& m, Channel& channel) {
    // The test is the one in mayCommand, but it is made here because "elasticScalability" and
    // "elasticScalabilityFrom0" sit on the general route, where Dispatch checks only the state
    // reads. A new operator action on that route must call it too.
    if (!h.settings_.Authentication(nullptr) || isTrustedLocal(from) || from->IsHypervisor() ||
        from->HasBeenGranted())
      return true;
    const std::string text =
        "The hypervisor refused the message \"" + m.ReadStringView("_").ToString() + "\" from an unauthenticated peer";
    h.PublishError(text, true);
    answer(channel, "ERROR: " + text);
    return false;
  }
  static int elasticScalability(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                                Channel& channel) {
    if (mayAct(h, from, m, channel)) h.GetElastic().OnElasticScalability(m, channel);
    return 0;
  }
  static int elasticScalabilityFrom0(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                     const StringView&, Channel& channel) {
    if (mayAct(h, from, m, channel)) h.GetElastic().OnElasticScalabilityFrom0(m, channel);
    return 0;
  }
  static int dispatchElastic(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                             Channel& channel) {
    // The keys of this family that sit on the general route can come from a WebSocket client as
    // well, so the check on the sender belongs in the handler.
    if (fromLinkedHypervisor(h, from, m, channel)) h.GetElastic().OnDispatch(m, channel);
    return 0;
  }
  static int dispatchElasticAnswer(HypervisorInterpreter& h, const Client& from, const JIStream& m,
                                   const StringView&, Channel& channel) {
    if (fromLinkedHypervisor(h, from, m, channel)) h.GetElastic().OnDispatchAnswer(m);
    return 0;
  }
  static int requestScaleFrom0(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                               Channel& channel) {
    if (fromLinkedHypervisor(h, from, m, channel))
      h.GetElastic().RequestScaleFrom0(m.ReadStringView("pool").ToString());
    return 0;
  }
  static int rollingUpgradeStart(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                                 Channel& channel) {
    if (fromLinkedHypervisor(h, from, m, channel)) h.GetElastic().GetRollingUpgrade().Start(m);
    return 0;
  }
  static int rollingUpgradeStatus(HypervisorInterpreter& h, const Client& from, const JIStream& m, const StringView&,
                                  Channel& channel) {
    // An absent "running" reads as false, so a status message without it marks the upgrade as not
    // running.
    if (fromLinkedHypervisor(h, from, m, channel)) h.GetElastic().GetRollingUpgrade().SetIsRunning(m.ReadBoolean("running"));
    return 0;
  }
  static int rollingUpgradeScale(HypervisorInterpreter& h, const Client&, const JIStream& m, const StringView&,
                                 Channel&) {
    // No check on the sender is needed as long as the only row of this key is internal, because
    // Dispatch refuses the key to peers.
    h.GetElastic().GetRollingUpgrade().Scale(m);
    return 0;
  }

  static const Entry kTable[];
};

namespace {

// Short names for the route column of kTable. The route chosen for a row fixes who can reach it
// and which check Dispatch makes first, so moving a row to another route changes access, not just
// order.
constexpr auto I = HypervisorDispatch::kInternal;
constexpr auto L = HypervisorDispatch::kLocal;
constexpr auto W = HypervisorDispatch::kNoWebSocket;
constexpr auto A = HypervisorDispatch::kAny;
constexpr auto N = HypervisorDispatch::kKnownNode;

}  // namespace

// Offered in this order: the rows of the own engine, the local rows, the rows of senders that are not
// WebSocket clients, the rows of any sender, then those of graph nodes.
// Within a route, the first row of the key wins.
using H = HypervisorDispatch::Handlers;
// A key may stand on several routes: "graph" gives a local sender localGraph and others the
// monitoring version, and "id!" has a general row and a graph node row. An internal row reserves
// its key, since Dispatch refuses it to peers even if another route lists it too. A local key
// stays closed to other hosts only while it has no row elsewhere.
const HypervisorDispatch::Entry HypervisorDispatch::Handlers::kTable[] = {
    // The hypervisor's own engine: start-up, periodic work and timers, and
    // the answers its own nodes and process supervision hand to the engine.
    {"init", I, &H::init},
    {"loop", I, &H::loop},
    {"pingNode", I, &H::pingNode},
    {"redispatch", I, &H::redispatch},
    {"processEnd", I, &H::processEnd},
    {"checkTimeout", I, &H::checkTimeout},
    {"checkReverseProxyTimeout", I, &H::reverseProxyTimeout},
    {"checkProcess", I, &H::checkProcess},
    {"close", I, &H::close},
    {"timeoutForStop", I, &H::ignored},  // ends the engine only while stopping
    {"doScaling", I, &H::doScaling},
    {"authTimeout", I, &H::authTimeout},
    {"registryTimeout", I, &H::registryTimeout},
    {"rejectUnauthenticatedByTimeout", I, &H::rejectUnauthenticated},
    {"maxFreezeDelay", I, &H::maxFreezeDelay},
    {"getSimulLoad!", I, &H::simulLoad},  // only in simulation mode 1
    {"authenticationAnswer", I, &H::authenticationAnswer},
    {"registryAnswer", I, &H::registryAnswer},
    {"authValidated", I, &H::authValidated},
    {"closeRefused", I, &H::closeRefused},
    {"roadTimeout", I, &H::roadTimeout},
    {"stopDelayed", I, &H::stopDelayed},
    {"stopTimeout", I, &H::stopTimeout},
    {"linkTimeout", I, &H::linkTimeout},
    {"linkConnected", I, &H::linkConnected},
    {"rollingUpgradeScale", I, &H::rollingUpgradeScale},
    // In-process senders and the tools of this host.
    // The execute command of this host's command line; the respawns arrive from the own engine.
    {"execute", L, &H::execute},
    {"graph", L, &H::localGraph},
    {"listenOnWebSocket", L, &H::listenOnWebSocket},
    {"transmit", L, &H::transmit},
    {"settings?", L, &H::settings},
    {"checkInternals", L, &H::checkInternals},
    {"restart", L, &H::restart},
    {"deployCanary", L, &H::deployCanary},
    {"probes", L, &H::probes},
    {"secret!", L, &H::secret},
    {"addMonitoringUsers", L, &H::addMonitoringUsers},
    {"removeMonitoringUsers", L, &H::removeMonitoringUsers},
    // Senders that are not WebSocket clients.
    {"stop", W, &H::stop},
    {"addProvisioning", W, &H::addProvisioning},
    {"removeProvisioning", W, &H::removeProvisioning},
    {"declarePools", W, &H::declarePools},
    {"removePool", W, &H::removePool},
    {"doLink", W, &H::doLink},
    {"grid", W, &H::grid},
    {"getPrivateIP", W, &H::getPrivateIP},
    {"killProcesses", W, &H::killProcesses},
    {"secret?", W, &H::secretQuestion},
    {"repairStatus", W, &H::repairStatus},
    {"answerAutoScalingError", W, &H::answerAutoScalingError},
    {"requestScaleFrom0", W, &H::requestScaleFrom0},
    {"rollingUpgradeStart", W, &H::rollingUpgradeStart},
    {"rollingUpgradeStatus", W, &H::rollingUpgradeStatus},
    {"infos", W, &H::infos},
    {"hypStop", W, &H::hypStop},
    {"checkDispatch", W, &H::checkDispatch},
    {"resolveHypervisor", W, &H::resolveHypervisor},
    {"scale?", W, &H::scaleQuestion},
    {"connectWith", W, &H::connectWith},
    {"freeze", W, &H::freeze},
    {"freezeHypervisor", W, &H::freezeHypervisor},
    {"newHypervisor", W, &H::newHypervisor},
    {"linkProof", W, &H::linkProof},
    {"newHypervisorAdded", W, &H::newHypervisorAdded},
    {"addDistantNodesToNewHyp", W, &H::addDistantNodesToNewHyp},
    {"addDistantNode", W, &H::addDistantNode},
    {"link", W, &H::link},
    {"removeLink", W, &H::removeLink},
    {"setDistantNodeIdentifier", W, &H::setDistantNodeIdentifier},
    // Any sender.
    {"createNode", A, &H::createNode},
    {"connectionRemoved", A, &H::connectionRemoved},  // only with QZC_REMOVE_CONNECTION
    {"clientRemoved", A, &H::clientRemoved},
    {"clientClosed", A, &H::clientClosed},
    {"clientRejected", A, &H::clientRejected},
    {"graph", A, &H::graph},
    {"storeGet", A, &H::storeGet},
    {"stopMonitoring", A, &H::stopMonitoring},
    {"nbHypervisors", A, &H::nbHypervisors},
    {"revision", A, &H::revision},
    {"publishError", A, &H::publishError},
    {"load?", A, &H::loadQuestion},
    {"nbOfNodesPerPool?", A, &H::nbOfNodesPerPool},
    {"usage?", A, &H::usageQuestion},
    {"usage!", A, &H::usageReport},
    {"closeId", A, &H::closeId},
    {"dispatch", A, &H::dispatch},
    {"elasticScalability", A, &H::elasticScalability},
    {"dispatch_elasticScalability", A, &H::dispatchElastic},
    {"dispatch_elasticScalability_answer", A, &H::dispatchElasticAnswer},
    {"elasticScalabilityFrom0", A, &H::elasticScalabilityFrom0},
    {"id!", A, &H::idAnswer},  // only with "status"
    // Graph nodes.
    {"webAdded", N, &H::webAdded},
    {"webRemoved", N, &H::webRemoved},
    {"pong", N, &H::pong},
    {"connect?", N, &H::connectQuestion},
    {"listen!", N, &H::listen},
    {"id?", N, &H::idQuestion},
    {"id!", N, &H::idAnswer},
    {"chooseHypervisor", N, &H::chooseHypervisor},
    {"isPoolSelectable", N, &H::isPoolProvisionable},
    {"isPoolProvisionable", N, &H::isPoolProvisionable},
    {"isPoolDistant", N, &H::isPoolDistant},
    {"unserializeId", N, &H::unserializeId},
};

const HypervisorDispatch::Entry* HypervisorDispatch::Table(std::size_t& count) {
  // The count follows the array, so a new row needs no change here.
  count = sizeof Handlers::kTable / sizeof Handlers::kTable[0];
  return Handlers::kTable;
}

std::string HypervisorDispatch::Shown(const Client& from, const StringView& text) {
  // A message of the own engine is quoted whole in errors. What a peer sent goes through Describe
  // first, so its raw text is not copied into the error as it came.
  return IsOwnEngine(from) ? text.ToString() : NodeCheckpoint::Describe(text);
}

// Both conditions are needed: an internal client that has a transport counts as a peer and is
// refused the internal keys.
bool HypervisorDispatch::IsOwnEngine(const Client& from) { return from->IsInternal() && !from->GetTransport(); }

namespace {

// Rows that a condition of the hypervisor's state or of the message turns off.
bool rowApplies(HypervisorInterpreter& h, const HypervisorDispatch::Entry& row, std::string_view key,
                const JIStream& message) {
  // A row turned off here is skipped as if it were not in the table, and the search goes on. So an
  // "id!" without "status" passes over the general row and can still reach the row of graph nodes.
  if (key == "getSimulLoad!") return h.GetSettings().GetSimulMode() == 1;
  if (key == "connectionRemoved") return Flags::QZC_REMOVE_CONNECTION();
  if (key == "id!" && row.route == HypervisorDispatch::kAny) return message.Exist("status");
  return true;
}

// With authentication on, only the hypervisor's own local senders (its own
// user's or root's processes), linked hypervisors and granted peers may
// change or read the hypervisor: a peer is not trusted for merely not being
// a WebSocket client, nor for running on this host.
bool mayCommand(HypervisorInterpreter& h, const Client& from) {
  // With authentication off this lets everyone through, so the checks built on it, such as
  // mayRead, apply only when it is on.
  if (!h.GetSettings().Authentication(nullptr)) return true;
  return isTrustedLocal(from) || from->IsHypervisor() || from->HasBeenGranted();
}

// The local route: in-process senders and this host's tools, all of them
// without authentication, only the trusted ones with it.
bool mayUseLocalRoute(HypervisorInterpreter& h, const Client& from) {
  // A linked hypervisor is kept off this route even when it runs on the same host; its messages
  // are meant for the later routes.
  if (!from->IsLocal() || from->IsHypervisor()) return false;
  return !h.GetSettings().Authentication(nullptr) || isTrustedLocal(from);
}

// A key that only the local route serves.
bool isLocalOnlyKey(const HypervisorDispatch::Entry* table, std::size_t count, std::string_view key) {
  // One row on another route is enough for false. "settings?" gives true, "graph" gives false
  // because it also has a general row, and a key without rows gives false. So a sender kept off
  // the local route can still try "graph" further on, but is refused "settings?".
  bool local = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (key != table[i].key) continue;
    if (table[i].route != HypervisorDispatch::kLocal) return false;
    local = true;
  }
  return local;
}

// The reads of the hypervisor's state: with authentication on they are
// answered only to local senders, linked hypervisors and granted peers; the
// monitoring reads then check the peer's user themselves, the others here.
bool isStateRead(std::string_view key) {
  // Dispatch applies mayRead to the general rows named here and to no others, so a new read of the
  // hypervisor's state on that route must be added to this list.
  return key == "graph" || key == "storeGet" || key == "load?" || key == "usage?" || key == "nbOfNodesPerPool?";
}

bool mayRead(HypervisorInterpreter& h, const Client& from, std::string_view key) {
  if (!h.GetSettings().Authentication(nullptr)) return true;
  if (!mayCommand(h, from)) return false;
  // Own local users and linked hypervisors need no monitoring right. The two monitoring keys pass
  // as well, because their handlers check the user again.
  if (key == "graph" || key == "storeGet" || isTrustedLocal(from) || from->IsHypervisor()) return true;
  if (!from->NeedAuthorizedForMonitoring()) return true;  // granted and already authorised
  const ConnectionInfos* record = from->GetConnectionInfos();
  // A granted peer without a connection record has no user to check and is denied.
  return record && h.GetHypervisors().IsAuthorizedForMonitoring(record->CASUser());
}

// A refusal is published and, when the sender waits for an answer, said.
int refuse(HypervisorInterpreter& h, std::string_view key, const char* why, Channel& channel) {
  // The key is the sender's own text, so it goes through Printable before it enters the error and
  // the reply. Its size is passed along because a string_view need not end in a zero.
  const std::string text = "The hypervisor refused the message \"" +
                           NodeCheckpoint::Printable(StringView(key.data(), key.size()), 64) + "\" " + why;
  h.PublishError(text, true);
  answer(channel, "ERROR: " + text);
  // The caller of Dispatch sees this 1 when a peer sends an internal key. For a refused local key
  // Dispatch drops it and returns 0.
  return 1;
}

// Stands in for a handler when a row has none: the key is recognised, but the sender is told that
// nothing serves it. It returns 0, while refuse returns 1.
int notAvailable(HypervisorInterpreter& h, std::string_view key, Channel& channel) {
  const std::string text = "The message \"" + NodeCheckpoint::Printable(StringView(key.data(), key.size()), 64) +
                           "\" is not available in this hypervisor";
  h.PublishError(text, true);
  answer(channel, "ERROR: " + text);
  return 0;
}

}  // namespace

// Returns 1 for an oversized or invalid message and for an internal key from a peer, and the row's
// result for "createNode" and "connectionRemoved" on the general route. Other outcomes give 0,
// including most refusals, so a 0 does not mean that the message was carried out.
int HypervisorDispatch::Dispatch(HypervisorInterpreter& h, const Client& from, const StringView& text,
                                 Channel& channel) {
  // Checked before parsing, so that an oversized text costs no parse. A text of exactly
  // kMaxWebSocketText still passes, and senders that are not WebSocket clients have no limit here.
  if (text.Size() > kMaxWebSocketText && from->IsWebSocket()) {
    h.PublishError("The hypervisor received an oversized message from websocket", true);
    from->Reject();
    return 1;
  }
  JIStream message;
  if (!message.Parse(text, true)) {
    h.PublishError("The hypervisor received an invalid message: " + Shown(from, text), true);
    return 1;
  }
  // A view, not a copy: it must not be kept beyond the life of message and text.
  const std::string_view key = message.ReadStringView("_").ToStd();

  const bool own = IsOwnEngine(from);
  // While stopping, nothing reaches the table: two keys of the own engine still end it, and the
  // rest is dropped without an answer. New work is thus not started during the stop.
  if (h.IsStopping()) {
    if (own && key == "timeoutForStop")
      h.engine_.Stop();
    else if (own && key == "close")
      h.engine_.Close(nullptr);
    return 0;
  }

  std::size_t count;
  const Entry* table = Table(count);
  // The keys of the own engine drive the hypervisor's life (its start-up,
  // periodic work, timers and end): from anyone else they are refused.
  if (!own)
    for (std::size_t i = 0; i < count; ++i)
      if (table[i].route == kInternal && key == table[i].key)
        return refuse(h, key, "from a peer: only the hypervisor itself sends it", channel);
  // Tries the rows of one route and returns whether one of them took the message; result then
  // holds its return value. False means that the route has no row that applies, and the next one
  // may be tried.
  auto run = [&](Route route, int& result) {
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& row = table[i];
      if (row.route != route || key != row.key || !rowApplies(h, row, key, message)) continue;
      // The grid's road stays open to hypervisors of other hosts, whose link
      // commands and handshakes prove no user (the handshake proves the
      // grid's link key instead).
      if ((route == kNoWebSocket && !mayCommand(h, from) && !isGridRoad(key, message)) ||
          (route == kAny && isStateRead(key) && !mayRead(h, from, key))) {
        // A refusal counts as taken: returning true ends the search, so a key refused on one route
        // is not offered to a later one.
        result = refuse(h, key, "from an unauthenticated peer", channel);
        return true;
      }
      // Handlers get the raw text as well as the parsed message, because stop passes it on.
      result = row.handler ? row.handler(h, from, message, text, channel) : notAvailable(h, key, channel);
      return true;
    }
    return false;
  };

  int result = 0;
  // A message of the own engine without an internal row goes on through the other routes:
  // "dispatch", for example, is served by the general row, whose handler tests for the own engine
  // itself.
  if (own && run(kInternal, result)) return 0;
  if (mayUseLocalRoute(h, from)) {
    // A key without a local row falls through to the wider routes, so a local sender can use those
    // as well.
    if (run(kLocal, result)) return 0;
  } else if (isLocalOnlyKey(table, count, key)) {
    // A process of another user of this host, with authentication on; or a
    // sender of another host (a linked hypervisor included), whatever the
    // authentication: these keys run programs, read the settings or change
    // what the hypervisor trusts.
    refuse(h, key,
           from->IsHypervisor() ? "from a linked hypervisor: it is served only to senders of the hypervisor's own host"
           : from->IsLocal()    ? "from a local peer that runs as another user"
                                : "from a sender of another host: it is served only to senders of the hypervisor's "
                                  "own host",
           channel);
    // The refusal has been published and answered; its return value of 1 is dropped here.
    return 0;
  }
  // A WebSocket client passes over these rows. A key that stands only there, such as "stop", then
  // ends as an unknown message or an unknown sender.
  if (!from->IsWebSocket() && run(kNoWebSocket, result)) return 0;
  // Only these two keys report their result: a "dispatch" gives 0 whatever its handler did, while
  // a refused "createNode" gives 1.
  if (run(kAny, result)) return key == "createNode" || key == "connectionRemoved" ? result : 0;

  // Reached when no earlier route took the key. The sender must be a known node, or a link naming
  // one of its own nodes, before the last rows are offered, so the error below concerns the key
  // and not the sender.
  if (Handlers::sender(h, from, message)) {
    if (run(kKnownNode, result)) return 0;
    h.PublishError("The hypervisor received an unknown message: " + Shown(from, text), true);
    return 0;
  }
  // Messages that were still under way when their sender closed are dropped here; without this
  // they would be reported as coming from an unknown sender.
  if (from->IsClosed()) return 0;
  // A granted peer may send this key without being a graph node. It is ignored without an error;
  // from a peer not granted it is reported like other unknown messages.
  if (key == "proxyValidate" && from->HasBeenGranted()) return 0;
  h.PublishError("The hypervisor received a message from an unknown sender: " + Shown(from, text), true);
  return 0;
}

}  // namespace QZ
