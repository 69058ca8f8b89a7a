#include "ql_geo/area_surface_merge/aggregates.hpp"

namespace ql_geo::area_surface_merge {

namespace json = ql_base::json;

const Aggregates::Group* Aggregates::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &groups_[it->second];
}

Aggregates::Group& Aggregates::get_or_append(std::string_view name) {
  if (const auto it = index_.find(name); it != index_.end()) return groups_[it->second];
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
      if (into.ids.contains(b.key))
        return std::unexpected(
            SurfaceAreaMergeError::duplicate_building_id(b.key, group.key, std::string(entry_id)));
      into.ids.insert(b.key);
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
  if (state->version == *version) return {};
  return std::unexpected(
      SurfaceAreaMergeError::mixed_versions(state->entry_id, state->version, std::string(entry_id), *version));
}

}  // namespace ql_geo::area_surface_merge
