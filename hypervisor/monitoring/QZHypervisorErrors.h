// The most recent error messages of a hypervisor (at most 1000), numbered so
// that each reader fetches only what it has not seen yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace JSON {
class JOStream;
}

namespace QZ {

// No lock: the interpreter's list lives on the compute thread "Hypervisor";
// other threads reach it through a "publishError" message.
class HypervisorErrors {
 public:
  static constexpr std::size_t kCapacity = 1000;

  void Add(const std::string& message);
  // "errors": the records newer than lastSeen, oldest first; "newErrors":
  // how many were added since (negative after a Clear the reader missed).
  // lastSeen then becomes the newest sequence number.
  void Serialize(JSON::JOStream& stream, std::uint64_t& lastSeen) const;
  bool IsEmpty() const { return entries_.empty(); }
  void Clear();
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string message;
    std::uint32_t sec;
    std::uint32_t usec;
    std::uint64_t sequence;
  };
  std::deque<Entry> entries_;
  std::uint64_t count_ = 0;
};

}  // namespace QZ
