// The binary route of the interior merge: part results decoded as daylight-points views and
// joined into the one frame of the single request. Whole floors are copied out of their part
// frames; the range chunks of a divided floor are checked against each other and the plan,
// finished with the floor-wide internal reflection and written as one floor with its room
// statistics recomputed over all its sensors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"

namespace ql_simprep::interior_parts::merge_binary {

namespace daylight = ql_geo::binary_result::daylight;
using Legend = std::array<daylight::table::LegendNumber, 2>;

// The keys of groups 0 .. count - 1 of `view`, in group order.
std::vector<std::string> keys(const daylight::view::DaylightView& view, std::uint64_t count);

// "[\"k1\", \"k2\"]": the texts in debug quoting.
std::string quoted_list(std::span<const std::string> texts);

// The joined floors frame of a plan of any tier but buildings: parts and views paired by index
// (the first min of both counts), written with `legend`.
std::expected<std::vector<std::uint8_t>, PartsError> merge_floors(const PartsPlan& plan,
                                                                  std::span<const daylight::view::DaylightView> views,
                                                                  const Legend& legend,
                                                                  daylight::encode::FrameMemory* memory = nullptr);

// The group indices of each of the view's buildings (in building order), checked against one
// buildings part's `building_floors`.
std::expected<std::vector<std::vector<std::uint64_t>>, PartsError> building_groups(
    const daylight::view::DaylightView& view, std::span<const BuildingFloors> building_floors, std::string_view part_key);

// The joined buildings frame of a buildings-tier plan: every building's groups together, in the
// first part's building order, parts in plan order within a building.
std::expected<std::vector<std::uint8_t>, PartsError> merge_buildings(std::span<const Part> plan_parts,
                                                                     std::span<const daylight::view::DaylightView> views,
                                                                     const Legend& legend,
                                                                     daylight::encode::FrameMemory* memory = nullptr);

// The result of a join: a new frame, or (one part, nothing to change) the part's own bytes. A
// new frame written into the caller's memory leaves `frame` empty and `placed` set.
struct Joined {
  std::vector<std::uint8_t> frame;
  bool placed = false;
  std::string_view unchanged;  // refers into the caller's part bytes when set
  bool is_unchanged = false;

  std::string_view bytes() const noexcept {
    return is_unchanged ? unchanged : std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size());
  }
};

// The daylight-points frame of the single request from the part results in plan order, each a
// frame (it starts with the frame magic) or the worker's JSON.
// With `memory`, a new frame is written where it places it (see `Joined`); the unchanged part and a
// converted JSON part are returned as before.
std::expected<Joined, PartsError> join(const PartsPlan& plan, std::span<const std::string_view> parts,
                                       daylight::encode::FrameMemory* memory = nullptr);

}  // namespace ql_simprep::interior_parts::merge_binary
