// The process-provisioning settings: the hypervisor-wide limits, the
// strategy with its categories, and the local and distant pool definitions,
// read from a file or added and removed while the hypervisor runs.
#include <algorithm>
#include <numeric>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/provisioning/QZMemoryLimits.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/settings/QZHypervisorSettingsReader.h"

namespace QZ {

namespace {

// The names below are shared by the table of accepted keys, the reader and the writer, so a pool
// that is written back can be read again.
constexpr const char* kSection = "processProvisioning";
constexpr const char* kMaxNodes = "maxNumberOfNodesForThisHypervisor";
constexpr const char* kMinNodes = "minNumberOfNodesForThisHypervisor";
constexpr const char* kMinAvailableNodes = "minNumberOfAvailableNodesForThisHypervisor";
constexpr const char* kFirstCASUser = "limitConnectionToFirstCASUser";
constexpr const char* kFirstTenant = "limitConnectionToFirstTenant";

using V = SettingValue;

// The keys a pool definition may hold, with the kind of their value.
struct PoolKey {
  // Compared in full and with case, as the key stands in the pool object.
  const char* key;
  // Exactly one kind, since AddAutoScaling tests it for equality; a key allowed with two kinds
  // would need two rows.
  unsigned type;
};
// A key that is read from a pool must also have a row here, or AddAutoScaling publishes it as
// unknown. poolName, criterion and execute are the keys that AutoScalingPools reads from the older
// list.
constexpr PoolKey kPoolKeys[] = {
    {"distant", V::kString},
    {"poolName", V::kString},
    {kFirstCASUser, V::kBoolean},
    {kFirstTenant, V::kBoolean},
    {"ignoreOverload", V::kBoolean},
    {"forceKill", V::kBoolean},
    {"usage", V::kBoolean},
    {"noWebSocket", V::kBoolean},
    {"noProcessCreationForWebSocket", V::kBoolean},
    {"launcher", V::kObject},
    {"strategy", V::kObject},
    {"criterion", V::kObject},
    {"execute", V::kObject},
    {"estimatedMemoryInMB", V::kNumber},
    {"estimatedGPUMemoryInMB", V::kNumber},
    {"hardMemoryLimitInMBForPool", V::kNumber},
    {"hardMemoryLimitInPercentForPool", V::kNumber},
    {"reducedTimeoutInSeconds", V::kNumber},
    {"timeoutInSeconds", V::kNumber},
    {"maxNumConnectionsPerNode", V::kNumber},
    {kMaxNodes, V::kNumber},
    {kMinNodes, V::kNumber},
    {kMinAvailableNodes, V::kNumber},
    {"names", V::kStrings},
};

// The flags of a pool definition carried to its resources, in the order of
// the resource's constructor.
struct PoolFlags {
  // AddAutoScaling fills this by position. As the members are all bool, a swap here or in that
  // initializer would compile and silently exchange two settings.
  bool firstCASUser, firstTenant, ignoreOverload, forceKill, usage, noWebSocket, noProcessCreationForWebSocket;
};

// Keeps a missing key apart from an explicit 0, which matters where the fallback is not 0.
int intOr(const JSON::JIStream& object, const char* key, int fallback) {
  return object.Exist(key) ? object.ReadInteger(key) : fallback;
}

// The values 0 to count, each once.
bool isPermutation(std::vector<int> order, std::size_t count) {
  // Sorts a copy, so the caller's order survives for the category. With count 2, {2, 0, 1} becomes
  // 0, 1, 2 and passes; {0, 1, 1} fails at index 2.
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != static_cast<int>(i)) return false;
  // Needed because a short list such as {0, 1} with count 2 gets through the loop.
  return order.size() == count + 1;
}

}  // namespace

void HypervisorSettingsImpl::SetStrategy(const AutoScalingStrategy& v) {
  // Only cloud and onPremise bring a category of their own here; with another strategy the present
  // category is left as it is.
  strategy = v;
  if (v.GetStrategy() == CriterionStrategy::cloud || v.GetStrategy() == CriterionStrategy::onPremise)
    category.Set(v.GetStrategy(), InQtr());
}

// ---- The section ----

