// A least-recently-used map with a fixed capacity, for the process-wide verification caches
// (fetched intermediates, good OCSP results).
//
// Thread-safety: none of its own. Every user holds the cache's own mutex around each call.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace wbtls {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LRUCache {
 public:
  explicit LRUCache(uint32_t capacity) : capacity_(capacity) {}

  // A copy of the value, and the key becomes the most recent; nothing for an absent key.
  std::optional<Value> Get(const Key& key) {
    auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    keys_.splice(keys_.begin(), keys_, found->second.first);
    return found->second.second;
  }

  // Stores the value as the most recent; a new key beyond the capacity evicts the least recent.
  void Put(const Key& key, Value value) {
    auto found = map_.find(key);
    if (found != map_.end()) {
      found->second.second = std::move(value);
      keys_.splice(keys_.begin(), keys_, found->second.first);
      return;
    }
    keys_.push_front(key);
    map_.emplace(key, std::make_pair(keys_.begin(), std::move(value)));
    if (map_.size() > capacity_) {
      map_.erase(keys_.back());
      keys_.pop_back();
    }
  }

  void Erase(const Key& key) {
    auto found = map_.find(key);
    if (found == map_.end()) return;
    keys_.erase(found->second.first);
    map_.erase(found);
  }

  size_t Size() const { return map_.size(); }

 private:
  uint32_t capacity_;
  std::list<Key> keys_;  // most recent first
  std::unordered_map<Key, std::pair<typename std::list<Key>::iterator, Value>, Hash> map_;
};

}  // namespace wbtls
