/*
 * Gives the generated records their reading rules: unlisted frame kinds read as Unspecified, and a
 * repeated map key counts with its last value.
 */
#include "mesh/records.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace mesh {

GramKind gram_kind(const Gram& gram) {
  const int number = static_cast<int>(gram.kind());
  return quorvel::v1::GramKind_IsValid(number) ? gram.kind() : quorvel::v1::Unspecified;
}

const std::string* find_entry(const StringMap& map, std::string_view key) {
  // Searching from the back finds the last occurrence first, so the answer is right even on a map
  // not yet collapsed.
  for (int i = map.size() - 1; i >= 0; --i) {
    if (map.Get(i).key() == key) return &map.Get(i).value();
  }
  return nullptr;
}

void put_entry(StringMap& map, std::string key, std::string value) {
  for (StringMapEntry& entry : map) {
    if (entry.key() == key) {
      entry.set_value(std::move(value));
      return;
    }
  }
  StringMapEntry* entry = map.Add();
  entry->set_key(std::move(key));
  entry->set_value(std::move(value));
}

void collapse_entries(StringMap& map) {
  if (map.size() < 2) return;
  std::unordered_map<std::string_view, int> first_at;
  int kept = 0;
  for (int i = 0; i < map.size(); ++i) {
    // The views point into the entries' own keys and stay valid because SwapElements exchanges
    // pointers, not strings. With a=1, b=2, a=3, c=4 the third entry gives its value to slot 0, c
    // moves to slot 2 and one entry is deleted.
    auto [it, fresh] = first_at.try_emplace(map.Get(i).key(), kept);
    if (fresh) {
      if (kept != i) map.SwapElements(kept, i);
      ++kept;
    } else {
      map.Mutable(it->second)->set_value(std::move(*map.Mutable(i)->mutable_value()));
    }
  }
  map.DeleteSubrange(kept, map.size() - kept);
}

}  // namespace mesh
