/*
 * Maps ids to JSON values using open addressing with linear probing: members_ keeps entries in
 * first-insertion order, and each slot stores a hash together with a 1-based index into members_,
 * where 0 means empty. The table is a power of two with at least 16 slots and never less than
 * twice the member count, so every probe finds an empty slot.
 */
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"

#include <functional>
#include <utility>

namespace ql_geo::tiling::site_assign::id_map {

using ql_base::json::Member;
using ql_base::json::Value;

IdMap::IdMap(ql_base::json::Object members) {
  reserve(members.size());
  // When a key repeats, the later value wins but the key keeps its first position.
  for (auto& m : members) insert_or_assign(std::move(m.key), std::move(m.value));
}

std::uint64_t IdMap::hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

std::size_t IdMap::probe(std::string_view key, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  // Masking works because the capacity is always a power of two.
  for (std::size_t s = static_cast<std::size_t>(hash) & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.at == 0 || (slot.hash == hash && members_[slot.at - 1].key == key)) return s;
  }
}

void IdMap::grow(std::size_t members) {
  std::size_t capacity = 16;
  while (capacity < 2 * members) capacity *= 2;
  // The table only ever grows.
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.at == 0) continue;
    std::size_t s = static_cast<std::size_t>(slot.hash) & mask;
    while (slots_[s].at != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }
}

void IdMap::insert_or_assign(std::string key, Value value) {
  // The table grows before probing, so the slot reference below stays valid.
  grow(members_.size() + 1);
  const std::uint64_t hash = hash_of(key);
  Slot& slot = slots_[probe(key, hash)];
  if (slot.at != 0) {
    members_[slot.at - 1].value = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  slot = Slot{hash, members_.size()};
}

const Value* IdMap::find(std::string_view id) const noexcept {
  // A map that was never filled has no slots to mask with, so lookups stop here.
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[probe(id, hash_of(id))];
  return slot.at == 0 ? nullptr : &members_[slot.at - 1].value;
}

}  // namespace ql_geo::tiling::site_assign::id_map
