// Every setting of one hypervisor, read from its settings file (format
// versions 0, 1 and 2) and amended by setters, with the version-2 "settings
// text" that describes them at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "hypervisor/elastic/QZElasticScalabilitySettings.h"
#include "hypervisor/monitoring/QZUsage.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/selection/QZHypervisorCategory.h"
#include "loggernode/QZLoggerNodeSettings.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/node/QZConnectionType.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ContextImpl;
class HypervisorSettingsReader;

// No lock: filled by the thread that creates it, then read and changed only
// on the hypervisor's compute thread.  Reference-counted; 1 after construction.
class HypervisorSettingsImpl {
 public:
  HypervisorSettingsImpl();
  ~HypervisorSettingsImpl();
  HypervisorSettingsImpl(const HypervisorSettingsImpl&) = delete;
  HypervisorSettingsImpl& operator=(const HypervisorSettingsImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // ---- File and format ----
  // Reads and applies a settings file; errors are published through ctx
  // (none with a null ctx, but they still invalidate).
  bool LoadFromFile(const std::string& path, ContextImpl* ctx);
  bool LoadFromStream(const JSON::JIStream& settings, ContextImpl* ctx);
  bool IsValid() const;
  StringView GetRawFile() const { return StringView(text_); }
  const std::string& GetFilePath() const { return filePath_; }
  int GetVersion() const { return version_; }
  // "Invalid HypervisorSettings (hypervisorSettingsVersion=<v>): <path>. <detail>"
  void PublishError(const std::string& detail, ContextImpl* ctx) const;
  void PublishErrorAndInvalidate(const std::string& detail, ContextImpl* ctx);
  // Replaces the settings text by the indented form of object.
  void PrettyStringify(const JSON::JOStream& object);

  // ---- Network ----
  void SetPublicAddress(const std::string& v);
  void SetPrivateIP(const std::string& v);
  void SetSocketRange(const std::string& v);
  void SetWebSocketRange(const std::string& v);
  void SetCertificate(const std::string& v);
  // Comma-separated addresses of the reverse proxies whose X-Forwarded-Host
  // header may name a WebSocket client's tenant while authentication is on.
  void SetTrustedProxies(const std::string& v);
  // The file holding the grid's link key (see HypervisorLinks); the key
  // itself never enters the settings text.
  void SetLinkKeyFile(const std::string& v);
  bool IsTrustedProxy(const std::string& address) const;
  // The same test on a copy of the list, for a listener's own thread.
  std::function<bool(const std::string&)> TrustedProxyTest() const;
  // What a peer may make the hypervisor hold (0 turns a bound off): how
  // long a new connection may stay silent, how many connections one other
  // host may keep open, and how many bytes of answers may wait for a peer
  // that does not read them.
  void SetFirstMessageTimeoutInSeconds(double v);
  void SetMaxConnectionsPerAddress(int v);
  void SetMaxQueuedOutputBytes(double v);
  void SetPrivateKey(const std::string& v);
  void SetSocketPort(int v);
  void SetWebSocketPort(int v);
  void SetOnlyLocalConnection();
  void SetSSLForSocket();
  void SetReverseProxyMapper(const std::string& v);
  void SetReverseProxyUnmapper(const std::string& v);
  void SetPingTimeoutInSeconds(double v);
  void SetReverseProxyTimeoutInSeconds(double v);
  void SetReverseProxyURI(const std::string& uri, int port) { reverseProxyURIs[port] = uri; }
  // An object mapping URI texts to ports; rebuilds the WebSocket range.
  void SetReverseProxyURIs(const JSON::JIStream& object);
  void GetReverseProxyURI(int port, std::string& uri) const;
  void UsePort(int port) { usedPorts.insert(port); }
  void FreePort(int port) { usedPorts.erase(port); }
  double GetNodesLoad() const;
  // Adds the hypervisor's listening constraints to a listen request.
  void FillListenInfo(ConnectionType type, JSON::JOStream& request) const;
  const std::string& GetReverseProxyMapper() const { return reverseProxyMapper; }
  bool HasReverseProxyMapper() const { return !reverseProxyMapper.empty(); }
  const std::string& GetReverseProxyUnmapper() const { return reverseProxyUnmapper; }
  bool HasReverseProxyUnmapper() const { return !reverseProxyUnmapper.empty(); }

  // ---- Deployment and grid ----
  void SetGroup(const std::string& v);
  void SetVmInstanceId(const std::string& v);
  void SetVmWebSocketURL(const std::string& v);
  void SetVmPrivateIp(const std::string& v);
  void SetPodDefVersion(const std::string& v);
  void SetVmInstanceNumber(int v);
  void SetVmInitialCount(int v);
  void SetMaxNodesByTenant(int v);
  void SetMaxNodesByTenantByUser(int v);
  void SetMaxQueueSize(int v) { maxQueueSize = v; }
  std::string GetPodDefVersion() const { return podDefVersion; }

  // ---- Provisioning limits ----
  void SetProcessServices(bool v) { processServices = v; }
  bool UseProcessServices() const { return processServices; }
  void SetHardMemoryLimitInMBForProvisioning(std::uint64_t v);
  void SetCpuLimitForProvisioning(std::uint64_t v);
  void SetCpuLimitForInternalsQZ(std::uint64_t v);
  bool UseBoxing() const { return resourceFlags != 0; }
  // Stores the strategy; "cloud" and "on-premise" bring their categories.
  void SetStrategy(const AutoScalingStrategy& v);
  void SetCategory(const HypervisorCategory& v) { category = v; }

  // ---- Pools ----
  // Adds the pool definitions of object's "pools".  While a file is read
  // (atRunTime false) the first error invalidates the settings and later
  // pools are only checked; at run time each pool is judged alone.  linked:
  // the hypervisor has linked hypervisors (distant pools are refused).
  // False when the settings are (or became) invalid.  report, when given,
  // receives the details published meanwhile: the errors (a pool refused or
  // taken with a value at fault) and the warnings (an unknown pool key).
  struct ProvisioningReport {
    std::vector<std::string> errors, warnings;
  };
  bool AddProvisioning(const JSON::JIStream& object, ContextImpl* ctx, bool atRunTime, bool linked,
                       ProvisioningReport* report = nullptr);
  // Records one checked local pool definition and creates a pool resource
  // for each of its names that has none.
  void AddAutoScaling(const std::vector<StringView>& names, const ExecuteAutoScalingOptions& launcher,
                      const AutoScalingCriterion& criterion, int minNodes, int maxNodes, int minAvailableNodes,
                      const JSON::JIStream& pool, ContextImpl* ctx);
  // Removes a distant pool, else the local pool of that name (false, and
  // published, when there is none).  The settings text keeps it.
  bool RemoveProvisioning(const StringView& name, ContextImpl* ctx);
  // Sets the URL of a distant pool; an existing one only when replace is true.
  bool SetDistantURL(const std::string& name, const std::string& url, bool replace);
  bool HasDistantProvisioning() const { return !distantPools.empty(); }
  // The URL of the hypervisor that serves the distant pool name, or null.
  const std::string* GetDistantURL(const std::string& name) const {
    const auto it = distantPools.find(name);
    return it == distantPools.end() ? nullptr : &it->second;
  }
  bool HasAutoScalingFor(const std::string& name) const { return pools.count(name) != 0; }
  // A copy of the local pool's resource, or null.
  std::unique_ptr<PoolResource> GetPoolResource(const std::string& name) const;
  // "pools": one definition per local pool, in name order.
  void SerializePools(JSON::JOStream& out) const;

  // ---- Services ----
  void AddAuthentication(const std::shared_ptr<AuthenticationSettingsImpl>& settings);
  void AddAuthentication(const AuthenticationSettings& settings);
  void AddLogger(const LoggerNodeSettings& settings);
  bool IsLoggerEnabled() const { return loggerEnabled; }
  const LoggerNodeSettings& GetLoggerSettings() const { return loggerSettings; }
  bool HasProbes() const { return hasProbes; }
  void HasProbes(bool v) { hasProbes = v; }
  void SetSimulMode(int v) { simulMode = v; }
  void SetSimulTotalMemoryInMB(int v) { simulTotalMemoryInMB = v; }
  void SetSimulServiceControllerPort(int v) { simulServiceControllerPort = v; }
  int GetSimulMode() const { return simulMode; }
  int GetSimulTotalMemoryInMB() const { return simulTotalMemoryInMB; }
  int GetSimulServiceControllerPort() const { return simulServiceControllerPort; }

  // ---- Authentication (answers for an absent section in brackets) ----
  bool Authentication(double* timeout) const;  // (false)
  bool AuthenticationWithSubProcess() const;   // (false)
  int GetAuthenticationNodePort() const;       // (-1)
  bool AuthenticationWithR9Evodazev() const;   // registry URL set (false)
  std::string GetTollbayURL() const;
  std::string GetRegistryURL() const;
  std::vector<std::string> GetMonitoringUsers() const;
  double GetAuthTimeoutInSeconds() const;  // (-1.0)
  bool GetAuthOnPremiseMode() const;
  bool CompareAuthSettings(const JSON::JIStream& json) const;
  bool AuthenticationWithCASSecret(CommandExecutor& executor) const;
  void SetSecret(const JSON::JIStream& json);
  void GetSecret(JSON::JOStream& json) const;
  void Granting(JSON::JOStream& json) const;
  void Granting(const std::string& tollbayURL, JSON::JOStream& json) const;
  const std::shared_ptr<AuthenticationSettingsImpl>& GetAuthentication() const { return authentication; }

  // ---- Usage, sessions and limits ----
  void AddUsagePool(const std::string& pattern) { usage.AddPool(pattern); }
  bool HasUsageFor(const std::string& pool) const { return usage.HasUsageFor(pool); }
  void AddUsage(const std::string& pool, const std::string& tenant, const std::string& counter,
                std::int64_t increment) {
    usage.AddUsage(pool, tenant, counter, increment);
  }
  void AddSession(const std::string& pool, const std::string& tenant) { usage.AddSession(pool, tenant); }
  void DelSession(const std::string& pool, const std::string& tenant, double durationInSeconds) {
    usage.DelSession(pool, tenant, durationInSeconds);
  }
  void SerializeUsage(JSON::JOStream& out, int flags) { usage.Serialize(out, flags); }

  // ---- Elastic scalability (from0: the arrangement that scales groups of
  // pools from zero) ----
  void SetElasticScalabilityVersion(int version, bool from0);
  void SetElasticScalabilityPool(const std::string& v);
  void SetElasticScalabilityFunction(const std::string& v);
  void SetElasticScalabilityZULInstallPath(const std::string& v);
  void SetElasticScalabilityClassPath(const std::string& v, bool from0);
  void SetElasticScalabilityVRBproperties(const std::string& v, bool from0);
  void SetElasticScalabilityLogbackConf(const std::string& v, bool from0);
  void SetElasticScalabilityFunctionVersion(int v);
  // Recorded even when the period (below one second) is ignored.
  void SetElasticScalabilityUpdateInSeconds(double v, bool from0);
  void SetElasticScalabilityMaxNumberOfScaleOutInParallel(int v, bool from0);
  // The from-zero groups and the group of each pool; the recorded
  // "elasticScalabilityFrom0" becomes their "groups" alone.
  void SetElasticScalabilityGroups(const std::vector<std::string>& groups,
                                   const std::map<std::string, std::string>& groupOfPool);
  void SetRollingUpgradeVmToProcessInParallel(int v) { elasticScalabilityFrom0.SetVmToProcessInParallel(v); }
  bool UseElasticScalability() const { return elasticScalability.Use(); }
  // Whether the ordinary service is found by the hypervisors' group as its
  // identifier (service version above 3, no VM instance number, or no
  // initial VM), rather than as the one node of its pool.
  bool ElasticScalabilityByIdentifier() const {
    return GetElasticScalabilityVersion() > 3 || vmInstanceNumber == -1 || vmInitialCount == 0;
  }
  bool UseElasticScalabilityFrom0() const { return elasticScalabilityFrom0.UseFrom0(); }
  int GetElasticScalabilityVersion() const { return elasticScalability.GetVersion(); }
  int GetElasticScalabilityFrom0Version() const { return elasticScalabilityFrom0.GetVersion(); }
  double GetElasticScalabilityUpdateInSeconds() const { return elasticScalability.GetUpdateInSeconds(); }
  double GetElasticScalabilityFrom0UpdateInSeconds() const { return elasticScalabilityFrom0.GetUpdateInSeconds(); }
  int GetRollingUpgradeVmToProcessInParallel() const { return elasticScalabilityFrom0.GetVmToProcessInParallel(); }
  std::vector<std::string> GetElasticScalabilityGroups() const { return elasticScalabilityFrom0.GetGroups(); }
  std::string GetElasticScalabilityGroupFromPool(const std::string& pool) const {
    return elasticScalabilityFrom0.GetGroupFromPool(pool);
  }

  // ---- Timing ----
  void SetMaxDelayedTimeInSeconds(double v) {
    if (v >= 1.0) maxLoopDelay = v;
  }
  bool InQtr() const { return testLauncherPid != -1; }

  // Members read directly by the hypervisor.  Network:
  std::string publicAddress, privateIP, socketRange, webSocketRange, certificate, privateKey;
  int socketPort = -1, webSocketPort = -1;
  bool onlyLocalConnection = false, sslForSocket = false;
  std::string trustedProxies;
  std::string linkKeyFile;
  std::string reverseProxyMapper, reverseProxyUnmapper;  // expanded
  std::map<int, std::string> reverseProxyURIs;
  double pingTimeoutInSeconds = 90.0, reverseProxyTimeoutInSeconds = 120.0;
  double firstMessageTimeoutInSeconds = 10.0;
  int maxConnectionsPerAddress = 256;
  std::uint64_t maxQueuedOutputBytes = std::uint64_t(64) << 20;
  int webSocketPortCount = 0;
  std::set<int> usedPorts;
  // Deployment and grid:
  std::string group, vmInstanceId, vmWebSocketURL, vmPrivateIp, podDefVersion;
  int vmInstanceNumber = -1, vmInitialCount = 1;
  int maxNodesByTenant = 0, maxNodesByTenantByUser = 0;  // 0: no limit
  int maxQueueSize = 50000;
  // Provisioning:
  AutoScalingStrategy strategy{CriterionStrategy::cloud, 0};
  HypervisorCategory category;
  std::uint64_t hardMemoryLimitInMBForProvisioning = 0, cpuLimitForProvisioning = 0, cpuLimitForInternals = 0;
  std::uint32_t resourceFlags = 0;  // 1: a hard memory limit, 2: a CPU limit
  std::map<std::string, PoolResource> pools;         // the local pools, by name
  std::map<std::string, std::string> distantPools;  // pool -> URL of its hypervisor
  bool processServices = false;
  // Services:
  std::shared_ptr<AuthenticationSettingsImpl> authentication;
  bool loggerEnabled = false;
  LoggerNodeSettings loggerSettings;
  bool hasProbes = false;
  int simulMode = 0, simulTotalMemoryInMB = 8192, simulServiceControllerPort = -1;
  Usage usage;
  // Elastic scalability: the ordinary arrangement and the from-zero one.
  ElasticScalabilitySettings elasticScalability, elasticScalabilityFrom0;
  // Timing:
  double backOffBase = 5.0, maxLoopDelay = 25.0, freezeLimit = 900.0;
  int maxRepairCount = 16;
  int testLauncherPid = -1;

 private:
  friend class HypervisorSettingsReader;

  // Records a value in the settings text, under section (null: top level).
  void Record(const char* section, const char* key, const std::string& value);
  void Record(const char* section, const char* key, int value);
  void Record(const char* section, const char* key, bool value);
  void Record(const char* section, const char* key, double value);
  void Record(const char* section, const char* key, const JSON::JOStream& value);
  template <class Add>
  void RecordWith(const char* section, Add&& add);

  std::atomic<std::int32_t> refCount_{1};
  std::string filePath_;
  std::string text_;  // empty while a version-2 file is walked: nothing is recorded
  int version_ = 2;   // -1 once an error was published
  bool authenticationRead_ = false;  // its Check decides the validity
  // Set only while AddProvisioning runs with a report (the thread that owns
  // the settings: the compute thread at run time).
  ProvisioningReport* report_ = nullptr;
};

// Public handle over a settings object; copies share it.
class HypervisorSettings {
 public:
  HypervisorSettings();
  explicit HypervisorSettings(HypervisorSettingsImpl* impl);  // takes one reference
  HypervisorSettings(const HypervisorSettings& other);
  HypervisorSettings& operator=(const HypervisorSettings& other);
  ~HypervisorSettings();

  friend HypervisorSettingsImpl* getImpl(const HypervisorSettings& s) { return s.impl_; }

 private:
  HypervisorSettingsImpl* impl_;
};
HypervisorSettingsImpl* getImpl(const HypervisorSettings& s);

// A signed 32-bit integer from a JSON number: truncated, and held to the
// limits of the type (NaN reads as 0).
int toInt32(double value);

}  // namespace QZ
