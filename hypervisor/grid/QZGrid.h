// The hypervisors a hypervisor knows to belong to its grid, with the
// failures of their repairs and whether they announced their stop: the
// links it should hold, to re-create after a network failure or a restart.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// One known link.  Ordered by identifier (port, then host name), so a grid
// holds at most one element per host and port.
struct GridElement {
  // The identifier orders the grid's set; the other values change in place.
  HypervisorIdentifier identifier;
  mutable double stoppedTime = 0.0;  // framework clock seconds: when it was seen stopping
  mutable double lastRepair = 0.0;   // framework clock seconds: the last repair started
  // Framework clock seconds: when a link with it was last seen working
  // (status kWorking); a stop seen before then is over.  Not in the JSON form.
  mutable double workingTime = 0.0;
  mutable int failures = 0;          // repairs that failed in a row
  mutable bool stopped = false;      // the hypervisor announced its stop
  // A link with it worked once, or a linked hypervisor or the grid's owner
  // named it: only such an element is repaired.  A hypervisor that was only
  // listed to a link command may be a mistyped name that never answers.
  mutable bool linked = true;

  GridElement() = default;
  explicit GridElement(const HypervisorIdentifier& id) : identifier(id) {}
  // The JSON form: the identifier's keys, "stoppedTime" and "stopped".
  static GridElement UnSerialize(const JSON::JIStream& json);
  void Serialize(JSON::JOStream& json) const;
  friend bool operator<(const GridElement& a, const GridElement& b) { return a.identifier < b.identifier; }
};

// Every operation locks the grid's mutex; the hypervisors table calls it
// with its own mutex held (table first, grid second).  Any thread.
class Grid {
 public:
  enum Status { kWorking = 1, kRepairFailed = 2 };
  static constexpr double kStoppedKeptSeconds = 60.0;
  // Elements past this bound are refused: linked hypervisors add theirs.
  static constexpr std::size_t kMaxElements = 1024;

  Grid() = default;
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  void Clear();
  // Inserts an element with all values 0 unless one exists for identifier;
  // linked false makes it one that is not repaired until a link with it
  // works, linked true makes an existing element one that is.  Every
  // operation that inserts leaves out an identifier that is not a valid
  // host name (or address) and port, and any past kMaxElements.
  void Add(const HypervisorIdentifier& identifier, bool linked = true);
  void Add(const std::vector<JSON::JIStream>& list, bool linked = true);
  // Elements in JSON form: inserted when absent, replacing a running
  // element of the same host and port, never replacing a stopped one, nor
  // one seen working at or after the relayed stoppedTime (a hypervisor that
  // has not yet relinked a restarted peer still relays its former stop).
  void AddStopped(const std::vector<JSON::JIStream>& list);
  // kWorking resets the failures and marks the element running again, seen
  // working now: the hypervisor is linked, so a stop it announced earlier
  // (a restart) is over.  Any other status counts one more failure (a new
  // element starts with 1 for kRepairFailed, else 0).
  void SetStatus(const HypervisorIdentifier& identifier, int status);
  // Marks an element stopped now; an identifier not in the grid is left out.
  void SetStopped(const HypervisorIdentifier& identifier);
  bool IsStopped(const HypervisorIdentifier& identifier) const;
  bool Find(const HypervisorIdentifier& identifier) const;
  // The running elements due for a repair (now > lastRepair + 2^failures x
  // back-off base), in grid order; each one's lastRepair becomes now.
  std::vector<HypervisorIdentifier> GetLinksToRepair();
  // Drops stopped elements older than 60 s and those whose failures
  // exceed the maximum repair count; answers the latter (given up).
  std::vector<HypervisorIdentifier> ClearLinks();
  // Appends the JSON form of every stopped element, in grid order.
  void SerializeStopped(std::vector<JSON::JOStream>& list) const;
  void SetExpBackoff(double seconds);
  void SetMaxRepairCount(int count);
  std::size_t Size() const;
  // The failures of identifier's element, -1 when the grid does not hold it.
  int GetFailures(const HypervisorIdentifier& identifier) const;

 private:
  std::set<GridElement>::iterator FindNoLock(const HypervisorIdentifier& identifier) const;
  bool MayInsertNoLock(const HypervisorIdentifier& identifier) const;

  mutable std::mutex mutex_;  // guards everything below
  std::set<GridElement> elements_;
  double backOffBase_ = 1.0;
  int maxRepairCount_ = 16;
};

}  // namespace QZ
