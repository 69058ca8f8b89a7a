// The polygon verdict: which rule an area polygon breaks, or its ring in counter-clockwise order.
// Refusals carry a kind and the indices that locate the fault, never message text; the host
// writes its messages from its own values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/geom/geom.hpp"

namespace ql_geo::tiling::validate {

struct PolygonError {
  enum class Kind : std::uint8_t {
    NotObject,
    MissingType,
    MissingCoordinates,
    WrongType,
    CoordinatesNotList,
    MultipleRings,
    RingNotList,
    TooFewPositions,
    PositionNotPair,  // index
    NotClosed,
    LonOutOfRange,  // index
    LatOutOfRange,  // index
    SelfIntersection,  // i, j
    ZeroArea,
  };
  Kind kind;
  std::uint64_t index = 0;  // PositionNotPair, LonOutOfRange, LatOutOfRange
  std::uint64_t i = 0;      // SelfIntersection
  std::uint64_t j = 0;

  friend bool operator==(const PolygonError&, const PolygonError&) = default;
};

// The snake-case verdict kind ("not_object", "self_intersection", ...).
std::string_view kind_text(PolygonError::Kind kind) noexcept;

// An accepted ring: every position as read (numbers as f64, a non-number as NaN, altitudes
// kept), counter-clockwise, closing position included. The numbers of all positions are held
// in one list, position k owning values[starts[k] .. starts[k + 1]).
struct AcceptedRing {
  std::vector<double> values;
  std::vector<std::size_t> starts;  // one more than the positions
  bool reversed = false;            // the input ring was clockwise and is listed reversed

  std::size_t size() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
  std::span<const double> position(std::size_t k) const noexcept {
    return std::span<const double>(values).subspan(starts[k], starts[k + 1] - starts[k]);
  }
  double lon(std::size_t k) const noexcept { return values[starts[k]]; }
  double lat(std::size_t k) const noexcept { return values[starts[k] + 1]; }
};

using PolygonVerdict = std::expected<AcceptedRing, PolygonError>;

PolygonVerdict validate_polygon_verdict(const ql_base::json::Value& value);

// The same verdict read straight from JSON text, without a value tree; text that is not JSON
// gives the reader's error (the same text and position as parsing it).
std::expected<PolygonVerdict, ql_base::json::Error> validate_polygon_text(std::string_view text);

// The first pair of non-neighbouring edges (i, j), in ascending (i, j) order, that meet; edge k
// joins vertex k to vertex k + 1 (the last back to vertex 0).
std::optional<std::pair<std::size_t, std::size_t>> first_self_intersection(const std::vector<geom::Point>& vertices);

// The verdict object: "kind" first, then "index", or "i" and "j", where the kind has them.
ql_base::json::Value polygon_error_kind(const PolygonError& error);

// The compact refusal text: the verdict object followed by "ok": false.
void push_refusal(std::string& out, const PolygonError& error);

}  // namespace ql_geo::tiling::validate
