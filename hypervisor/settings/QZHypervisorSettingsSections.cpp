// The network, deployment, grid-limit and service settings: their setters,
// the readers of their sections and the operations built on them.
#include <ctime>
#include <filesystem>
#include <string_view>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJsonDiagnostics.h"
#include "foundation/platform/QZDynamicLibrary.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/settings/QZHypervisorSettingsReader.h"
#include "loggernode/QZLogContextNodeImpl.h"
#include "runtime/transport/QZPortsRange.h"

namespace QZ {

namespace {

// These names are the first argument of Record. Certificate and private key are recorded under
// "network" even when they came from the top level of the file, since TlsFile uses the same
// setters.
constexpr const char* kNetwork = "network";
constexpr const char* kDeployment = "deploymentInfos";
constexpr const char* kGridLimits = "gridLimits";

// Works on a copy, so the caller still has the text as written and can record it unexpanded.
std::string expanded(const std::string& text) {
  std::string out = text;
  replaceAllEnvironmentVariables(out);
  return out;
}

// "8000-8002,8005" from the ports 8000, 8001, 8002 and 8005.
std::string rangeText(const std::map<int, std::string>& ports) {
  // Relies on the map being sorted with unique keys, so that neighbouring ports follow each other.
  // An empty map gives an empty text.
  std::string text;
  auto it = ports.begin();
  while (it != ports.end()) {
    const int first = it->first;
    int last = first;
    // Leaves the iterator on the first port after the run, which is why the outer loop has no
    // increment. With 8000, 8001, 8002 and 8005, the first pass ends with last at 8002 and the
    // iterator on 8005, which the second pass writes alone.
    for (++it; it != ports.end() && it->first == last + 1; ++it) last = it->first;
    if (!text.empty()) text += ",";
    text += std::to_string(first);
    if (last != first) {
      text += '-';
      text += std::to_string(last);
    }
  }
  return text;
}

std::string systemTemporaryDirectory() {
  std::error_code ec;
  // The overload with an error code reports a failure instead of throwing, and the fallback is
  // then used.
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

using V = SettingValue;

}  // namespace

// ---- Setters ----

void HypervisorSettingsImpl::SetPublicAddress(const std::string& v) {
  // Most setters here pair the member with a Record call that names the section and the JSON key,
  // so a new setter of this sort needs both. The setters of the provisioning limits further down
  // store without recording.
  publicAddress = v;
  Record(kNetwork, "publicAddress", v);
}
void HypervisorSettingsImpl::SetPrivateIP(const std::string& v) {
  privateIP = v;
  Record(kNetwork, "privateIP", v);
}
void HypervisorSettingsImpl::SetSocketRange(const std::string& v) {
  socketRange = v;
  Record(kNetwork, "socketRange", v);
}
void HypervisorSettingsImpl::SetWebSocketRange(const std::string& v) {
  webSocketRange = v;
  // The port count is derived from the range and GetNodesLoad divides by it, so the range should
  // not be changed without updating the count.
  webSocketPortCount = static_cast<int>(PortsRange(v).Count());
  Record(kNetwork, "webSocketRange", v);
}
void HypervisorSettingsImpl::SetCertificate(const std::string& v) {
  certificate = v;
  Record(kNetwork, "certificate", v);
}
void HypervisorSettingsImpl::SetTrustedProxies(const std::string& v) {
  // Kept as the raw comma-separated text. It is split again at each test, not here.
  trustedProxies = v;
  Record(kNetwork, "trustedProxies", v);
}
void HypervisorSettingsImpl::SetLinkKeyFile(const std::string& v) {
  linkKeyFile = v;
  Record(kNetwork, "linkKeyFile", v);
}
namespace {

// Whether address is one of a comma-separated list (blanks around entries ignored).
bool listedProxy(const std::string& list, const std::string& address) {
  // An entry made only of blanks is trimmed to an empty text, which would equal an empty address,
  // so that address is turned away first.
  if (address.empty()) return false;
  for (const StringView entry : Paths(list, ',')) {
    std::string_view text = entry.ToStd();
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text == address) return true;
  }
  return false;
}

}  // namespace

bool HypervisorSettingsImpl::IsTrustedProxy(const std::string& address) const {
  return listedProxy(trustedProxies, address);
}
std::function<bool(const std::string&)> HypervisorSettingsImpl::TrustedProxyTest() const {
  // Captures a copy of the list, so the returned function stays usable after the settings are gone
  // and does not see a later SetTrustedProxies.
  return [proxies = trustedProxies](const std::string& address) { return listedProxy(proxies, address); };
}
void HypervisorSettingsImpl::SetFirstMessageTimeoutInSeconds(double v) {
  firstMessageTimeoutInSeconds = v;
  Record(kNetwork, "firstMessageTimeoutInSeconds", v);
}
void HypervisorSettingsImpl::SetMaxConnectionsPerAddress(int v) {
  maxConnectionsPerAddress = v;
  Record(kNetwork, "maxConnectionsPerAddress", v);
}
void HypervisorSettingsImpl::SetMaxQueuedOutputBytes(double v) {
  // The cast drops a fraction and is undefined for a negative or too large value. The Network
  // reader keeps to 0 to 1e15 before it calls this. Record receives the number as it was given.
  maxQueuedOutputBytes = static_cast<std::uint64_t>(v);
  Record(kNetwork, "maxQueuedOutputBytes", v);
}
void HypervisorSettingsImpl::SetPrivateKey(const std::string& v) {
  privateKey = v;
  Record(kNetwork, "privateKey", v);
}
void HypervisorSettingsImpl::SetSocketPort(int v) {
  socketPort = v;
  Record(kNetwork, "socketPort", v);
}
void HypervisorSettingsImpl::SetWebSocketPort(int v) {
  webSocketPort = v;
  Record(kNetwork, "webSocketPort", v);
}
// Can only switch the restriction on. It overwrites both addresses, yet a later SetPublicAddress
// or SetPrivateIP replaces them again while the flag stays set. Only the flag is recorded, not the
// two addresses.
void HypervisorSettingsImpl::SetOnlyLocalConnection() {
  onlyLocalConnection = true;
  publicAddress = privateIP = "127.0.0.1";
  Record(kNetwork, "onlyLocalConnection", true);
}
void HypervisorSettingsImpl::SetSSLForSocket() {
  sslForSocket = true;
  Record(kNetwork, "sslForSocket", true);
}
void HypervisorSettingsImpl::SetReverseProxyMapper(const std::string& v) {
  // The member holds the text with its environment variables replaced, while Record gets the text
  // as written.
  reverseProxyMapper = expanded(v);
  Record(kNetwork, "reverseProxyMapper", v);
}
void HypervisorSettingsImpl::SetReverseProxyUnmapper(const std::string& v) {
  reverseProxyUnmapper = expanded(v);
  Record(kNetwork, "reverseProxyUnmapper", v);
}
void HypervisorSettingsImpl::SetPingTimeoutInSeconds(double v) {
  pingTimeoutInSeconds = v;
  Record(kNetwork, "pingTimeoutInSeconds", v);
}
void HypervisorSettingsImpl::SetReverseProxyTimeoutInSeconds(double v) {
  reverseProxyTimeoutInSeconds = v;
  Record(kNetwork, "reverseProxyTimeoutInSeconds", v);
}
void HypervisorSettingsImpl::SetGroup(const std::string& v) {
  group = v;
  // The null section stands for the top level, where "group" is read.
  Record(nullptr, "group", v);
}
void HypervisorSettingsImpl::SetVmInstanceId(const std::string& v) {
  vmInstanceId = v;
  // The JSON key ends in "ID" while the member ends in "Id". The spelling here has to match the
  // one the DeploymentInfos reader tests.
  Record(kDeployment, "vmInstanceID", v);
}
void HypervisorSettingsImpl::SetVmWebSocketURL(const std::string& v) {
  vmWebSocketURL = v;
  Record(kDeployment, "vmWebSocketURL", v);
}
void HypervisorSettingsImpl::SetVmPrivateIp(const std::string& v) {
  vmPrivateIp = v;
  Record(kDeployment, "vmPrivateIp", v);
}
void HypervisorSettingsImpl::SetPodDefVersion(const std::string& v) {
  podDefVersion = v;
  Record(kDeployment, "podDefVersion", v);
}
void HypervisorSettingsImpl::SetVmInstanceNumber(int v) {
  vmInstanceNumber = v;
  Record(kDeployment, "vmInstanceNumber", v);
}
void HypervisorSettingsImpl::SetVmInitialCount(int v) {
  vmInitialCount = v;
  Record(kDeployment, "vmInitialCount", v);
}
void HypervisorSettingsImpl::SetMaxNodesByTenant(int v) {
  maxNodesByTenant = v;
  Record(kGridLimits, "maxNodesByTenant", v);
}
void HypervisorSettingsImpl::SetMaxNodesByTenantByUser(int v) {
  maxNodesByTenantByUser = v;
  Record(kGridLimits, "maxNodesByTenantByUser", v);
}
void HypervisorSettingsImpl::SetHardMemoryLimitInMBForProvisioning(std::uint64_t v) {
  hardMemoryLimitInMBForProvisioning = v;
  // Bit 1 stands for a memory limit and bit 2 for a CPU limit, so both together give 3. A zero
  // leaves the flags as they are.
  if (v) resourceFlags |= 1;
}
void HypervisorSettingsImpl::SetCpuLimitForProvisioning(std::uint64_t v) {
  cpuLimitForProvisioning = v;
  if (v) resourceFlags |= 2;
}
// Shares bit 2 with SetCpuLimitForProvisioning, so the bit alone does not tell which of the two
// CPU limits was given.
void HypervisorSettingsImpl::SetCpuLimitForInternalsQZ(std::uint64_t v) {
  cpuLimitForInternals = v;
  if (v) resourceFlags |= 2;
}

// ---- Network operations ----

void HypervisorSettingsImpl::SetReverseProxyURIs(const JSON::JIStream& object) {
  // Needed only as an argument: the callback accepts every property, so no key is refused by it.
  StringView refused;
  walkSettings(
      object,
      [&](const SettingValue& v) {
        // The file maps address to port and this turns it round to port to address. If two
        // addresses name the same port, the one walked later wins. Values that are not numbers are
        // skipped without an error.
        if (v.type == V::kNumber) reverseProxyURIs[toInt32(v.number)] = v.key.ToString();
        return true;
      },
      refused);
  // Replaces a range set earlier, so that range and count both describe the mapped ports. Ports
  // 8000, 8001 and 8005 give "8000-8001,8005" and a count of 3. The members are written directly,
  // so nothing is recorded.
  webSocketRange = rangeText(reverseProxyURIs);
  webSocketPortCount = static_cast<int>(reverseProxyURIs.size());
}

// Leaves uri untouched when the port has no entry, so a caller can put a default in it beforehand.
void HypervisorSettingsImpl::GetReverseProxyURI(int port, std::string& uri) const {
  const auto it = reverseProxyURIs.find(port);
  if (it != reverseProxyURIs.end()) uri = it->second;
}

double HypervisorSettingsImpl::GetNodesLoad() const {
  // Avoids a division by zero when no web socket port is configured; the load is then 0.
  if (webSocketPortCount == 0) return 0.0;
  // The cast makes this a floating-point division: 3 used ports out of 4 give 0.75, not 0.
  return static_cast<double>(usedPorts.size()) / webSocketPortCount;
}

void HypervisorSettingsImpl::FillListenInfo(ConnectionType type, JSON::JOStream& request) const {
  // For other connection types nothing at all is added to the request.
  if (type != ConnectionSocket && type != ConnectionWebSocket) return;
  if (onlyLocalConnection) request.Add("onlyLocal", true);
  const std::string& range = type == ConnectionSocket ? socketRange : webSocketRange;
  if (!range.empty()) request.Add("range", StringView(range));
  // A plain socket ends here, with its range already added. The TLS files go to web sockets, and
  // to sockets only once SetSSLForSocket was called.
  if (type == ConnectionSocket && !sslForSocket) return;
  if (!certificate.empty()) request.Add("certificate", StringView(certificate));
  if (!privateKey.empty()) request.Add("privateKey", StringView(privateKey));
}

// ---- Section readers ----

using R = HypervisorSettingsReader;

namespace {

// A key of a section and the kind of value it takes.
struct SectionKey {
  // These lists only help to word an error. Whether a key is accepted is decided by the read
  // callback, so adding a key here does not make it valid.
  const char* key;
  unsigned type;  // SettingValue::Type
};

// Walks a section with read; a property read refuses names its key in
// "Unknown key: <key>", followed, for a key of `known` given another kind of
// value, by the kind expected; the section is refused.  A reader that
// published its own error (the settings are then invalid) adds nothing.
bool readSection(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section,
                 const std::function<bool(const SettingValue&)>& read,
                 const std::vector<SectionKey>& known = std::vector<SectionKey>()) {
  // section.object must not be null. The table guarantees it, because the rows whose readers come
  // here accept only objects.
  StringView refused;
  // Properties are stored as the walk meets them, so those before a refused one have already been
  // set when the section fails.
  if (walkSettings(*section.object, read, refused)) return true;
  // A negative version marks settings already invalidated. Without this test, a "socketPort" of
  // 70000 would get the port error from CheckPort and then a second one calling the key unknown.
  if (s.GetVersion() < 0) return false;
  const std::string key = refused.ToString();
  std::string hint;
  for (const SectionKey& k : known) {
    if (key != k.key) continue;
    // Only three kinds have words: anything that is neither string nor boolean is described as a
    // number, so a list with another kind needs a new case here.
    const char* expected = k.type == V::kString ? "a string" : k.type == V::kBoolean ? "a boolean" : "a number";
    hint = " (" + key + " must be " + expected + ", found " + JSON::describeKind(section.object->ReadRawObject(k.key)) + ")";
  }
  s.PublishErrorAndInvalidate("Unknown key: " + key + hint, ctx);
  return false;
}

// Compares the kind with ==, so type must be one single kind and not a mask as in the top-level
// table. A known key with the wrong kind fails the test and falls through to the refusal at the
// end of its reader.
bool is(const SettingValue& v, const char* key, unsigned type) { return v.key == StringView(key) && v.type == type; }

}  // namespace

// The keys of the version-2 "network" object.
const std::vector<SectionKey> kNetworkKeys = {
    {"privateIP", V::kString},         {"publicAddress", V::kString},        {"socketRange", V::kString},
    {"webSocketRange", V::kString},    {"reverseProxyMapper", V::kString},   {"reverseProxyUnmapper", V::kString},
    {"certificate", V::kString},       {"privateKey", V::kString},           {"trustedProxies", V::kString},
    {"linkKeyFile", V::kString},
    {"onlyLocalConnection", V::kBoolean}, {"sslForSocket", V::kBoolean},     {"socketPort", V::kNumber},
    {"webSocketPort", V::kNumber},     {"pingTimeoutInSeconds", V::kNumber}, {"reverseProxyTimeoutInSeconds", V::kNumber},
    {"firstMessageTimeoutInSeconds", V::kNumber}, {"maxConnectionsPerAddress", V::kNumber},
    {"maxQueuedOutputBytes", V::kNumber},
};

// The chain below and kNetworkKeys have to be kept in step: a key handled here but absent from the
// list works, but a wrong kind of value then gets no hint.
bool R::Network(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section) {
  return readSection(s, ctx, section, [&s, ctx](const SettingValue& v) {
    const std::string text = v.text.ToString();
    if (is(v, "privateIP", V::kString)) {
      s.SetPrivateIP(text);
    } else if (is(v, "publicAddress", V::kString)) {
      s.SetPublicAddress(text);
    } else if (is(v, "socketRange", V::kString)) {
      s.SetSocketRange(text);
    } else if (is(v, "webSocketRange", V::kString)) {
      s.SetWebSocketRange(text);
    } else if (is(v, "reverseProxyMapper", V::kString)) {
      s.SetReverseProxyMapper(text);
    } else if (is(v, "reverseProxyUnmapper", V::kString)) {
      s.SetReverseProxyUnmapper(text);
    } else if (is(v, "certificate", V::kString)) {
      s.SetCertificate(text);
    } else if (is(v, "privateKey", V::kString)) {
      s.SetPrivateKey(text);
    } else if (is(v, "trustedProxies", V::kString)) {
      s.SetTrustedProxies(text);
    } else if (is(v, "linkKeyFile", V::kString)) {
      s.SetLinkKeyFile(text);
    } else if (is(v, "onlyLocalConnection", V::kBoolean)) {
      // A false is accepted and changes nothing, since the setter can only switch the option on.
      // The same holds for "sslForSocket".
      if (v.boolean) s.SetOnlyLocalConnection();
    } else if (is(v, "sslForSocket", V::kBoolean)) {
      if (v.boolean) s.SetSSLForSocket();
    } else if (is(v, "socketPort", V::kNumber)) {
      // The check comes before the conversion, so toInt32 gets only whole numbers from 0 to 65535.
      // On failure the error is already published and returning false ends the section.
      if (!CheckPort(s, ctx, v)) return false;
      s.SetSocketPort(toInt32(v.number));
    } else if (is(v, "webSocketPort", V::kNumber)) {
      if (!CheckPort(s, ctx, v)) return false;
      s.SetWebSocketPort(toInt32(v.number));
    } else if (is(v, "pingTimeoutInSeconds", V::kNumber)) {
      s.SetPingTimeoutInSeconds(v.number);
    } else if (is(v, "reverseProxyTimeoutInSeconds", V::kNumber)) {
      s.SetReverseProxyTimeoutInSeconds(v.number);
    } else if (is(v, "firstMessageTimeoutInSeconds", V::kNumber)) {
      if (!CheckBound(s, ctx, v, 1e6)) return false;
      s.SetFirstMessageTimeoutInSeconds(v.number);
    } else if (is(v, "maxConnectionsPerAddress", V::kNumber)) {
      if (!CheckBound(s, ctx, v, 1e6)) return false;
      // The bound of 1e6 keeps the cast within int. A fraction is cut off, so 20.7 is stored as
      // 20, whereas the timeout above keeps its fraction.
      s.SetMaxConnectionsPerAddress(static_cast<int>(v.number));
    } else if (is(v, "maxQueuedOutputBytes", V::kNumber)) {
      if (!CheckBound(s, ctx, v, 1e15)) return false;
      s.SetMaxQueuedOutputBytes(v.number);
    } else {
      // Reached by an unknown name and by a known name with the wrong kind. readSection tells the
      // two apart when it words the error.
      return false;
    }
    return true;
  }, kNetworkKeys);
}

bool R::OldNetworkKey(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  // One reader serves strings, booleans, numbers and an object. The row of each key has already
  // checked the kind, so only names are compared below, and the port check is limited to the two
  // keys that carry a port.
  if ((v.key == StringView("socketPort") || v.key == StringView("webSocketPort")) && !CheckPort(s, ctx, v))
    return false;
  const std::string text = v.text.ToString();
  const StringView key = v.key;
  // Two names lead to the same setter, as in the next branch. If a file has both, the one walked
  // later wins.
  if (key == StringView("publicRange") || key == StringView("webSocketRange")) {
    s.SetWebSocketRange(text);
  } else if (key == StringView("privateRange") || key == StringView("socketRange")) {
    s.SetSocketRange(text);
  } else if (key == StringView("privateIP")) {
    s.SetPrivateIP(text);
  } else if (key == StringView("publicAddress")) {
    s.SetPublicAddress(text);
  } else if (key == StringView("onlyLocalhost")) {
    if (v.boolean) s.SetOnlyLocalConnection();
  } else if (key == StringView("socketPort")) {
    s.SetSocketPort(toInt32(v.number));
  } else if (key == StringView("webSocketPort")) {
    s.SetWebSocketPort(toInt32(v.number));
  } else if (key == StringView("reverseProxyURIs")) {
    // v.object is set here because the row of this key accepts only an object.
    s.SetReverseProxyURIs(*v.object);
  }
  // A key with no branch above would be accepted without effect, so a new table row that points to
  // this reader also needs a branch.
  return true;
}

// Only the rows "certificate" and "privateKey" lead here, so whatever is not the first must be the
// second. Another row pointing here would overwrite the private key.
bool R::TlsFile(HypervisorSettingsImpl& s, ContextImpl*, const SettingValue& v) {
  if (v.key == StringView("certificate"))
    s.SetCertificate(v.text.ToString());
  else
    s.SetPrivateKey(v.text.ToString());
  return true;
}

bool R::Group(HypervisorSettingsImpl& s, ContextImpl*, const SettingValue& v) {
  s.SetGroup(v.text.ToString());
  return true;
}

bool R::UsagePools(HypervisorSettingsImpl& s, ContextImpl*, const SettingValue& v) {
  // An empty array is accepted but arrives with a null pointer, so it adds no pool.
  if (v.strings)
    for (const StringView& pattern : *v.strings) s.AddUsagePool(pattern.ToString());
  return true;
}

bool R::Authentication(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  auto settings = std::make_shared<AuthenticationSettingsImpl>();
  StringView refused;
  // The section is read in full into a separate object first. If a key is refused, that object is
  // dropped and never added to the settings.
  if (!settings->Visit(*v.object, refused)) {
    s.PublishErrorAndInvalidate("Unknown key: " + refused.ToString(), ctx);
    return false;
  }
  s.AddAuthentication(settings);
  // Set only after the section was read and added, so a refused section does not leave a check
  // due.
  AuthenticationRead(s) = true;
  return true;
}

bool R::Logger(HypervisorSettingsImpl& s, ContextImpl*, const SettingValue& v) {
  const JSON::JIStream& section = *v.object;
  // Only "level" and "directory" are taken from the section, the rest being fixed here. Other keys
  // are ignored instead of refused, since this reader does not go through readSection.
  LoggerNodeSettings logger;
  logger.connectionTypes = {false, true, false, false};
  logger.shmSeed = 0;
  logger.socketRange = "0";
  logger.webSocketRange = "0";
  logger.onlyLocal = true;
  logger.flushFrequency = 5.0;
  logger.bufferSize = 16000;
  logger.logLevel = ParseLogLevel(section.ReadStringView("level").ToStd());
  std::string directory =
      section.Exist("directory") ? section.ReadStringView("directory").ToString() : systemTemporaryDirectory();
  // Makes sure the file name can be appended: "/var/log" becomes "/var/log/". Emptiness is tested
  // first because back() on an empty string is undefined.
  if (directory.empty() || directory.back() != '/') directory += "/";
  // The current time and the process id go into the name.
  const std::string file =
      directory + LogContextNodeImpl::EmbeddedFileName("QZHypervisor", std::time(nullptr), getPid());
  logger.events = {{file, {"rnwv_qz", "rnwv_kvx", "rnwv_kvx_queuing", "rnwv_zivud", "rnwv_users", "rnwv_kvx_graph"}}};
  s.AddLogger(logger);
  return true;
}

// Passes no list of known keys, so a refusal names the key without a hint about its kind.
bool R::DeploymentInfos(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section) {
  return readSection(s, ctx, section, [&s](const SettingValue& v) {
    if (is(v, "vmInstanceID", V::kString)) {
      s.SetVmInstanceId(v.text.ToString());
    } else if (is(v, "vmWebSocketURL", V::kString)) {
      s.SetVmWebSocketURL(v.text.ToString());
    } else if (is(v, "vmPrivateIp", V::kString)) {
      s.SetVmPrivateIp(v.text.ToString());
    } else if (is(v, "podDefVersion", V::kString)) {
      s.SetPodDefVersion(v.text.ToString());
    } else if (is(v, "vmInstanceNumber", V::kNumber)) {
      s.SetVmInstanceNumber(toInt32(v.number));
    } else if (is(v, "vmInitialCount", V::kNumber)) {
      s.SetVmInitialCount(toInt32(v.number));
    } else {
      // Other texts and numbers describe the deployment for other readers.
      return v.type == V::kString || v.type == V::kNumber;
    }
    return true;
  });
}

// Both limits must be numbers. Any other key or kind refuses the section and invalidates the
// settings.
bool R::GridLimits(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section) {
  return readSection(s, ctx, section, [&s](const SettingValue& v) {
    if (is(v, "maxNodesByTenant", V::kNumber))
      s.SetMaxNodesByTenant(toInt32(v.number));
    else if (is(v, "maxNodesByTenantByUser", V::kNumber))
      s.SetMaxNodesByTenantByUser(toInt32(v.number));
    else
      return false;
    return true;
  });
}

bool R::ProcessServices(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section) {
  return readSection(s, ctx, section, [](const SettingValue& v) {
    // Checks the name and that the value is a string, then drops the value: nothing is stored in
    // the settings.
    return is(v, "RWScaler", V::kString) || is(v, "RWProxy", V::kString);
  });
}

// Accepts three numeric keys and refuses the rest, with no hint about the expected kind.
bool R::Simulation(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& section) {
  return readSection(s, ctx, section, [&s](const SettingValue& v) {
    if (is(v, "simulMode", V::kNumber))
      s.SetSimulMode(toInt32(v.number));
    else if (is(v, "totalMemoryInMB", V::kNumber))
      s.SetSimulTotalMemoryInMB(toInt32(v.number));
    else if (is(v, "serviceControllerPort", V::kNumber))
      s.SetSimulServiceControllerPort(toInt32(v.number));
    else
      return false;
    return true;
  });
}

bool R::Probes(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  // Collects the result instead of returning at the first fault, so that each empty key of each
  // probe gets its own error. Two probes that both lack a library give two messages.
  bool complete = true;
  // Null for an empty array, which the table accepts; complete then stays true.
  if (v.objects) {
    for (const JSON::JIStream& probe : *v.objects) {
      for (const char* key : {"name", "function", "library"}) {
        if (!probe.ReadStringView(key).ToStd().empty()) continue;
        s.PublishErrorAndInvalidate(std::string("The key ") + key + " must be set and not empty", ctx);
        complete = false;
      }
    }
  }
  // Called on success and on failure alike, with the result of the checks.
  s.HasProbes(complete);
  return complete;
}

}  // namespace QZ
