/*
 * Keeps a locked set of known hypervisors and decides which links are retried, when and for how
 * long. Add, AddStopped and SetStatus insert elements; SetStatus also drives the failure count,
 * which GetLinksToRepair turns into a growing wait and ClearLinks into a final limit. A stop keeps
 * an element out of repair until SetStatus sees it working again or the element is removed. The
 * NoLock helpers expect the mutex to be held already. The public methods take it themselves, and
 * as it is not recursive, none may call another while holding it.
 */
#include "hypervisor/grid/QZGrid.h"

#include <cmath>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"

namespace QZ {

GridElement GridElement::UnSerialize(const JSON::JIStream& json) {
  GridElement element{HypervisorIdentifier(json)};
  element.stoppedTime = json.ReadDouble("stoppedTime");
  element.stopped = json.ReadBoolean("stopped");
  return element;
}

void GridElement::Serialize(JSON::JOStream& json) const {
  identifier.Serialize(json);
  json.Add("stoppedTime", stoppedTime);
  json.Add("stopped", stopped);
}

std::set<GridElement>::iterator Grid::FindNoLock(const HypervisorIdentifier& identifier) const {
  // The lookup key is a throwaway element: only its identifier takes part in the ordering, so its
  // default values do not matter.
  return elements_.find(GridElement(identifier));
}

bool Grid::MayInsertNoLock(const HypervisorIdentifier& identifier) const {
  return identifier.IsValid() && elements_.size() < kMaxElements;
}

void Grid::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  elements_.clear();
}

void Grid::Add(const HypervisorIdentifier& identifier, bool linked) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = FindNoLock(identifier);
  if (it != elements_.end()) {
    if (linked) it->linked = true;
    return;
  }
  if (!MayInsertNoLock(identifier)) return;
  GridElement element(identifier);
  element.linked = linked;
  elements_.insert(element);
}

void Grid::Add(const std::vector<JSON::JIStream>& list, bool linked) {
  // The lock is taken per entry inside the other Add; holding it here too would deadlock. Other
  // threads can therefore see the list partly added.
  for (const JSON::JIStream& json : list) Add(HypervisorIdentifier(json), linked);
}

void Grid::AddStopped(const std::vector<JSON::JIStream>& list) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const JSON::JIStream& json : list) {
    GridElement element = GridElement::UnSerialize(json);
    // A stop is relayed after it happened: a time still to come (or none)
    // would keep the mark past its due and win over every later link.
    const double now = getCurrentTime();
    // Written as a negation so that NaN, for which both < and <= are false, becomes now as well.
    if (!(element.stoppedTime <= now)) element.stoppedTime = now;
    const auto it = FindNoLock(element.identifier);
    if (it != elements_.end()) {
      // With workingTime 120, a stop relayed for 100 is ignored, while one for 130 goes on to
      // replace the element.
      if (it->stopped || element.stoppedTime <= it->workingTime) continue;
      // Copied before the erase destroys the old element; its failures and lastRepair are not
      // carried over.
      element.workingTime = it->workingTime;
      elements_.erase(it);
    } else if (!MayInsertNoLock(element.identifier)) {
      // Not a return: when the grid is full, later entries may still match elements it holds.
      continue;
    }
    elements_.insert(element);
  }
}

void Grid::SetStatus(const HypervisorIdentifier& identifier, int status) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = FindNoLock(identifier);
  if (it == elements_.end()) {
    if (!MayInsertNoLock(identifier)) return;
    GridElement element(identifier);
    element.failures = status == kRepairFailed ? 1 : 0;
    if (status == kWorking) element.workingTime = getCurrentTime();
    elements_.insert(element);
  } else if (status == kWorking) {
    it->failures = 0;
    it->linked = true;
    it->stopped = false;
    it->stoppedTime = 0.0;
    it->workingTime = getCurrentTime();
  } else {
    ++it->failures;
  }
}

void Grid::SetStopped(const HypervisorIdentifier& identifier) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = FindNoLock(identifier);
  if (it == elements_.end()) return;
  // Stopping an element again moves its time forward, so ClearLinks keeps it longer.
  it->stoppedTime = getCurrentTime();
  it->stopped = true;
}

bool Grid::IsStopped(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = FindNoLock(identifier);
  return it != elements_.end() && it->stopped;
}

bool Grid::Find(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  return FindNoLock(identifier) != elements_.end();
}

std::vector<HypervisorIdentifier> Grid::GetLinksToRepair() {
  std::lock_guard<std::mutex> g(mutex_);
  const double now = getCurrentTime();
  std::vector<HypervisorIdentifier> due;
  for (const GridElement& element : elements_) {
    if (element.stopped || !element.linked) continue;
    // failures stays below the maximum repair count (ClearLinks); the
    // exponent is bounded all the same.
    const int exponent = element.failures < 0 ? 0 : (element.failures > 62 ? 62 : element.failures);
    // With base 1.0, lastRepair 100 and 3 failures the wait is 8 seconds: not due at 108, due just
    // after.
    if (now <= element.lastRepair + std::ldexp(backOffBase_, exponent)) continue;
    due.push_back(element.identifier);
    element.lastRepair = now;
  }
  return due;
}

std::vector<HypervisorIdentifier> Grid::ClearLinks() {
  std::lock_guard<std::mutex> g(mutex_);
  const double now = getCurrentTime();
  std::vector<HypervisorIdentifier> givenUp;
  for (auto it = elements_.begin(); it != elements_.end();) {
    // With the default limit of 16, an element survives 16 failures and is dropped at 17.
    const bool failed = it->failures > maxRepairCount_;
    if ((it->stopped && now - it->stoppedTime > kStoppedKeptSeconds) || failed) {
      // An element both stopped and failed is dropped without being reported as given up.
      if (failed && !it->stopped) givenUp.push_back(it->identifier);
      it = elements_.erase(it);
    } else {
      ++it;
    }
  }
  return givenUp;
}

void Grid::SerializeStopped(std::vector<JSON::JOStream>& list) const {
  std::lock_guard<std::mutex> g(mutex_);
  for (const GridElement& element : elements_) {
    if (!element.stopped) continue;
    JSON::JOStream json;
    element.Serialize(json);
    list.push_back(json);
  }
}

void Grid::SetExpBackoff(double seconds) {
  std::lock_guard<std::mutex> g(mutex_);
  backOffBase_ = seconds;
}

void Grid::SetMaxRepairCount(int count) {
  std::lock_guard<std::mutex> g(mutex_);
  maxRepairCount_ = count;
}

std::size_t Grid::Size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return elements_.size();
}

int Grid::GetFailures(const HypervisorIdentifier& identifier) const {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = FindNoLock(identifier);
  return it == elements_.end() ? -1 : it->failures;
}

}  // namespace QZ
