// The building aggregates of a job-by-job merge held as text: each building's id and the plain
// text of its value, read once from the job's metadata and written once at the end, never built
// into value trees. Each id is hashed once, when its job is read; the hash serves every later
// look-up and the table's growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql_geo/area_surface_merge/aggregates.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace ql_geo::area_surface_merge {

// One building of a job: its id, then its value's plain text, end to end in the job's text.
struct JobBuilding {
  std::size_t at = 0;
  std::size_t id_size = 0;
  std::size_t value_size = 0;
  std::uint64_t hash = 0;  // of the id
};

// One group of a job, at the place where its name first appears, holding its last value.
struct JobGroup {
  std::string name;
  bool object = true;                  // false: the value is not an object (the job is refused)
  std::vector<JobBuilding> buildings;  // in the job's order; an id given twice counts with its last value
};

struct JobAggregates {
  std::string text;
  std::vector<JobGroup> groups;

  // Starts a group (or, for a name given before, empties the group to be read again in place).
  JobGroup& start_group(std::string_view name, bool object);
  // Records in `group` the building whose id starts at `at` in `text`, its value's plain text
  // running from the id's end to the end of `text`.
  void add(JobGroup& group, std::size_t at, std::size_t id_size);

 private:
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_name_;  // used once groups are many
};

// The area's groups in the order they first appeared, buildings in the order they were added.
class BuildingTexts {
 public:
  bool empty() const noexcept { return groups_.empty(); }

  // The first fault that merging `job` would meet, nothing changed: a group that is not an
  // object, or a building already held in its group.
  std::expected<void, SurfaceAreaMergeError> check(const JobAggregates& job, std::string_view entry_id) const;
  // Merges a job that passed check (its text is kept).
  void merge(JobAggregates&& job);

  // {"group":{"building":value,...},...}
  void write(std::string& out) const;

 private:
  struct Building {
    const char* at;  // the id, then the value text
    std::size_t id_size;
    std::size_t value_size;
    std::string_view id() const noexcept { return {at, id_size}; }
  };
  // Open addressing over (low hash half, position + 1) pairs: a probe compares an id only when
  // the stored half matches.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = 0;  // zero: empty
  };
  struct Group {
    std::string name;
    std::vector<Building> buildings;
    std::vector<Slot> slots;
    // The building's position, or npos when absent.
    std::size_t find(std::string_view id, std::uint64_t hash) const;
    // find, and when absent the building is appended.
    std::size_t find_or_append(const Building& b, std::uint64_t hash);
    void grow();
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  const Group* find(std::string_view name) const;

  std::vector<std::unique_ptr<std::string>> texts_;  // each merged job's text, kept whole
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

}  // namespace ql_geo::area_surface_merge
