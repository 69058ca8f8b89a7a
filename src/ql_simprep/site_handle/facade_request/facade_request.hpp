// The facade batch request: a small JSON object that names the batching policy, its parameters
// and, optionally, the records of an earlier plan ("saved"). Read fully, in a fixed order, before
// any tile is planned, so that a malformed request is refused the same way whatever the range.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_simprep::site_handle::facade_request {

using ql_base::json::Value;

// The request's key readers: a value or the refusal text naming the key.
std::expected<double, std::string> number_f64(const Value& request, std::string_view key);
std::expected<double, std::string> optional_f64(const Value& request, std::string_view key, double fallback);
std::expected<std::uint64_t, std::string> optional_u64(const Value& request, std::string_view key,
                                                       std::uint64_t fallback);
std::expected<bool, std::string> optional_boolean(const Value& request, std::string_view key, bool fallback);

// One job of an earlier plan, handed back by the host.
struct SavedRecord {
  std::string key;
  std::vector<std::string> active_ids;  // in the given order
  std::uint64_t tile_index = 0;
  std::uint64_t sensor_count = 0;  // 0 when a legacy record leaves it out

  friend bool operator==(const SavedRecord&, const SavedRecord&) = default;
};

struct LegacyPolicy {
  double grid_size = 0;
  double max_estimated_sensors = 0;
};

struct ExactPolicy {
  ql_geo::surfgrid::SynthesisParams params;
  bool auto_align = false;
  std::uint64_t work_budget = 67108864;
};

using FacadePolicy = std::variant<LegacyPolicy, ExactPolicy>;

struct FacadeRequest {
  FacadePolicy policy;
  std::optional<std::vector<SavedRecord>> saved;  // exact: ordered by their keys
  double max_sensors_per_job = 0;
  bool cap_given = false;
};

// The position of an exact saved key among its tile's keys: (0, 0) for the bare tile id,
// (1, n) for "{tile id}#batch{n}" (ASCII digits, no sign, no leading zero, below 2^64); none
// for any other text.
std::optional<std::pair<unsigned, std::uint64_t>> exact_key_order(std::string_view key, std::string_view tile_id);

// Reads the request against the site's tiles (their count and ids check exact saved keys). The
// first refusal, in the order of the checks, is the answer.
std::expected<FacadeRequest, std::string> read_request(std::string_view text,
                                                       std::span<const ql_geo::tiling::tiles::TileEntry> tiles);

}  // namespace ql_simprep::site_handle::facade_request
