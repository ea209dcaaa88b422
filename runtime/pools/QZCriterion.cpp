/*
 * Implements selection criteria as value objects that each own a separate implementation object.
 * The static factories start from a fresh criterion with its own id, and the With calls change it
 * in place and return it for chaining. A moved-from criterion has no implementation: reads then
 * fall back to a shared constant, and the first write gives it an object of its own.
 */
#include "runtime/pools/QZCriterion.h"

#include <atomic>

namespace QZ {

namespace {

std::atomic<std::int32_t> uniqueIdCounter{0};

// Converts in two passes: the call without a buffer yields the byte count, the second fills the
// string. Empty text skips the second pass, and the final resize keeps the length the last call
// reported.
std::string utf8Of(const ZULUnicodeString& text) {
  std::size_t n = 0;
  text.ConvertToUTF8(nullptr, &n);
  std::string out(n, '\0');
  if (n != 0) text.ConvertToUTF8(out.data(), &n);
  out.resize(n);
  return out;
}

// What a moved-from criterion reads.
const CriterionImpl& emptyImpl() {
  // The fixed id 0 avoids drawing from the counter, whose first id is 1.
  static const CriterionImpl impl(0, CriterionImpl::kNoPreference, std::string(), std::string(), -1, false, false,
                                  0, 0);
  return impl;
}

Criterion withPolicy(int policy, std::string identifier = std::string()) {
  return Criterion(std::make_unique<CriterionImpl>(policy, identifier));
}

}  // namespace

CriterionImpl::CriterionImpl() : uniqueId_(CreateUniqueId()) {}

CriterionImpl::CriterionImpl(int policy, const std::string& identifier)
    : uniqueId_(CreateUniqueId()), policy_(policy), identifier_(identifier) {}

// Takes the values unchecked, so a time-out of -1 stays -1 here, unlike in WithTimeout.
CriterionImpl::CriterionImpl(int uniqueId, int policy, std::string identifier, std::string cmdLine, int timeout,
                             bool noQueuing, bool noProcess, unsigned memory, unsigned gpuMemory)
    : uniqueId_(uniqueId),
      policy_(policy),
      identifier_(std::move(identifier)),
      cmdLine_(std::move(cmdLine)),
      timeout_(timeout),
      noQueuing_(noQueuing),
      noProcess_(noProcess),
      estimatedMemoryInMB_(memory),
      estimatedGPUMemoryInMB_(gpuMemory) {}

// Relaxed order is enough, since the ids only have to differ and publish no other data.
int CriterionImpl::CreateUniqueId() {
  // Wraps from INT32_MAX to INT32_MIN like the 32-bit counter it models.
  return uniqueIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Criterion::Criterion() : impl_(std::make_unique<CriterionImpl>()) {}

// A deep copy, so a later With call on one criterion leaves the other unchanged; copying a
// moved-from criterion gives another empty one.
Criterion::Criterion(const Criterion& other)
    : impl_(other.impl_ ? std::make_unique<CriterionImpl>(*other.impl_) : nullptr) {}

Criterion& Criterion::operator=(const Criterion& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<CriterionImpl>(*other.impl_) : nullptr;
  return *this;
}

Criterion::~Criterion() = default;

const CriterionImpl& Criterion::Impl() const { return impl_ ? *impl_ : emptyImpl(); }

// Copies the shared constant, which must itself stay unchanged; the new object therefore starts
// with id 0 too.
CriterionImpl& Criterion::MutableImpl() {
  if (!impl_) impl_ = std::make_unique<CriterionImpl>(emptyImpl());
  return *impl_;
}

Criterion Criterion::OnlyMyHypervisor() { return withPolicy(CriterionImpl::kOnlyMyHypervisor); }
Criterion Criterion::NotMyHypervisor() { return withPolicy(CriterionImpl::kNotMyHypervisor); }
Criterion Criterion::PreferMyHypervisor() { return withPolicy(CriterionImpl::kPreferMyHypervisor); }
Criterion Criterion::Identifier(const ZULUnicodeString& identifier) {
  return withPolicy(CriterionImpl::kIdentifier, utf8Of(identifier));
}
// A null pointer becomes an empty identifier, which Constraint::IsEmptyIdentifier reports.
Criterion Criterion::Identifier(const char* identifier) {
  return withPolicy(CriterionImpl::kIdentifier, identifier ? std::string(identifier) : std::string());
}
// WithTimeout returns an lvalue reference, so without the move the temporary would be copied.
Criterion Criterion::Timeout(int seconds) { return std::move(Criterion().WithTimeout(seconds)); }
Criterion Criterion::NoQueuing() { return std::move(Criterion().WithoutQueuing()); }
Criterion Criterion::NoProcessCreation() { return std::move(Criterion().WithoutProcessCreation()); }

Criterion& Criterion::WithTimeout(int seconds) {
  // Negative values are raised to 0: -5 stores 0 and 30 stores 30, so -1 cannot be set this way.
  MutableImpl().SetTimeout(seconds > 0 ? seconds : 0);
  return *this;
}
Criterion& Criterion::WithoutQueuing() {
  MutableImpl().SetNoQueuing();
  return *this;
}
Criterion& Criterion::WithoutProcessCreation() {
  MutableImpl().SetNoProcess();
  return *this;
}
Criterion& Criterion::WithCmdLine(const ZULUnicodeString& cmdLine) {
  MutableImpl().SetCmdLine(utf8Of(cmdLine));
  return *this;
}
// Null or empty text clears an earlier command line, and Constraint::Serialize then leaves the key
// out.
Criterion& Criterion::WithCmdLine(const char* cmdLine) {
  MutableImpl().SetCmdLine(cmdLine ? std::string(cmdLine) : std::string());
  return *this;
}
// An estimate of 0 is the same as none in the JSON form, where the key is left out.
Criterion& Criterion::WithEstimatedMemoryInMB(unsigned mb) {
  MutableImpl().SetEstimatedMemoryInMB(mb);
  return *this;
}
Criterion& Criterion::WithEstimatedGPUMemoryInMB(unsigned mb) {
  MutableImpl().SetEstimatedGPUMemoryInMB(mb);
  return *this;
}

}  // namespace QZ
