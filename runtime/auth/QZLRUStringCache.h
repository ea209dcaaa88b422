// Bounded cache of texts keyed by a pair of texts (the authentication node
// keeps the service URLs it found in the registry, keyed by tenant and
// service), with least-recently-used eviction and a time to live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace QZ {

class LRUStringCache {
public:
    using Key = std::pair<std::string, std::string>;
    // Microseconds of the system wall clock.
    using Clock = std::function<std::int64_t()>;

    LRUStringCache(std::size_t capacity, int ttlMinutes);

    // True with `value` set when the key is present and fresh; the entry then
    // becomes the most recently used.  A stale entry is removed and gives false.
    bool Get(const Key& key, std::string& value);
    // Inserts the key as the most recently used entry, or, when it is already
    // present, gives it the new value and a new insertion time and makes it the
    // most recently used.  When a new key finds the cache full, the least
    // recently used entry goes first.
    void Add(const Key& key, const std::string& value);

    std::size_t Size() const { return map_.size(); }
    std::size_t Capacity() const { return capacity_; }
    // Tests replace the wall clock.
    void SetClock(Clock clock) { clock_ = std::move(clock); }

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Entry {
        std::int64_t insertedUs;
        std::string value;
        std::list<Key>::iterator position;  // in recency_
    };

    bool fresh(const Entry& entry) const;

    // Used by one thread (the authentication node's compute thread); no lock.
    std::size_t capacity_;
    int ttlMinutes_;
    std::list<Key> recency_;  // most recently used first
    std::unordered_map<Key, Entry, KeyHash> map_;
    Clock clock_;
};

}  // namespace QZ