bool HypervisorSettingsReader::ProcessProvisioning(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  // The section-wide keys are checked first, and the first refusal ends the reading; limits stored
  // before it stay stored. The pools come last because their criteria are parsed against the
  // strategy found here.
  const JSON::JIStream& section = *v.object;
  const auto refuse = [&](const std::string& detail) {
    s.PublishErrorAndInvalidate(detail, ctx);
    return false;
  };

  // Exclusion goes by presence, so both keys together are refused even if one of them is 0.
  const bool hasMB = section.Exist("hardMemoryLimitInMBForProvisioning");
  if (hasMB && section.Exist("hardMemoryLimitInPercentForProvisioning"))
    return refuse(
        "The keys hardMemoryLimitInMBForProvisioning and hardMemoryLimitInPercentForProvisioning are mutually "
        "exclusive");
  const double percent = section.ReadDouble("hardMemoryLimitInPercentForProvisioning");
  if (percent < 0.0 || percent > 100.0)
    return refuse("The key hardMemoryLimitInPercentForProvisioning must be in the range [0, 100]");
  // An MB key that is present wins even with the value 0; otherwise the limit is computed from the
  // percentage.
  s.SetHardMemoryLimitInMBForProvisioning(hasMB ? section.ReadUint64("hardMemoryLimitInMBForProvisioning")
                                                : memoryLimitFromPercentOfBytes(percent));

  if (section.Exist("cpuLimits")) {
    const std::vector<std::uint64_t> limits = section.ReadUint64s("cpuLimits");
    // Example: {60, 30, 10} passes. {96, 2, 2} also sums to 100 but fails the range test below.
    // With three values of at least 5, the largest that can pass is 90.
    if (limits.size() != 3 || std::accumulate(limits.begin(), limits.end(), std::uint64_t{0}) != 100)
      return refuse("cpuLimits must have 3 values and the sum must be 100");
    if (std::any_of(limits.begin(), limits.end(), [](std::uint64_t l) { return l < 5 || l > 95; }))
      return refuse("cpuLimits value must be between 5 and 95");
    // The third value is not stored, as it is what the first two leave of 100.
    s.SetCpuLimitForProvisioning(limits[0]);
    s.SetCpuLimitForInternalsQZ(limits[1]);
  }

  std::string error;
  const AutoScalingStrategy strategy = AutoScalingStrategy::UnSerializeV2(section, error);
  if (!error.empty()) return refuse(error);

  // The lists belong to the custom strategy, which builds its category from them; another strategy
  // gets its category from its own kind, so lists given beside it are refused.
  if (strategy.GetStrategy() != CriterionStrategy::custom) {
    for (const char* key : {"cpuLoads", "ramPercents", "categoryOrder"})
      if (section.Exist(key)) return refuse(std::string("The key ") + key + " must only be used in custom strategy");
    if (strategy.IsV2Strategy()) s.category.Set(strategy.GetStrategy(), s.InQtr());
  } else {
    const std::vector<double> cpuLoads = section.ReadDoubles("cpuLoads");
    const std::vector<double> ramPercents = section.ReadDoubles("ramPercents");
    const std::vector<double> gpuPercents = section.ReadDoubles("gpuPercents");
    // The first metric that is not empty fixes the size and the others must match it; empty ones
    // are skipped. With two cpuLoads, no ramPercents and two gpuPercents, count is 2 and
    // categoryOrder needs the values 0, 1 and 2.
    std::size_t count = 0;
    for (const auto* metric : {&cpuLoads, &ramPercents, &gpuPercents}) {
      if (metric->empty()) continue;
      if (count == 0) count = metric->size();
      if (metric->size() != count)
        return refuse("Metrics (cpuLoads, ramPercents and gpuPercents) must have the same size");
    }
    if (count == 0) return refuse("Metrics (cpuLoads, ramPercents and gpuPercents) can't all be empty");
    const std::vector<int> order = section.ReadIntegers("categoryOrder");
    // Tested before isPermutation so that a wrong length gets its own message; the later refusal
    // then means a repeated or out-of-range value.
    if (order.size() != count + 1) return refuse("Category order must have 1 more element than metrics");
    if (!isPermutation(order, count))
      return refuse("Category order must have unique values from 0 to " + std::to_string(count));
    // Built apart and handed to SetCategory when complete, so a refusal above leaves the present
    // category untouched.
    HypervisorCategory category;
    category.Set(cpuLoads, ramPercents, gpuPercents, order, s.InQtr());
    s.SetCategory(category);
  }
  // Must precede AddProvisioning, which parses each local pool's criterion against this member. It
  // is assigned directly because the category has already been dealt with above.
  s.strategy = strategy;
  return s.AddProvisioning(section, ctx, false, false);
}

