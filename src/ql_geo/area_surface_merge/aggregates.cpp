/*
 * Merges the building aggregates of successive jobs into one ordered Aggregates and pins one
 * surface-grid version across them. merge_aggregates walks a job's groups, finds or appends the
 * matching group through get_or_append, and appends each building only after that group's
 * MemberIndex has recorded its id. The index stores positions into the group's buildings list, so
 * the two must always change together. check_surfgrid_version keeps its state in an optional that
 * the caller holds and that the first versioned job fills.
 */
#include "ql_geo/area_surface_merge/aggregates.hpp"

#include <functional>

namespace ql_geo::area_surface_merge {

namespace json = ql_base::json;

bool MemberIndex::insert_if_absent(std::string_view key, const json::Object& members) {
  // Keeps the table at most half full, so every probe loop meets an empty slot and ends. An empty
  // table grows to 16 slots on the first insert; with 8 keys held, the ninth gives 2 * 9 = 18 > 16
  // and doubles to 32.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  // The slot count is 16 or a doubling of it, so it is a power of two and the mask wraps the probe
  // like a modulo.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.position == 0) {
      // The slot is filled before the member exists, so the caller must append to `members` right
      // after a true return, or a later probe would read past its end.
      s = Slot{hash, members.size() + 1};
      ++count_;
      return true;
    }
    if (s.hash == hash && members[s.position - 1].key == key) return false;
  }
}

bool MemberIndex::contains(std::string_view key, const json::Object& members) const {
  // A never-grown index has no slots, and size() - 1 would wrap to all ones.
  if (slots_.empty()) return false;
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.position == 0) return false;
    if (s.hash == hash && members[s.position - 1].key == key) return true;
  }
}

void MemberIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.position == 0) continue;
    // Entries are placed again from their stored hash alone, so no member key is read; keys are
    // already distinct, so each one only needs an empty slot.
    std::size_t i = s.hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

const Aggregates::Group* Aggregates::find(std::string_view name) const {
  const auto it = index_.find(name);
  // The pointer holds only until get_or_append next appends and groups_ may reallocate.
  return it == index_.end() ? nullptr : &groups_[it->second];
}

Aggregates::Group& Aggregates::get_or_append(std::string_view name) {
  if (const auto it = index_.find(name); it != index_.end()) return groups_[it->second];
  // The position is recorded before push_back, when groups_.size() equals the new group's future
  // position.
  index_.emplace(std::string(name), groups_.size());
  groups_.push_back(Group{std::string(name), {}, {}});
  return groups_.back();
}

json::Value Aggregates::to_value() const {
  json::Object out;
  out.reserve(groups_.size());
  for (const auto& g : groups_) out.push_back(json::Member{g.name, json::Value(g.buildings)});
  return json::Value(std::move(out));
}

std::expected<void, SurfaceAreaMergeError> merge_aggregates(Aggregates& accumulated, json::Object&& job,
                                                            std::string_view entry_id) {
  for (auto& group : job) {
    if (!group.value.is_object()) return std::unexpected(SurfaceAreaMergeError::shape_mismatch(std::string(entry_id)));
    auto& into = accumulated.get_or_append(group.key);
    auto& buildings = group.value.as_object();
    for (auto& b : buildings) {
      // insert_if_absent records the id at the position that the push_back below fills, so the two
      // steps must stay together and in this order. An id seen in an earlier job, or repeated
      // within this one, stops the job and leaves its group already in `accumulated`.
      if (!into.ids.insert_if_absent(b.key, into.buildings))
        return std::unexpected(
            SurfaceAreaMergeError::duplicate_building_id(b.key, group.key, std::string(entry_id)));
      into.buildings.push_back(std::move(b));
    }
  }
  return {};
}

std::expected<void, SurfaceAreaMergeError> check_surfgrid_version(std::optional<VersionState>& state,
                                                                  std::optional<std::uint32_t> version,
                                                                  std::string_view entry_id) {
  if (!version) return {};
  if (!state) {
    state = VersionState{*version, std::string(entry_id)};
    return {};
  }
  // An equal version leaves the state untouched, so later errors still name the entry that pinned
  // it.
  if (state->version == *version) return {};
  return std::unexpected(
      SurfaceAreaMergeError::mixed_versions(state->entry_id, state->version, std::string(entry_id), *version));
}

}  // namespace ql_geo::area_surface_merge
