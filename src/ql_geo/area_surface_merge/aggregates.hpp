// The two checks every way of combining surface jobs shares: the building aggregates of the jobs
// merged group by group (a building counted twice in one group is refused), and the surface-grid
// version that the first versioned job pins for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace ql_geo::area_surface_merge {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Which keys a list of members holds: an open-addressing table of (hash, position) pairs, so that
// a look-up touches one slot and compares a key only when the whole hash matches, and growing
// rehashes no text.
class MemberIndex {
 public:
  // False when `key` is among `members`; otherwise records it at position members.size(), where
  // the caller then appends it.
  bool insert_if_absent(std::string_view key, const ql_base::json::Object& members);
  bool contains(std::string_view key, const ql_base::json::Object& members) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t position = 0;  // plus one; zero: empty
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Groups in the order they first appeared, buildings in the order they were added, each with a
// hash index so that a merge never scans earlier buildings.
class Aggregates {
 public:
  struct Group {
    std::string name;
    ql_base::json::Object buildings;
    MemberIndex ids;
  };

  const std::vector<Group>& groups() const noexcept { return groups_; }
  bool empty() const noexcept { return groups_.empty(); }
  // The group of that name, or null.
  const Group* find(std::string_view name) const;
  Group& get_or_append(std::string_view name);
  // {"group": {"building": value, ...}, ...}
  ql_base::json::Value to_value() const;

 private:
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

// Merges one job's groups (consumed) in their order. What merged before a failure stays merged.
std::expected<void, SurfaceAreaMergeError> merge_aggregates(Aggregates& accumulated, ql_base::json::Object&& job,
                                                            std::string_view entry_id);

// The version pinned by the first job that had one, and that job.
struct VersionState {
  std::uint32_t version = 0;
  std::string entry_id;
};

// A job without a version fits any; the first versioned job pins its version; another version
// later is refused and leaves the state alone.
std::expected<void, SurfaceAreaMergeError> check_surfgrid_version(std::optional<VersionState>& state,
                                                                  std::optional<std::uint32_t> version,
                                                                  std::string_view entry_id);

}  // namespace ql_geo::area_surface_merge