// ---- Pools ----

bool HypervisorSettingsImpl::AddProvisioning(const JSON::JIStream& object, ContextImpl* ctx, bool atRunTime,
                                             bool linked, ProvisioningReport* report) {
  // The caller's report is held in a member for the duration of this call. Unset clears it on
  // every way out, exceptions included, so no pointer to the caller's object remains.
  report_ = report;
  struct Unset {
    ProvisioningReport*& report;
    ~Unset() { report = nullptr; }
  } unset{report_};
  // Passes as long as the authentication has not been read or none is set; a failed check blocks
  // the adding of local pools and makes the result false.
  const auto authenticationPasses = [this] {
    StringView reason;
    return !authenticationRead_ || !authentication || authentication->Check(reason);
  };
  // A negative version_ marks the settings as invalid, so this saved value is also the validity on
  // entry.
  const int entryVersion = version_;
  for (const JSON::JIStream& pool : object.ReadObjects("pools")) {
    const std::vector<StringView> names = pool.ReadStringViews("names");
    if (names.empty()) {
      PublishErrorAndInvalidate("The key names must be set and not empty", ctx);
    } else {
      // Pools enter the map as soon as they are accepted, so a name used by an earlier element of
      // the same list counts as a duplicate too. Reading goes on after the error so that further
      // errors of the pool are published as well.
      for (const StringView& name : names)
        if (pools.count(name.ToString()))
          PublishErrorAndInvalidate("Duplicated provisioning pool: " + name.ToString(), ctx);

      // The presence of the key makes the definition distant, even with an empty URL; in that case
      // neither a distant nor a local pool results.
      if (pool.Exist("distant")) {
        const std::string url = pool.ReadStringView("distant").ToString();
        if (url.empty()) {
          // nothing to add
        } else if (linked) {
          PublishErrorAndInvalidate("Add Distant Provisioning is unauthorized when the Hypervisor is linked to other "
                                    "Hypervisors",
                                    ctx);
        } else if (pool.Exist("launcher")) {
          PublishErrorAndInvalidate(
              "The keys distant and launcher are mutually exclusive, fix the pool: " + names.front().ToString(), ctx);
        } else {
          // atRunTime is passed as the replace argument: a second URL for a name is refused while
          // a file is read, but takes the place of the first at run time.
          for (const StringView& name : names)
            if (!SetDistantURL(name.ToString(), url, atRunTime))
              PublishErrorAndInvalidate("Duplicated distant pool: " + name.ToString(), ctx);
        }
      } else {
        std::string error;
        const AutoScalingCriterion criterion = AutoScalingCriterion::UnSerializeV2(strategy, pool, error);
        if (!error.empty()) PublishErrorAndInvalidate(error, ctx);
        // Stays default-constructed when processServices is set, since the processes then need no
        // launcher and the key is refused.
        ExecuteAutoScalingOptions launcher;
        if (!processServices) {
          // The string may still hold the criterion's message, which would otherwise be published
          // again as a launcher error.
          error.clear();
          launcher = ExecuteAutoScalingOptions::UnSerialize(pool.ReadObject("launcher"), "executable", error);
          if (!error.empty()) PublishErrorAndInvalidate(error, ctx);
        } else if (pool.Exist("launcher")) {
          PublishErrorAndInvalidate("The keys processServices and launcher are mutually exclusive", ctx);
        }
        // These defaults must agree with the values AddAutoScaling leaves out when it writes the
        // pool, or a definition would change when read back.
        const int maxNodes = intOr(pool, kMaxNodes, PoolResource::kNoNodeLimit);
        const int minNodes = intOr(pool, kMinNodes, 0);
        if (maxNodes < minNodes)
          PublishErrorAndInvalidate(
              "The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfNodesForThisHypervisor", ctx);
        // Equal bounds are accepted. With processServices the default is 1, so a maximum of 0 is
        // refused even when this key is missing.
        const int minAvailableNodes = intOr(pool, kMinAvailableNodes, processServices ? 1 : 0);
        if (maxNodes < minAvailableNodes)
          PublishErrorAndInvalidate("The maxNumberOfNodesForThisHypervisor must be higher than the "
                                    "minNumberOfAvailableNodesForThisHypervisor",
                                    ctx);
        // When a file is read, an error in one pool keeps the later local pools from being added,
        // yet they are still parsed and their errors published.
        if (version_ >= 0 && authenticationPasses())
          AddAutoScaling(names, launcher, criterion, minNodes, maxNodes, minAvailableNodes, pool, ctx);
      }
    }
    // At run time each pool object is judged alone.
    if (atRunTime) version_ = entryVersion;
  }
  // Since version_ is restored after each pool at run time, the result then reflects the state on
  // entry and the authentication, not a pool refused on the way; that shows in the published
  // errors.
  return version_ >= 0 && authenticationPasses();
}

