/*
 * Keeps a hash map for lookup and a recency list in step, each map entry holding the iterator of
 * its key's list node, while expiry is tested only in Get, so a stale entry counts towards the
 * capacity until it is read, refreshed or evicted.
 */
#include "runtime/auth/QZLRUStringCache.h"

#include <chrono>

namespace QZ {

namespace {

std::int64_t wallClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LRUStringCache::LRUStringCache(std::size_t capacity, int ttlMinutes)
    : capacity_(capacity), ttlMinutes_(ttlMinutes), clock_(wallClockMicroseconds) {}

std::size_t LRUStringCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t a = std::hash<std::string>()(key.first);
    const std::size_t b = std::hash<std::string>()(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool LRUStringCache::fresh(const Entry& entry) const {
    // The division drops the part minute: with a limit of 5, an age of 4 min 59 s gives 4 and is
    // fresh, 5 min gives 5 and is stale.
    const std::int64_t elapsedMinutes = (clock_() - entry.insertedUs) / 60000000;
    return elapsedMinutes < ttlMinutes_;
}

bool LRUStringCache::Get(const Key& key, std::string& value) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if (!fresh(it->second)) {
        recency_.erase(it->second.position);
        map_.erase(it);
        return false;
    }
    recency_.splice(recency_.begin(), recency_, it->second.position);
    value = it->second.value;
    return true;
}

void LRUStringCache::Add(const Key& key, const std::string& value) {
    // With no room at all, the eviction below would read the back of an empty list.
    if (capacity_ == 0) return;
    auto it = map_.find(key);
    if (it != map_.end()) {
        it->second.value = value;
        it->second.insertedUs = clock_();
        recency_.splice(recency_.begin(), recency_, it->second.position);
        return;
    }
    if (map_.size() >= capacity_) {
        // The key is read from the list node, so the map entry goes before the node.
        map_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(key);
    map_.emplace(key, Entry{clock_(), value, recency_.begin()});
}

}  // namespace QZ
