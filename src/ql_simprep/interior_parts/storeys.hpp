// Floor slabs grouped into storeys by elevation the way the daylight worker groups them, floor
// selectors (storey indices and floor barrier ids) resolved into the barriers of one floor, and
// one count row per selector. A storey index means nothing until the slabs are clustered, so the
// clustering runs once per call, at the first index selector.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/counts.hpp"
#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/settings.hpp"

namespace ql_simprep::interior_parts::storeys {

// A barrier map in document order with a hash index by id, built once, so that lookups stay
// constant time however many selectors and barriers a request holds.
class BarrierMap {
 public:
  BarrierMap() = default;
  // Every member of `barriers`, or only those that carry a mesh payload.
  static BarrierMap of(const ql_base::json::Object& barriers, bool mesh_carrying_only);

  std::span<const ql_base::json::Member* const> entries() const noexcept { return entries_; }
  const ql_base::json::Value* find(std::string_view id) const;

 private:
  std::vector<const ql_base::json::Member*> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Storeys in ascending elevation, each its barrier ids in ascending top order.
using Storeys = std::vector<std::vector<std::string_view>>;
std::expected<Storeys, PartsError> cluster_storeys(const BarrierMap& barriers);

struct Selector {
  enum class Kind : std::uint8_t { Index, Uuid, None, Invalid };
  Kind kind = Kind::None;
  std::int64_t index = 0;
  std::string id;

  // The decimal index, or the id between single quotes.
  std::string label() const;
};

}  // namespace ql_simprep::interior_parts::storeys

namespace ql_simprep::interior_parts::counts {

// The floors of one selector list resolved, read and laid out, but not yet walked: what a walk
// will cost is known (the raw grid points of every distinct floor) before any is walked.
class FloorWork {
 public:
  FloorWork();
  ~FloorWork();
  FloorWork(FloorWork&&) noexcept;
  FloorWork& operator=(FloorWork&&) noexcept;

  // The raw grid points of the distinct floors, each counted once however often it is selected.
  std::uint64_t raw_points() const noexcept;
  // One row per selector, in selector order; each distinct floor gridded once, on the pool from
  // two selectors on. The floors' meshes are let go as they are walked.
  std::vector<FloorCount> walk();

  struct State;

 private:
  std::unique_ptr<State> state_;
  friend std::expected<FloorWork, PartsError> prepare_floors(const storeys::BarrierMap&,
                                                             std::span<const ql_base::json::Value>,
                                                             const GridSettings&, std::optional<std::string_view>);
};

// Resolves the selectors, reads each distinct floor's meshes and lays out its grid; the first
// error in selector order ("floor" and "geometry" errors prefixed with the selector's floor
// label) ends it.
std::expected<FloorWork, PartsError> prepare_floors(const storeys::BarrierMap& barriers,
                                                    std::span<const ql_base::json::Value> selectors,
                                                    const GridSettings& settings,
                                                    std::optional<std::string_view> building);

// The most raw grid points one request may walk, over all its floors (or surfaces) together.
inline constexpr std::uint64_t kRequestGridPoints = 1'000'000'000;
// The refusal of a request whose floors together need `points` raw grid points, more than
// kRequestGridPoints (context "request").
PartsError too_many_grid_points(std::uint64_t points);

// One row per selector, in selector order, or the first error in selector order; refused as a
// whole when its floors together pass kRequestGridPoints.
std::expected<std::vector<FloorCount>, PartsError> floor_counts(const storeys::BarrierMap& barriers,
                                                                std::span<const ql_base::json::Value> selectors,
                                                                const GridSettings& settings,
                                                                std::optional<std::string_view> building);

}  // namespace ql_simprep::interior_parts::counts