void HypervisorSettingsImpl::AddAutoScaling(const std::vector<StringView>& names,
                                            const ExecuteAutoScalingOptions& launcher,
                                            const AutoScalingCriterion& criterion, int minNodes, int maxNodes,
                                            int minAvailableNodes, const JSON::JIStream& pool, ContextImpl* ctx) {
  // Key and kind must both match a row of kPoolKeys, so "usage": 1 is reported like an unknown
  // key. Without a context nothing is published.
  StringView unknown;
  const bool known = walkSettings(
      pool,
      [](const SettingValue& v) {
        return std::any_of(std::begin(kPoolKeys), std::end(kPoolKeys),
                           [&v](const PoolKey& k) { return v.key == StringView(k.key) && v.type == k.type; });
      },
      unknown);
  if (!known && ctx) PublishError("Unknown key: " + unknown.ToString(), ctx);  // the pool is still added

  const std::uint32_t estimatedMemory = pool.ReadUint32("estimatedMemoryInMB");
  const std::uint32_t estimatedGPUMemory = pool.ReadUint32("estimatedGPUMemoryInMB");
  // The order of these reads is the order of the members of PoolFlags.
  PoolFlags flags{pool.ReadBoolean(kFirstCASUser),
                  pool.ReadBoolean(kFirstTenant),
                  pool.ReadBoolean("ignoreOverload"),
                  pool.ReadBoolean("forceKill"),
                  pool.ReadBoolean("usage"),
                  pool.ReadBoolean("noWebSocket"),
                  pool.ReadBoolean("noProcessCreationForWebSocket")};
  // A missing tenant key is simply taken as true; an explicit false contradicts the user limit and
  // is an error. Like the errors below, it does not return, so the pool is still added with the
  // flag set.
  if (flags.firstCASUser && !flags.firstTenant) {
    // The first CAS user belongs to the first tenant.
    if (pool.Exist(kFirstTenant))
      PublishErrorAndInvalidate("The key limitConnectionToFirstTenant must be true when limitConnectionToFirstCASUser "
                                "is true",
                                ctx);
    flags.firstTenant = true;
  }
  const bool hasLimitMB = pool.Exist("hardMemoryLimitInMBForPool");
  if (hasLimitMB && pool.Exist("hardMemoryLimitInPercentForPool"))
    PublishErrorAndInvalidate("The keys hardMemoryLimitInMBForPool and hardMemoryLimitInPercentForPool are mutually "
                              "exclusive",
                              ctx);
  const double percent = pool.ReadDouble("hardMemoryLimitInPercentForPool");
  // Remains 0, meaning no limit of the pool's own, if the percentage is out of range and no MB key
  // follows. An MB value is read last and so replaces the computed one.
  std::uint32_t limit = 0;
  if (percent < 0.0 || percent > 100.0)
    PublishErrorAndInvalidate("The key hardMemoryLimitInPercentForPool must be in the range [0, 100]", ctx);
  else
    limit = static_cast<std::uint32_t>(memoryLimitFromPercentOfBytes(percent));
  if (hasLimitMB) limit = pool.ReadUint32("hardMemoryLimitInMBForPool");
  // The same bit is set for a limit of the pool and, at the end, for one of the launcher; either
  // is enough.
  if (limit != 0) resourceFlags |= 1;

  // With a settings text at hand, the new definition is also appended to its section. The section
  // is copied from the text first, so its other keys are kept; without a text just the maps
  // change.
  if (!text_.empty()) {
    JSON::JIStream current;
    current.Parse(StringView(text_), true);
    const JSON::JIStream currentSection = current.ReadObject(kSection);
    JSON::JOStream section(currentSection);
    JSON::JOStream written;
    // Resolved values are written, not the original keys: poolName becomes names, and a limit
    // given in percent is written as the computed MB value.
    written.Add("names", names);
    criterion.SerializeV2(section, written);
    if (limit != 0) written.Add("hardMemoryLimitInMBForPool", limit);
    if (estimatedMemory != 0) written.Add("estimatedMemoryInMB", estimatedMemory);
    if (estimatedGPUMemory != 0) written.Add("estimatedGPUMemoryInMB", estimatedGPUMemory);
    if (minNodes != 0) written.Add(kMinNodes, minNodes);
    if (maxNodes != PoolResource::kNoNodeLimit) written.Add(kMaxNodes, maxNodes);
    // Written when it differs from the reader's default: with processServices a 0 is written and a
    // 1 left out, without it the other way round.
    if (minAvailableNodes != (processServices ? 1 : 0)) written.Add(kMinAvailableNodes, minAvailableNodes);
    const std::pair<const char*, bool> booleans[] = {
        {kFirstCASUser, flags.firstCASUser},
        {kFirstTenant, flags.firstTenant},
        {"ignoreOverload", flags.ignoreOverload},
        {"forceKill", flags.forceKill},
        {"usage", flags.usage},
        {"noWebSocket", flags.noWebSocket},
        {"noProcessCreationForWebSocket", flags.noProcessCreationForWebSocket},
    };
    for (const auto& [key, set] : booleans)
      if (set) written.Add(key, true);
    // Left out with processServices because AddProvisioning refuses the two together.
    if (!processServices) launcher.Serialize(written);
    // The list is written as a whole: the existing definitions are copied first, then the new one
    // is put at the end.
    std::vector<JSON::JOStream> all;
    for (const JSON::JIStream& existing : currentSection.ReadObjects("pools")) all.emplace_back(existing);
    all.push_back(written);
    section.Add("pools", all);
    Record(nullptr, kSection, section);
  }

  // Each name gets a resource of its own from the shared definition. A name already present keeps
  // its first resource, so {a, b, a} yields two; this also covers AutoScalingPools, which does not
  // look for duplicates itself.
  for (const StringView& name : names) {
    const std::string key = name.ToString();
    if (!pools.count(key))
      pools.emplace(key, PoolResource(launcher, criterion, estimatedMemory, estimatedGPUMemory, minNodes, maxNodes,
                                      flags.firstCASUser, flags.firstTenant, flags.ignoreOverload, flags.forceKill,
                                      flags.usage, false, flags.noWebSocket, flags.noProcessCreationForWebSocket,
                                      limit, minAvailableNodes));
    if (flags.usage) AddUsagePool(key);
  }
  if (launcher.GetHardMemoryLimitInMB() != 0) resourceFlags |= 1;
}

