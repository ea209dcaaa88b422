// The elastic-scalability settings: their setters, the readers of the two
// elastic-scalability sections, and the older list of local pools
// ("autoScalingPools") of files of versions 0 and 1.
#include <map>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/provisioning/QZAutoScalingCriterion.h"
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/settings/QZHypervisorSettingsReader.h"

namespace QZ {

namespace {

// ElasticScalability compares the incoming key with the second name to tell the two sections
// apart, and the setters hand either name to Record as the place of the value.
constexpr const char* kElastic = "elasticScalability";
constexpr const char* kElasticFrom0 = "elasticScalabilityFrom0";
// Used when an element of the old list has no maxNumberOfNodesForThisHypervisor. AddProvisioning
// falls back to PoolResource::kNoNodeLimit instead, so the two defaults are not interchangeable.
constexpr int kDefaultMaxNodesOfOldPool = 1000;

// The flag must be the one that selected the object in the setter; otherwise a value would be
// stored in one section and recorded under the other.
const char* elasticSection(bool from0) { return from0 ? kElasticFrom0 : kElastic; }

using V = SettingValue;

}  // namespace

// ---- Setters ----

void HypervisorSettingsImpl::SetElasticScalabilityVersion(int version, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetVersion(version);
  // The two steps belong together in these setters: the first changes the object in memory, the
  // second passes the same value to Record under its JSON key, which has to match the key that
  // ElasticScalability accepts.
  Record(elasticSection(from0), "version", version);
}
// The setters for pool, function, ZULInstallPath and functionVersion take no from0 flag, because
// ElasticScalability refuses these keys in the from-zero section.
void HypervisorSettingsImpl::SetElasticScalabilityPool(const std::string& v) {
  elasticScalability.SetPool(v);
  Record(kElastic, "pool", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityFunction(const std::string& v) {
  elasticScalability.SetFunction(v);
  Record(kElastic, "function", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityZULInstallPath(const std::string& v) {
  elasticScalability.SetInstallPath(v);
  Record(kElastic, "ZULInstallPath", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityClassPath(const std::string& v, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetClassPath(v);
  Record(elasticSection(from0), "ClassPath", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityVRBproperties(const std::string& v, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetProperties(v);
  Record(elasticSection(from0), "VRBproperties", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityLogbackConf(const std::string& v, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetLogbackConf(v);
  Record(elasticSection(from0), "logbackConf", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityFunctionVersion(int v) {
  elasticScalability.SetFunctionVersion(v);
  Record(kElastic, "functionVersion", v);
}
// The value stays a double, so 0.5 is kept as half a second, while the other numbers of these
// sections go through toInt32.
void HypervisorSettingsImpl::SetElasticScalabilityUpdateInSeconds(double v, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetUpdateInSeconds(v);
  Record(elasticSection(from0), "updateInSeconds", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityMaxNumberOfScaleOutInParallel(int v, bool from0) {
  (from0 ? elasticScalabilityFrom0 : elasticScalability).SetMaxNumberOfScaleOutInParallel(v);
  Record(elasticSection(from0), "maxNumberOfScaleOutInParallel", v);
}
void HypervisorSettingsImpl::SetElasticScalabilityGroups(const std::vector<std::string>& groups,
                                                         const std::map<std::string, std::string>& groupOfPool) {
  // Groups exist in the from-zero section alone, hence no flag. The map goes from pool to group,
  // which gives a pool at most one group.
  elasticScalabilityFrom0.SetGroups(groups, groupOfPool);
  JSON::JOStream written;
  elasticScalabilityFrom0.WriteGroupFromPool(written);
  // With a null section name the object is recorded under the section's own key, not as a value
  // inside it. WriteGroupFromPool runs after SetGroups so that it sees the new groups.
  Record(nullptr, kElasticFrom0, written);
}

// ---- The two sections ----

namespace {

// The groups of a from-zero section, read before they are handed over.
struct GroupsRead {
  // Filled in file order; a group without pools is listed here although groupOfPool has no entry
  // for it.
  std::vector<std::string> groups;
  std::map<std::string, std::string> groupOfPool;
};

// "groups": each element's "group" and its "pools"; false, after publishing
// the reason, at the first error.
bool readElasticGroups(HypervisorSettingsImpl& s, ContextImpl* ctx, const std::vector<JSON::JIStream>& elements,
                       GroupsRead& read) {
  // Example: g1 with pools a and b, then g2 with pool c, gives groups {g1, g2} and the map a to
  // g1, b to g1, c to g2.
  for (const JSON::JIStream& element : elements) {
    const std::string group = element.ReadStringView("group").ToString();
    if (group.empty()) {
      s.PublishErrorAndInvalidate("The key group must be set and not empty", ctx);
      return false;
    }
    read.groups.push_back(group);
    for (const StringView& name : element.ReadStringViews("pools")) {
      const std::string pool = name.ToString();
      // The map covers the elements read so far, so a pool is refused when it is repeated within
      // one group as well as when two groups claim it.
      if (read.groupOfPool.count(pool)) {
        s.PublishErrorAndInvalidate("elasticScalabilityFrom0 duplicated pool inside groups: " + pool, ctx);
        return false;
      }
      if (pool.empty()) {
        s.PublishErrorAndInvalidate("elasticScalabilityFrom0 empty pool inside groups", ctx);
        return false;
      }
      read.groupOfPool.emplace(pool, group);
    }
  }
  return true;
}

// "rollingUpgrade": only "vmToProcessInParallel", a number.
bool readRollingUpgrade(HypervisorSettingsImpl& s, ContextImpl* ctx, const JSON::JIStream& object) {
  // Receives the key at which the walk failed, for the message below.
  StringView refused;
  if (walkSettings(
          object,
          [&](const SettingValue& v) {
            // The name and the kind of value are tested together, so a vmToProcessInParallel given
            // as a string is reported as an unknown key too.
            if (v.key != StringView("vmToProcessInParallel") || v.type != V::kNumber) return false;
            s.SetRollingUpgradeVmToProcessInParallel(toInt32(v.number));
            return true;
          },
          refused))
    return true;
  s.PublishErrorAndInvalidate("Unknown key: " + refused.ToString(), ctx);
  return false;
}

}  // namespace

bool HypervisorSettingsReader::ElasticScalability(HypervisorSettingsImpl& s, ContextImpl* ctx,
                                                  const SettingValue& v) {
  // One reader serves both sections; this flag decides which keys are legal and which object the
  // setters change.
  const bool from0 = v.key == StringView(kElasticFrom0);
  // Declared outside the lambda because the groups must outlive the walk: they are collected here
  // and handed over once the whole section has been accepted. The other keys take effect at once,
  // so a later refusal does not undo them.
  GroupsRead read;
  const auto accept = [&](const SettingValue& p) {
    const std::string key = p.key.ToString();
    // The kind of the value selects the list of names to try. A version written as a string is
    // compared with the string keys alone and is therefore refused.
    if (p.type == V::kString) {
      const std::string text = p.text.ToString();
      if (!from0 && key == "pool") s.SetElasticScalabilityPool(text);
      else if (!from0 && key == "function") s.SetElasticScalabilityFunction(text);
      else if (!from0 && key == "ZULInstallPath") s.SetElasticScalabilityZULInstallPath(text);
      else if (key == "ClassPath") s.SetElasticScalabilityClassPath(text, from0);
      else if (key == "VRBproperties") s.SetElasticScalabilityVRBproperties(text, from0);
      else if (key == "logbackConf") s.SetElasticScalabilityLogbackConf(text, from0);
      else return false;
      return true;
    }
    if (p.type == V::kNumber) {
      if (key == "version") s.SetElasticScalabilityVersion(toInt32(p.number), from0);
      else if (key == "maxNumberOfScaleOutInParallel")
        s.SetElasticScalabilityMaxNumberOfScaleOutInParallel(toInt32(p.number), from0);
      else if (!from0 && key == "functionVersion") s.SetElasticScalabilityFunctionVersion(toInt32(p.number));
      else if (key == "updateInSeconds") s.SetElasticScalabilityUpdateInSeconds(p.number, from0);
      else return false;
      return true;
    }
    // Both nested readers publish their own reason before returning false, and that false makes
    // the walk of the section fail as well.
    if (from0 && p.type == V::kObject && key == "rollingUpgrade") return readRollingUpgrade(s, ctx, *p.object);
    if (from0 && p.type == V::kObjects && key == "groups") return readElasticGroups(s, ctx, *p.objects, read);
    return false;
  };
  StringView refused;
  if (!walkSettings(*v.object, accept, refused)) {
    s.PublishErrorAndInvalidate("Unknown key: " + refused.ToString(), ctx);
    return false;
  }
  // Runs even if the section has no groups key; empty collections are then handed over.
  if (from0) s.SetElasticScalabilityGroups(read.groups, read.groupOfPool);
  return true;
}

// ---- Version-1 pools ----

bool HypervisorSettingsReader::AutoScalingPools(HypervisorSettingsImpl& s, ContextImpl* ctx, const SettingValue& v) {
  // Pools are added element by element, so those of the first element stay in place when the
  // second one is refused.
  for (const JSON::JIStream& element : *v.objects) {
    // Shared by the criterion and the launcher and tested after each, so the launcher is parsed
    // only when the criterion left it empty.
    std::string error;
    const AutoScalingCriterion criterion = AutoScalingCriterion::UnSerialize(element.ReadObject("criterion"), error);
    if (!error.empty()) {
      s.PublishErrorAndInvalidate(error, ctx);
      return false;
    }
    // Presence decides, not the value: an explicit 0 is kept, and only a missing key gives 1000.
    const int maxNodes = element.Exist("maxNumberOfNodesForThisHypervisor")
                             ? element.ReadInteger("maxNumberOfNodesForThisHypervisor")
                             : kDefaultMaxNodesOfOldPool;
    // Version 0 keeps the launcher keys in the element itself.
    const ExecuteAutoScalingOptions launcher = ExecuteAutoScalingOptions::UnSerialize(
        s.GetVersion() == 0 ? element : element.ReadObject("execute"), "launcherExecutable", error);
    if (!error.empty()) {
      s.PublishErrorAndInvalidate(error, ctx);
      return false;
    }
    // poolName may be a list or a single string. An empty list result leads to the single read, so
    // AddAutoScaling receives at least one name.
    std::vector<StringView> names = element.ReadStringViews("poolName");
    if (names.empty()) names.push_back(element.ReadStringView("poolName"));
    // Its own errors invalidate the settings but leave the list accepted.
    s.AddAutoScaling(names, launcher, criterion, 0, maxNodes, 0, element, ctx);
  }
  return true;
}

}  // namespace QZ
