// What a node asks for when it selects a peer of a pool: the hypervisor policy,
// a node identifier, how long it may wait, whether it may queue or start a
// process, and the memory the peer will need.  Each criterion carries a
// process-wide unique id that keys the selection everywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// The fields of one criterion.  Owned by one holder at a time, not locked.
class CriterionImpl {
 public:
  // Policies.
  static constexpr int kNoPreference = 0;
  static constexpr int kOnlyMyHypervisor = 1;
  static constexpr int kNotMyHypervisor = 2;
  static constexpr int kPreferMyHypervisor = 3;
  static constexpr int kIdentifier = 5;
  static constexpr int kMyself = 6;

  // Policy 0 and a new unique id.
  CriterionImpl();
  // The given policy and identifier, a new unique id.
  CriterionImpl(int policy, const std::string& identifier);
  // Every field as given, unique id included.
  CriterionImpl(int uniqueId, int policy, std::string identifier, std::string cmdLine, int timeout, bool noQueuing,
                bool noProcess, unsigned memory, unsigned gpuMemory);

  // Gives this criterion the next counter value.
  void ChangeId() { uniqueId_ = CreateUniqueId(); }
  // Next value of the process-wide counter (atomic, any thread); the first is 1.
  static int CreateUniqueId();

  int UniqueId() const { return uniqueId_; }
  int Policy() const { return policy_; }
  const std::string& Identifier() const { return identifier_; }
  const std::string& CmdLine() const { return cmdLine_; }
  int Timeout() const { return timeout_; }
  bool NoQueuing() const { return noQueuing_; }
  bool NoProcess() const { return noProcess_; }
  unsigned EstimatedMemoryInMB() const { return estimatedMemoryInMB_; }
  unsigned EstimatedGPUMemoryInMB() const { return estimatedGPUMemoryInMB_; }

  void SetPolicy(int policy) { policy_ = policy; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  void SetNoQueuing() { noQueuing_ = true; }
  void SetNoProcess() { noProcess_ = true; }
  void SetCmdLine(std::string cmdLine) { cmdLine_ = std::move(cmdLine); }
  void SetEstimatedMemoryInMB(unsigned mb) { estimatedMemoryInMB_ = mb; }
  void SetEstimatedGPUMemoryInMB(unsigned mb) { estimatedGPUMemoryInMB_ = mb; }

 private:
  std::int32_t uniqueId_;
  std::int32_t policy_ = kNoPreference;
  std::string identifier_;
  std::string cmdLine_;
  std::int32_t timeout_ = -1;  // seconds; -1: no time-out
  bool noQueuing_ = false;
  bool noProcess_ = false;
  std::uint32_t estimatedMemoryInMB_ = 0;
  std::uint32_t estimatedGPUMemoryInMB_ = 0;
};

// Handle owning one CriterionImpl.  Copies are deep (same unique id); a
// moved-from criterion reads as a default one with unique id 0 until a
// builder gives it fields again.
class Criterion {
 public:
  Criterion();  // policy 0, new unique id
  explicit Criterion(std::unique_ptr<CriterionImpl> impl) : impl_(std::move(impl)) {}
  Criterion(const Criterion& other);
  Criterion(Criterion&& other) noexcept = default;
  Criterion& operator=(const Criterion& other);
  Criterion& operator=(Criterion&& other) noexcept = default;
  ~Criterion();

  // Factories: each gives a new criterion with a new unique id.
  static Criterion OnlyMyHypervisor();
  static Criterion NotMyHypervisor();
  static Criterion PreferMyHypervisor();
  static Criterion Identifier(const ZULUnicodeString& identifier);
  static Criterion Identifier(const char* identifier);
  static Criterion Timeout(int seconds);
  static Criterion NoQueuing();
  static Criterion NoProcessCreation();

  // Builders: change this criterion and return it.
  Criterion& WithTimeout(int seconds);  // 0 or negative waits not at all (0)
  Criterion& WithoutQueuing();
  Criterion& WithoutProcessCreation();
  Criterion& WithCmdLine(const ZULUnicodeString& cmdLine);
  Criterion& WithCmdLine(const char* cmdLine);
  Criterion& WithEstimatedMemoryInMB(unsigned mb);
  Criterion& WithEstimatedGPUMemoryInMB(unsigned mb);

  // Never null: a moved-from criterion reads a shared default.
  const CriterionImpl& Impl() const;
  CriterionImpl& MutableImpl();

 private:
  std::unique_ptr<CriterionImpl> impl_;
};

}  // namespace QZ
