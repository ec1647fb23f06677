// A map divided into independently locked shards, so that many callers registering
// entries and one reader removing them rarely meet on one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mesh_client {

template <class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  // Replaces (and drops) any entry under `key`.
  void insert(std::uint64_t key, V value) {
    std::optional<V> old;
    {
      auto& shard = shard_of(key);
      std::lock_guard lock(shard.entries_lock);
      auto [it, inserted] = shard.entries.try_emplace(key, std::move(value));
      if (!inserted) {
        old.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }

  // Removes the entry and answers it, atomically with the look-up.
  std::optional<V> take(std::uint64_t key) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.entries_lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    shard.entries.erase(it);
    return out;
  }

  // Removes and answers the entry when `pred(value)` holds, atomically with the look-up.
  template <class Pred>
  std::optional<V> take_if(std::uint64_t key, Pred&& pred) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.entries_lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    shard.entries.erase(it);
    return out;
  }

  // Removes and answers every entry whose value satisfies `pred`, one shard at a time.
  template <class Pred>
  std::vector<V> take_all_if(Pred&& pred) {
    std::vector<V> out;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.entries_lock);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        if (pred(std::as_const(it->second))) {
          out.push_back(std::move(it->second));
          it = shard.entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    return out;
  }

  bool erase(std::uint64_t key) { return take(key).has_value(); }

  // Calls fn(value) under the shard's lock; false when there is no entry.
  template <class Fn>
  bool visit(std::uint64_t key, Fn&& fn) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.entries_lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    fn(it->second);
    return true;
  }

  bool contains(std::uint64_t key) {
    return visit(key, [](const V&) {});
  }

 private:
  struct Shard {
    std::mutex entries_lock;
    std::unordered_map<std::uint64_t, V> entries;
  };

  Shard& shard_of(std::uint64_t key) { return shards_[(key * 0x9E3779B97F4A7C15ull >> 32) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace mesh_client