// Distant and local pools are separate maps that may share a name. One call removes one entry, the
// distant one first; a second call would then reach the local one.
bool HypervisorSettingsImpl::RemoveProvisioning(const StringView& name, ContextImpl* ctx) {
  const std::string key = name.ToString();
  if (distantPools.erase(key)) return true;
  if (pools.erase(key)) return true;
  PublishError("Unknown provisioning pool: " + key, ctx);
  return false;
}

bool HypervisorSettingsImpl::SetDistantURL(const std::string& name, const std::string& url, bool replace) {
  // emplace leaves an existing entry alone and returns its position, so the old URL is overwritten
  // below only when replacing is allowed. Otherwise even an identical URL counts as a duplicate.
  const auto [it, added] = distantPools.emplace(name, url);
  if (added) return true;
  if (!replace) return false;
  it->second = url;
  return true;
}

// Returns a copy that the caller owns and that outlives the removal of the pool, or null when no
// local pool has this name; distant pools are not searched.
std::unique_ptr<PoolResource> HypervisorSettingsImpl::GetPoolResource(const std::string& name) const {
  const auto it = pools.find(name);
  return it == pools.end() ? nullptr : std::make_unique<PoolResource>(it->second);
}

// Writes one object per local pool, so a definition that named a and b comes out as two objects
// with one name each. Distant pools are not part of the list, which is written even when empty.
void HypervisorSettingsImpl::SerializePools(JSON::JOStream& out) const {
  std::vector<JSON::JOStream> all;
  for (const auto& [name, resource] : pools) {
    JSON::JOStream pool;
    pool.Add("names", std::vector<std::string>{name});
    resource.FullSerialize(pool);
    all.push_back(pool);
  }
  out.Add("pools", all);
}

}  // namespace QZ
