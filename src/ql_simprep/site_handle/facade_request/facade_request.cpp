/*
 * Turns the facade batch request text into a FacadeRequest. "policy_version" 1 selects the legacy
 * policy and 2 the exact policy. Saved records of an earlier plan are read for any version. For
 * version 2 they are checked against the site's tiles and reordered by tile and key position. The
 * small key readers return either the value or a refusal text that names the key. Each step
 * returns the first refusal it meets, so the order of the checks decides which message a malformed
 * request gets. Absent optional keys take the defaults written in read_exact.
 */
#include "ql_simprep/site_handle/facade_request/facade_request.hpp"

#include <algorithm>
#include <limits>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/mesh_clean/mesh_cleaning.hpp"
#include "ql_simprep/surface_batch/surface_batch.hpp"

namespace ql_simprep::site_handle::facade_request {
namespace {

using ql_base::json::Kind;

// Builds every refusal wording here; for example, must_be("mode", "a string") gives "facade batch
// mode must be a string".
std::string must_be(std::string_view key, std::string_view what) {
  return "facade batch " + std::string(key) + " must be " + std::string(what);
}

std::string unsigned_refusal(std::string_view key) { return must_be(key, "an unsigned integer"); }

// A JSON integer that is not negative and fits in 64 bits.
std::expected<std::uint64_t, std::string> required_u64(const Value* v, std::string_view key) {
  // A missing key (null pointer) and any value whose kind is not U64 get the same unsigned-integer
  // refusal.
  if (!v || v->kind() != Kind::U64) return std::unexpected(unsigned_refusal(key));
  return v->as_u64();
}

std::expected<std::string, std::string> required_string(const Value* v, std::string_view key) {
  if (!v || !v->is_string()) return std::unexpected(must_be(key, "a string"));
  return v->as_string();
}

// Checks run in this order: object, active_ids as an array of strings (kept in order, duplicates
// included), tile_index, key, then sensor_count. count_optional is true only for policy 1.
std::expected<SavedRecord, std::string> read_record(const Value& v, bool count_optional) {
  if (!v.is_object()) return std::unexpected(std::string("saved facade batch must be an object"));
  SavedRecord record;
  const Value* ids = v.find("active_ids");
  if (!ids || !ids->is_array()) return std::unexpected(std::string("saved facade batch active_ids must be an array"));
  record.active_ids.reserve(ids->as_array().size());
  for (const Value& id : ids->as_array()) {
    if (!id.is_string()) return std::unexpected(std::string("saved facade batch active_ids must contain strings"));
    record.active_ids.push_back(id.as_string());
  }
  auto tile = required_u64(v.find("tile_index"), "tile_index");
  if (!tile) return std::unexpected(std::move(tile.error()));
  record.tile_index = *tile;
  auto key = required_string(v.find("key"), "key");
  if (!key) return std::unexpected(std::move(key.error()));
  record.key = std::move(*key);
  const Value* count = v.find("sensor_count");
  // The count is skipped only when it may be optional and is absent or null, leaving 0. A policy 2
  // record with a null count is refused.
  if (!(count_optional && (!count || count->is_null()))) {
    auto n = required_u64(count, "sensor_count");
    if (!n) return std::unexpected(std::move(n.error()));
    record.sensor_count = *n;
  }
  return record;
}

// Every key is read and checked before any field of p is set. The first bad key is the answer, and
// no partial policy is returned.
std::expected<ExactPolicy, std::string> read_exact(const Value& request) {
  ExactPolicy p;
  auto mode_text = required_string(request.find("mode"), "mode");
  if (!mode_text) return std::unexpected(std::move(mode_text.error()));
  auto mode = ql_geo::surfgrid::Mode::from_tag(*mode_text);
  if (!mode) return std::unexpected(mode.error().message());
  p.params.mode = *mode;
  auto grid = optional_f64(request, "grid_size", 2.0);
  if (!grid) return std::unexpected(std::move(grid.error()));
  auto offset = optional_f64(request, "offset", 0.1);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto max_sensors = optional_u64(request, "max_sensors", 300000);
  if (!max_sensors) return std::unexpected(std::move(max_sensors.error()));
  // The count is stored as 32 bits below, so anything above 4294967295 is refused here rather than
  // being cut down by the cast.
  if (*max_sensors > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("facade batch max_sensors is too large"));
  auto partial = optional_boolean(request, "partial_cells", true);
  if (!partial) return std::unexpected(std::move(partial.error()));
  auto coverage = optional_f64(request, "min_coverage", 0.05);
  if (!coverage) return std::unexpected(std::move(coverage.error()));
  auto tris = optional_boolean(request, "emit_cell_tris", false);
  if (!tris) return std::unexpected(std::move(tris.error()));
  ql_geo::mesh_clean::MeshCleaning cleaning = ql_geo::mesh_clean::MeshCleaning::Auto;
  // A null mesh_cleaning counts as absent and keeps Auto. Any other non-string value is refused.
  if (const Value* c = request.find("mesh_cleaning"); c && !c->is_null()) {
    if (!c->is_string()) return std::unexpected(must_be("mesh_cleaning", "a string"));
    auto tag = ql_geo::mesh_clean::mesh_cleaning_from_tag(c->as_string());
    if (!tag) return std::unexpected(std::move(tag.error()));
    cleaning = *tag;
  }
  auto align = optional_boolean(request, "auto_align", false);
  if (!align) return std::unexpected(std::move(align.error()));
  auto budget = optional_u64(request, "work_budget", 67108864);
  if (!budget) return std::unexpected(std::move(budget.error()));
  p.params.grid_size = *grid;
  p.params.offset = *offset;
  p.params.max_sensors = static_cast<std::uint32_t>(*max_sensors);
  p.params.partial_cells = *partial;
  p.params.min_coverage = *coverage;
  p.params.emit_cell_tris = *tris;
  p.params.mesh_cleaning = cleaning;
  p.params.surfgrid_version = 7;
  p.auto_align = *align;
  p.work_budget = *budget;
  return p;
}

}  // namespace

// Has no default: an absent key and a non-number value are refused alike. Any numeric kind is
// widened with to_double.
std::expected<double, std::string> number_f64(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  if (!v || !v->is_number()) return std::unexpected(must_be(key, "a number"));
  return v->to_double();
}

// Only an absent key takes the fallback. A key that is present but null is refused, because null
// is not a number.
std::expected<double, std::string> optional_f64(const Value& request, std::string_view key, double fallback) {
  const Value* v = request.find(key);
  if (!v) return fallback;
  if (!v->is_number()) return std::unexpected(must_be(key, "a number"));
  return v->to_double();
}

// Only an absent key takes the fallback. A present value must pass required_u64, so null, negative
// and fractional values are refused.
std::expected<std::uint64_t, std::string> optional_u64(const Value& request, std::string_view key,
                                                       std::uint64_t fallback) {
  const Value* v = request.find(key);
  if (!v) return fallback;
  return required_u64(v, key);
}

std::expected<bool, std::string> optional_boolean(const Value& request, std::string_view key, bool fallback) {
  const Value* v = request.find(key);
  if (!v) return fallback;
  if (!v->is_bool()) return std::unexpected(must_be(key, "a boolean"));
  return v->as_bool();
}

// Pairs compare lexicographically, so the bare id (0, 0) sorts before every batch key, and batch
// numbers compare as numbers. With tile id "t3": "t3" gives (0, 0) and "t3#batch12" gives (1, 12).
// "t3#batch012", "t3#batch", "t3#batch1a" and "t3x" give none.
std::optional<std::pair<unsigned, std::uint64_t>> exact_key_order(std::string_view key, std::string_view tile_id) {
  if (!key.starts_with(tile_id)) return std::nullopt;
  std::string_view rest = key.substr(tile_id.size());
  if (rest.empty()) return std::pair<unsigned, std::uint64_t>{0, 0};
  constexpr std::string_view kBatch = "#batch";
  if (!rest.starts_with(kBatch)) return std::nullopt;
  const std::string_view digits = rest.substr(kBatch.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This rejects before multiplying. For n = 1844674407370955161 and d = 6, the bound (2^64 - 1
    // - 6) / 10 is 1844674407370955160, so the key is refused instead of wrapping past 2^64.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return std::pair<unsigned, std::uint64_t>{1, n};
}

// Checks run in this order: JSON parse, object, policy_version, saved records, per-job cap, then
// the policy's own keys.
std::expected<FacadeRequest, std::string> read_request(std::string_view text,
                                                       std::span<const ql_geo::tiling::tiles::TileEntry> tiles) {
  auto parsed = ql_base::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const Value& request = *parsed;
  if (!request.is_object()) return std::unexpected(std::string("facade batch request must be an object"));
  auto version = required_u64(request.find("policy_version"), "policy_version");
  if (!version) return std::unexpected(std::move(version.error()));

  FacadeRequest out;
  if (const Value* saved = request.find("saved"); saved && !saved->is_null()) {
    if (!saved->is_array()) return std::unexpected(std::string("saved facade batches must be an array"));
    std::vector<SavedRecord> records;
    records.reserve(saved->as_array().size());
    for (const Value& v : saved->as_array()) {
      // The version decides whether sensor_count may be left out. Records are read even before an
      // unknown version is refused.
      auto record = read_record(v, *version == 1);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    // Each record's tile index must lie inside the tile list, and its key must belong to that
    // tile. The records are then ordered by tile index, then by key position. The sort is stable,
    // so equal positions keep input order. For tile "a", keys "a#batch10", "a", "a#batch2" become
    // "a", "a#batch2", "a#batch10".
    if (*version == 2) {
      std::vector<std::pair<std::pair<unsigned, std::uint64_t>, std::size_t>> order;
      order.reserve(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        const SavedRecord& r = records[i];
        if (r.tile_index >= tiles.size()) return std::unexpected("facade tile " + std::to_string(r.tile_index) + " is outside the site");
        auto place = exact_key_order(r.key, tiles[r.tile_index].tile_id);
        if (!place) return std::unexpected("invalid saved exact batch key " + ql_base::debug_quote::quoted(r.key));
        order.push_back({*place, i});
      }
      std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        const auto ta = records[a.second].tile_index, tb = records[b.second].tile_index;
        if (ta != tb) return ta < tb;
        return a.first < b.first;
      });
      std::vector<SavedRecord> sorted;
      sorted.reserve(records.size());
      for (const auto& [place, i] : order) sorted.push_back(std::move(records[i]));
      records = std::move(sorted);
    }
    out.saved = std::move(records);
  }

  // The cap is accepted only for policy 2 and only if surface_batch::exact_batch_policy accepts
  // it. Its refusal message is passed on unchanged. The given double is kept as is.
  if (const Value* cap = request.find("max_sensors_per_job"); cap && !cap->is_null()) {
    if (!cap->is_number()) return std::unexpected(must_be("max_sensors_per_job", "a number"));
    if (*version != 2)
      return std::unexpected(std::string("facade batch max_sensors_per_job applies to exact policy 2 only"));
    const double value = cap->to_double();
    auto rule = surface_batch::exact_batch_policy(value);
    if (!rule) return std::unexpected(rule.error().message());
    out.max_sensors_per_job = value;
    out.cap_given = true;
  } else if (*version != 1 && *version != 2) {
    return std::unexpected("unknown facade batching policy " + std::to_string(*version));
  }

  // Policy 1 needs both numbers, with no defaults, and never reads the exact policy's keys.
  if (*version == 1) {
    auto grid = number_f64(request, "grid_size");
    if (!grid) return std::unexpected(std::move(grid.error()));
    auto budget = number_f64(request, "max_estimated_sensors");
    if (!budget) return std::unexpected(std::move(budget.error()));
    out.policy = LegacyPolicy{*grid, *budget};
    return out;
  }
  auto exact = read_exact(request);
  if (!exact) return std::unexpected(std::move(exact.error()));
  out.policy = std::move(*exact);
  return out;
}

}  // namespace ql_simprep::site_handle::facade_request
