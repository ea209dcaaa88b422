/*
 * Keeps the list of listening endpoints for the I/O loop and turns endpoint descriptions into JSON
 * and URLs. One mutex guards the list and stays held while the connectors' own methods run, so a
 * connector must not call back into the composite. AddAcceptHandles registers each descriptor
 * under the connector's address, and Accept later asks about readiness by that same address.
 */
#include "runtime/transport/QZConnector.h"

#include <memory>

#include "foundation/json/QZJOStream.h"
#include "runtime/transport/QZReadiness.h"

namespace QZ {

void ConnectorComposite::Add(ClientConnector& connector) {
  std::lock_guard<std::mutex> g(mutex_);
  connectors_.push_back(&connector);
}

void ConnectorComposite::Accept(Clients& clients, double now, const Readiness* readiness) {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t cursor = 0;
  for (ClientConnector* c : connectors_) {
    // Must stay ahead of the readiness test, whose continue would otherwise skip the housekeeping
    // of quiet endpoints.
    c->Sweep(now);
    if (readiness && !readiness->MayHaveWork(cursor, c)) continue;
    c->Accept(clients, now);
  }
}

std::size_t ConnectorComposite::AddAcceptHandles(Readiness& readiness) {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t added = 0;
  for (ClientConnector* c : connectors_) {
    const int fd = c->GetAcceptHandle();
    if (fd < 0) continue;
    readiness.Add(c, fd);
    ++added;
  }
  return added;
}

bool ConnectorComposite::ArmWakeups(std::vector<int>& out) {
  std::lock_guard<std::mutex> g(mutex_);
  bool quiet = true;
  for (ClientConnector* c : connectors_) {
    int h = c->GetSocketHandle();
    if (h >= 0) out.push_back(h);
    // The loop does not stop at the first false: the remaining connectors are still armed and
    // their descriptors collected.
    if (!c->ArmWakeup()) quiet = false;
  }
  return quiet;
}

void ConnectorComposite::DisarmWakeups() {
  std::lock_guard<std::mutex> g(mutex_);
  for (ClientConnector* c : connectors_) c->DisarmWakeup();
}

// The number is left out of the JSON; only GetUrl carries it.
void CtxConnectorInfos::Serialize(JSON::JOStream& out) const { out.Add("type", 0); }
Url CtxConnectorInfos::GetUrl() const { return Url(std::make_shared<CtxUrlInfos>(number)); }

void ShmConnectorInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 1);
  out.Add("shm", seed);
}
Url ShmConnectorInfos::GetUrl() const { return Url(std::make_shared<ShmUrlInfos>(seed)); }

void SocketConnectorInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 2);
  out.Add("port", port);
  out.Add("ssl", ssl);
}
Url SocketConnectorInfos::GetUrl() const {
  return Url(std::make_shared<SocketUrlInfos>(std::string(), port, ssl));
}

void WebConnectorInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 3);
  out.Add("port", port);
  out.Add("ssl", ssl);
  out.Add("url", url.c_str());
  out.Add("noSelfConnect", noSelfConnect);
}
Url WebConnectorInfos::GetUrl() const {
  // A configured url wins, and ssl and port then have no effect on the result. Otherwise the
  // address names localhost, with ssl choosing between the wss and ws schemes.
  if (!url.empty()) return Url(std::make_shared<WebUrlInfos>(url));
  return Url(std::make_shared<WebUrlInfos>((ssl ? "wss://localhost:" : "ws://localhost:") + std::to_string(port)));
}

}  // namespace QZ
