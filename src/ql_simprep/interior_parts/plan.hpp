// The parts plan of a split interior daylight request: the counted rows packed in row order into
// parts of at most a sensor target (whole floors grouped, larger floors cut into sensor ranges,
// or the floors of buildings packed whole), its compact writer, and the strict readers through
// which the part bodies and the merges read a plan, or one part, back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/counts.hpp"
#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts {

struct BuildingFloors {
  std::string building;
  std::vector<ql_base::json::Value> floors;
  std::vector<std::string> keys;
};

struct Part {
  std::string key;
  std::optional<std::vector<ql_base::json::Value>> floors;
  std::vector<std::string> floor_keys;
  std::uint64_t sensors = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  std::optional<std::vector<BuildingFloors>> building_floors;
};

struct PartsPlan {
  std::string tier;
  std::uint64_t target = 0;
  std::uint64_t total_sensors = 0;
  std::vector<Part> parts;
  std::optional<std::string> unsplit_reason;
  std::vector<std::string> notes;
};

// The target a plan is made with when the caller names none.
inline constexpr std::uint64_t PART_SENSOR_TARGET = 300000;

}  // namespace ql_simprep::interior_parts

namespace ql_simprep::interior_parts::buildings_plan {

// The buildings part being filled.
struct Open {
  std::vector<std::string> floor_keys;
  std::vector<BuildingFloors> runs;
  std::uint64_t sensors = 0;

  // Adds one counted row of building `building`; a building's consecutive rows share one run.
  void push(const FloorCount& row, std::string_view building);
};

}  // namespace ql_simprep::interior_parts::buildings_plan

namespace ql_simprep::interior_parts::plan {

// Plans the parsed request under `target` sensors per part.
std::expected<PartsPlan, PartsError> parts_impl(ql_base::json::Value request, std::uint64_t target);

// The plan document: compact JSON, keys in field order.
std::string write(const PartsPlan& plan);

// Strict readers of a whole plan and of one part (objects or positional arrays).
std::expected<PartsPlan, ql_base::json::Error> read_plan(std::string_view text);
std::expected<Part, ql_base::json::Error> read_part(std::string_view text);

}  // namespace ql_simprep::interior_parts::plan
