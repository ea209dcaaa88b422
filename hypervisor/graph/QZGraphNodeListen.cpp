// The listeners of a graph node: validation of what the node reports
// against the hypervisor's settings, and their recording.
#include <filesystem>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/transport/QZPortsRange.h"

namespace QZ {

namespace {

// Checks what a node reports about its listener and records the listener for the peers that
// connect to it. ValidateSettings changes nothing in the node: it compares transport, port and TLS
// files with the settings and explains the first mismatch. The listening methods store the
// address, then tell adjacencies_, then mark the transport in listenReceived_; the address comes
// first because connect messages are built from it. A web socket takes two steps:
// PrepareWebSocketListening stores port and TLS flag, and WebSocketListening adds the URL and
// announces it.
constexpr const char* kAuthenticationPool = "qz.local.authentication";

// The path made absolute and resolved as far as it exists; empty stays empty.
std::string weaklyCanonical(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // With the error_code overload a failed resolution does not throw; the path is then compared as
  // it was written.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? path : resolved.string();
}

bool noTlsRule(const JSON::JIStream& report, std::string& message) {
  if (report.ReadBoolean("ssl")) {
    message = "Unexpected SSL settings";
    return false;
  }
  return true;
}

// TLS is expected exactly when a certificate is configured, and the report must agree both ways: a
// missing TLS listener is refused just like an unexpected one.
bool tlsRule(const JSON::JIStream& report, const HypervisorSettingsImpl& settings, std::string& message) {
  const bool expected = !settings.certificate.empty();
  if (report.ReadBoolean("ssl") != expected) {
    message = expected ? "Expected SSL settings" : "Unexpected SSL settings";
    return false;
  }
  if (!expected) return true;
  const std::string certificate = report.ReadStringView("certificate").ToString();
  // Both sides are resolved first so that two spellings of one file match: if "a" is an ordinary
  // directory, "/etc/a/../cert.pem" and "/etc/cert.pem" compare equal.
  if (weaklyCanonical(certificate) != weaklyCanonical(settings.certificate)) {
    message = "Certificate path '" + certificate + "' does not match the expected path '" + settings.certificate + "'";
    return false;
  }
  const std::string privateKey = report.ReadStringView("privateKey").ToString();
  if (weaklyCanonical(privateKey) != weaklyCanonical(settings.privateKey)) {
    message = "Private key path '" + privateKey + "' does not match the expected path '" + settings.privateKey + "'";
    return false;
  }
  return true;
}

}  // namespace

// The message is cleared first, so it is empty on success and holds the reason when the result is
// false.
bool GraphNode::ValidateSettings(const JSON::JIStream& report, std::string& message) const {
  message.clear();
  if (report.Exist("distant")) return true;
  const int type = report.ReadInteger("type");
  if (type == ConnectionSharedMemory) {
    if (!report.Exist("shm")) {
      message = "Missing required key \"shm\"";
      return false;
    }
    // Zero is how ShmListening recognizes that no seed is set yet, so it cannot serve as a seed.
    if (report.ReadUint32("shm") == 0) {
      message = "Invalid shm seed";
      return false;
    }
    return noTlsRule(report, message);
  }
  if (type != ConnectionSocket && type != ConnectionWebSocket) return noTlsRule(report, message);

  const bool socket = type == ConnectionSocket;
  const char* invalid = socket ? "Invalid port: " : "Invalid ws port: ";
  // The check works in one direction: a node that listens only locally without being required to
  // is accepted.
  if (settings_.onlyLocalConnection && !report.ReadBoolean("onlyLocal")) {
    message = "Node should only listen on local interfaces";
    return false;
  }
  if (!report.Exist("port")) {
    message = "Missing required key \"port\"";
    return false;
  }
  const int port = report.ReadInteger("port");
  if (port <= 0) {
    message = invalid + std::to_string(port);
    return false;
  }
  // The authentication node has a configured port of its own that may lie outside the socket
  // range. All four conditions must hold for the exemption; otherwise the range applies.
  const bool authenticationNode = socket && settings_.UseProcessServices() && pool_ == kAuthenticationPool &&
                                  port == settings_.GetAuthenticationNodePort();
  const std::string& range = socket ? settings_.socketRange : settings_.webSocketRange;
  if (!authenticationNode && !PortsRange(range).WithinRange(port)) {
    message = invalid + std::to_string(port) + " (expected " + range + ")";
    return false;
  }
  // Sockets follow the certificate rule only when sslForSocket is set. Web sockets do not look at
  // that flag, so a configured certificate binds them in any case.
  if (socket && !settings_.sslForSocket) return noTlsRule(report, message);
  return tlsRule(report, settings_, message);
}

// The bounds are tested before the array is indexed, so an out-of-range type gives false.
bool GraphNode::HasReceivedEarlyListen(ConnectionType type) const {
  return earlyListen_ && type >= 0 && type < kConnectionTypeCount && listenReceived_[type];
}

void GraphNode::LocalListening() {
  adjacencies_.Listening(*this, ConnectionInProcess);
  listenReceived_[ConnectionInProcess] = true;
}

// The first seed that is not zero stays. After seed 7, a later 9 is ignored and adjacencies_ is
// not told again.
void GraphNode::ShmListening(std::uint32_t seed) {
  if (seed == 0 || shmSeed_ != 0) return;
  shmSeed_ = seed;
  adjacencies_.Listening(*this, ConnectionSharedMemory);
  listenReceived_[ConnectionSharedMemory] = true;
}

// Unlike the shared memory seed, a repeated report replaces port and TLS flag and is announced
// again.
void GraphNode::SocketListening(int port, bool tls) {
  socketPort_ = port;
  socketTls_ = tls;
  adjacencies_.Listening(*this, ConnectionSocket);
  listenReceived_[ConnectionSocket] = true;
}

void GraphNode::PrepareWebSocketListening(int port, bool tls) {
  webSocketPort_ = port;
  webSocketTls_ = tls;
  // Only the port of a local client is marked as used in this hypervisor's settings.
  if (client_->IsLocal()) settings_.UsePort(port);
}

void GraphNode::WebSocketListening(const std::string& url) {
  url_ = url;
  adjacencies_.Listening(*this, ConnectionWebSocket);
  listenReceived_[ConnectionWebSocket] = true;
}

// Keeps the first URL: a different one is published as an error and dropped. The same URL again
// passes through and is announced once more.
void GraphNode::WebSocketListening(const std::string& url, HypervisorInterpreter& interpreter) {
  if (!url_.empty() && url_ != url) {
    interpreter.PublishError("A different url has already been transmitted for the web port " +
                             std::to_string(webSocketPort_) + "\n" + url + " != " + url_);
    return;
  }
  WebSocketListening(url);
}

// An empty host leaves the decision to the port alone.
bool GraphNode::CompareWebPort(int port, const std::string& host) const {
  return webSocketPort_ == port && (host.empty() || host == systemInfo_.GetHostname());
}

}  // namespace QZ
