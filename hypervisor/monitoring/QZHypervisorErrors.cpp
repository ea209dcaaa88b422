/*
 * Keeps a bounded queue of timestamped errors under a running number. Readers hold their own
 * position and pass it to Serialize, which moves it forward, so several readers can share one
 * list.
 */
#include "hypervisor/monitoring/QZHypervisorErrors.h"

#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"

namespace QZ {

void HypervisorErrors::Add(const std::string& message) {
  ++count_;
  std::uint32_t sec = 0, usec = 0;
  getCurrentTime(sec, usec);
  entries_.push_back(Entry{message, sec, usec, count_});
  // The 1001st error pushes out number 1, but the numbering goes on.
  if (entries_.size() > kCapacity) entries_.pop_front();
}

void HypervisorErrors::Serialize(JSON::JOStream& stream, std::uint64_t& lastSeen) const {
  std::vector<JSON::JOStream> errors;
  for (const Entry& e : entries_) {
    if (e.sequence <= lastSeen) continue;
    JSON::JOStream record;
    record.Add("message", StringView(e.message));
    record.Add("sec", e.sec);
    record.Add("usec", e.usec);
    errors.push_back(std::move(record));
  }
  stream.Add("errors", errors);
  // This counts additions, not records sent: a reader at 0 after 1200 errors gets 1000 records and
  // the number 1200. The cast turns a wrapped difference negative, so 2 - 5 gives -3.
  stream.Add("newErrors", static_cast<std::int32_t>(count_ - lastSeen));
  lastSeen = count_;
}

void HypervisorErrors::Clear() {
  entries_.clear();
  count_ = 0;
}

}  // namespace QZ
