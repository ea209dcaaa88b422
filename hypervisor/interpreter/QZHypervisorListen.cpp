// Listen reports: where a node listens, checked against the settings and
// recorded on its vertex, with the reverse proxy in front of WebSocket
// listeners (the mapper command, the proxy URIs and the own test
// connection).
#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionType.h"

namespace QZ {

// Takes a node's report of where it listens, checks it, and either drops the client or records the
// address on its vertex. Most types finish inside NodeListening, but a WebSocket listener behind a
// mapper command takes two steps. NodeListening starts the command and schedules a delayed check;
// then either ReverseProxyTransmitted records the URL and cancels that check, or
// ReverseProxyTimedOut refuses the client. Both later steps find the vertex again by port and
// private IP, since it may have gone in between.
void HypervisorInterpreter::RefuseClient(const Client& client) {
  const Client held = client;  // the vertex holding client may go
  ClientRemoved(held, JSON::JIStream());
  held->Reject();
}

// Linear scan that returns the first match, or null, which both callers take as nothing left to
// do.
GraphNode* HypervisorInterpreter::FindWebListener(int port, const std::string& privateIP) const {
  for (const auto& [client, vertex] : graph_)
    if (vertex->CompareWebPort(port, privateIP)) return vertex;
  return nullptr;
}

void HypervisorInterpreter::NodeListening(GraphNode& vertex, const JSON::JIStream& message) {
  const Client client = vertex.GetClient();
  const bool distant = message.Exist("distant");
  const int type = message.ReadInteger("type");
  const int port = message.ReadInteger("port");
  // Shared memory id 0 or socket port -1 from a node that is not distant ends in plain removal,
  // with no error published.
  if (!distant && ((type == ConnectionSharedMemory && message.ReadUint32("shm") == 0) ||
                   ((type == ConnectionSocket || type == ConnectionWebSocket) && port == -1))) {
    RemoveClient(client);
    return;
  }
  std::string reason;
  // Validated before anything is recorded, so a refused node leaves no listening address behind.
  if (!vertex.ValidateSettings(message, reason)) {
    const std::string text = "Failed to validate connection settings for " +
                             FullName(vertex.GetPoolName(), vertex.GetIdentifier(), client->Get()) + ": " + reason;
    Monitor(text, E_FAIL);
    PublishError(text, true);
    RefuseClient(client);
    return;
  }

  const bool tls = message.ReadBoolean("ssl");
  // Only WebSocket goes on past the switch; an unknown type is ignored.
  switch (type) {
    case ConnectionInProcess:
      vertex.LocalListening();
      return;
    case ConnectionSharedMemory:
      vertex.ShmListening(message.ReadUint32("shm"));
      return;
    case ConnectionSocket:
      vertex.SocketListening(port, tls);
      return;
    case ConnectionWebSocket:
      break;
    default:
      return;
  }

  std::string url = message.ReadStringView("url").ToString();
  // Port 8080 with an empty url is proxied; the same port from a distant node, or with its own
  // url, is not.
  const bool proxied = port > 0 && !distant && url.empty();
  if (proxied && settings_.HasReverseProxyMapper()) {
    // The mapper publishes the port behind the proxy and reports the URL
    // with "transmit"; its time-out rejects a node that never gets one.
    const std::string command = settings_.GetReverseProxyMapper() + " " +
                                QuoteArgument(context_.GetHypervisorUrl()) + " " +
                                QuoteArgument(std::to_string(port)) + " " + QuoteArgument(vertex.GetHostTag()) +
                                " " + QuoteArgument(vertex.GetPrivateIP());
    int pid = -1;
    // A command that fails to start refuses the node at once, before any check is scheduled.
    if (Execute(command, std::string(), 0x20, &pid) < 0) {
      RefuseClient(client);
      return;
    }
    vertex.PrepareWebSocketListening(port, tls);
    // Copying the report carries the port along, which the time-out needs with privateIP to find
    // the vertex.
    JSON::JOStream check(message);
    check.Add("_", "checkReverseProxyTimeout");
    check.Add("privateIP", StringView(vertex.GetPrivateIP()));
    std::string name;
    if (pid > 0 && getProcessName(pid, name)) {
      check.Add("name", StringView(name));
      check.Add("pid", pid);
    }
    // Stored under the client's id, the same key ReverseProxyTransmitted uses to cancel it. With a
    // time-out of 30, a check set at 1000 is due at 1030.
    engine_.AddDelayedEvent(client->Get(), check, getCurrentTime() + settings_.reverseProxyTimeoutInSeconds,
                            TraceContext());
    return;
  }
  if (proxied) settings_.GetReverseProxyURI(port, url);
  // A failed test connection is only reported; the listener is still recorded below.
  if (!url.empty() && !message.Exist("noSelfConnect")) {
    std::string report;
    const bool reached = engine_.SelfConnect(url, report);
    Monitor(report, reached ? 0 : E_FAIL);
    if (!reached) PublishError(report, true);
  }
  vertex.PrepareWebSocketListening(port, tls);
  vertex.WebSocketListening(url);
}

void HypervisorInterpreter::ReverseProxyTransmitted(const JSON::JIStream& message) {
  const std::string url = message.ReadStringView("url").ToString();
  // A failed ping is published, yet the URL is recorded all the same.
  if (message.ReadInteger("rc") != 0) PublishError("ReverseProxy ping failed to the URL " + url, true);
  GraphNode* vertex =
      FindWebListener(message.ReadInteger("port"), message.ReadStringView("privateIP").ToString());
  if (!vertex) return;
  // Left in place, the check would later refuse a node that already has its URL.
  engine_.RemoveDelayedEvent("checkReverseProxyTimeout", vertex->GetClient()->Get());
  vertex->WebSocketListening(url, *this);
}

void HypervisorInterpreter::ReverseProxyTimedOut(const JSON::JIStream& message) {
  GraphNode* vertex =
      FindWebListener(message.ReadInteger("port"), message.ReadStringView("privateIP").ToString());
  if (!vertex) return;
  const int pid = message.ReadInteger("pid");
  const std::string name = message.ReadStringView("name").ToString();
  std::string running;
  // Only the mapper itself: its pid may have been reused since.
  if (pid > 0 && getProcessName(pid, running) && running == name) {
    killProcess(pid);
    PublishError("The reverse proxy script " + name + " (pid=" + std::to_string(pid) +
                     ") has been killed by the hypervisor.",
                 true);
  }
  // Refused whether or not a mapper process was killed.
  RefuseClient(vertex->GetClient());
}

}  // namespace QZ
