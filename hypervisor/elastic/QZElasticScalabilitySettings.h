// What one elastic-scalability arrangement of a hypervisor needs: the
// service's program and its versions, how often it hears the grid's load,
// and, for the arrangement that serves pools from zero, the groups of pools
// and the rolling upgrade's pace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace JSON {
class JOStream;
}

namespace QZ {

// A plain value; the settings object holds two of them.
class ElasticScalabilitySettings {
 public:
  static constexpr double kDefaultUpdateInSeconds = 30.0;
  static constexpr std::int32_t kDefaultInParallel = 5;

  // The ordinary arrangement is in use when it names a pool.
  bool Use() const { return !pool_.empty(); }
  // The from-zero arrangement is in use when a pool belongs to one of its groups.
  bool UseFrom0() const { return !groupFromPool_.empty(); }
  // The group of pool, empty when it has none.
  std::string GetGroupFromPool(const std::string& pool) const;
  // The service's arguments after the test-launcher pid: the version and
  // " -startFrom0" for the from-zero arrangement, else the version, pool,
  // function, function version and installation path, blank-separated.
  std::string ToString() const;
  // "groups": [{"group", "pools": [...]}], groups and pools in name order.
  void WriteGroupFromPool(JSON::JOStream& writer) const;

  void SetPool(const std::string& v) { pool_ = v; }
  void SetFunction(const std::string& v) { function_ = v; }
  void SetInstallPath(const std::string& v) { installPath_ = v; }
  void SetClassPath(const std::string& v) { classPath_ = v; }
  void SetProperties(const std::string& v) { properties_ = v; }
  void SetLogbackConf(const std::string& v) { logbackConf_ = v; }
  void SetVersion(std::int32_t v) { version_ = v; }
  void SetFunctionVersion(std::int32_t v) { functionVersion_ = v; }
  // A period below one second is ignored.
  void SetUpdateInSeconds(double v) {
    if (v >= 1.0) updateInSeconds_ = v;
  }
  void SetMaxNumberOfScaleOutInParallel(std::int32_t v) { maxNumberOfScaleOutInParallel_ = v; }
  void SetVmToProcessInParallel(std::int32_t v) { vmToProcessInParallel_ = v; }
  void SetGroups(const std::vector<std::string>& groups, const std::map<std::string, std::string>& groupFromPool) {
    groups_ = groups;
    groupFromPool_ = groupFromPool;
  }

  const std::string& GetPool() const { return pool_; }
  const std::string& GetFunction() const { return function_; }
  const std::string& GetInstallPath() const { return installPath_; }
  const std::string& GetClassPath() const { return classPath_; }
  const std::string& GetProperties() const { return properties_; }
  const std::string& GetLogbackConf() const { return logbackConf_; }
  std::int32_t GetVersion() const { return version_; }
  std::int32_t GetFunctionVersion() const { return functionVersion_; }
  double GetUpdateInSeconds() const { return updateInSeconds_; }
  std::int32_t GetMaxNumberOfScaleOutInParallel() const { return maxNumberOfScaleOutInParallel_; }
  std::int32_t GetVmToProcessInParallel() const { return vmToProcessInParallel_; }
  const std::vector<std::string>& GetGroups() const { return groups_; }
  const std::map<std::string, std::string>& GetGroupFromPool() const { return groupFromPool_; }

 private:
  std::string pool_, function_, installPath_, classPath_, properties_, logbackConf_;
  std::int32_t version_ = 0, functionVersion_ = 0;
  double updateInSeconds_ = kDefaultUpdateInSeconds;
  std::int32_t maxNumberOfScaleOutInParallel_ = kDefaultInParallel;
  std::int32_t vmToProcessInParallel_ = kDefaultInParallel;
  std::vector<std::string> groups_;
  std::map<std::string, std::string> groupFromPool_;  // pool -> group
};

}  // namespace QZ
