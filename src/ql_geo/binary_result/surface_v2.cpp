/*
 * Reads and checks the schema-2 surface table from a frame's metadata text and sections, and
 * exposes it as a view over the section bytes. `read` parses the metadata first, then uses
 * `strings` and `unique` for the id and warning columns and `exact_section` for the fixed-width
 * columns, and returns at the first failure. The view is filled only after its checks pass. Its
 * accessors decode values from the borrowed payloads on every call, so the frame's bytes must
 * outlive the view. `root_attributes` turns the view back into a JSON attributes object, adding
 * aggregates and warnings.
 */
#include "ql_geo/binary_result/surface_v2.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <unordered_set>

#include "ql_base/json/utf8.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/binary_result/surface_table.hpp"

namespace ql_geo::binary_result::surface_v2 {

namespace json = ql_base::json;
using binary_frame::Dtype;
using ql_base::le::load;

namespace {

// Every table-level failure is a metadata error whose text starts with "surface table: ".
BinaryResultError table_error(std::string_view text) {
  return BinaryResultError::metadata("surface table: " + std::string(text));
}

// Linear scan in frame order; when a role occurs twice only the first section is seen, and nullptr
// means the role is absent.
const FrameSection* find_role(std::span<const FrameSection> sections, std::uint16_t role) noexcept {
  for (const auto& s : sections)
    if (s.role == role) return &s;
  return nullptr;
}

// Reads element i of a run of 8-byte values with no bounds check; callers stay within lengths that
// `exact_section` has already matched.
double f64_at(std::string_view bytes, std::size_t i) noexcept {
  return std::bit_cast<double>(load<std::uint64_t>(bytes.data() + 8 * i));
}

// The section of `role` with dtype and element count as given, its bytes matching.
std::expected<const FrameSection*, BinaryResultError> exact_section(std::span<const FrameSection> sections,
                                                                   std::uint16_t role, Dtype dtype,
                                                                   std::uint64_t per_row, std::uint64_t rows) {
  // Multiply first so a huge row count cannot wrap. For example, 9 per row with 2^61 rows
  // overflows and is reported as bound_exceeded rather than compared as a small count.
  std::uint64_t count;
  if (__builtin_mul_overflow(per_row, rows, &count)) return std::unexpected(BinaryResultError::bound_exceeded());
  // Absent section, wrong dtype, wrong element count or wrong byte length are all contract
  // mismatches. For example, role 12 with n = 3 needs 27 F64 elements in 216 bytes.
  const FrameSection* s = find_role(sections, role);
  if (!s || s->dtype != dtype || s->element_count != count ||
      s->payload.size() != count * binary_frame::types::dtype_size(dtype))
    return std::unexpected(BinaryResultError::contract_mismatch());
  return s;
}

// JSON has no NaN or infinity, so such values become null.
json::Value number_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

}  // namespace

// Surface i owns elements 9i to 9i+8. For example, i = 2 reads elements 18..26, which are bytes
// 144..215.
std::array<double, 9> SurfaceTableView::placement(std::size_t i) const noexcept {
  std::array<double, 9> out;
  for (std::size_t k = 0; k < 9; ++k) out[k] = f64_at(placement_bytes, 9 * i + k);
  return out;
}

// Surface i owns elements 4i to 4i+3 of the statistics section.
std::array<double, 4> SurfaceTableView::stats(std::size_t i) const noexcept {
  std::array<double, 4> out;
  for (std::size_t k = 0; k < 4; ++k) out[k] = f64_at(stats_bytes, 4 * i + k);
  return out;
}

// Two u32 per surface, nu then nv. For example, i = 3 reads bytes 24 and 28.
std::array<std::uint32_t, 2> SurfaceTableView::dimensions(std::size_t i) const noexcept {
  return {load<std::uint32_t>(dimensions_bytes.data() + 8 * i), load<std::uint32_t>(dimensions_bytes.data() + 8 * i + 4)};
}

// Buildings appear in `building_ids` order. Building b takes area, mean and peak from aggregate
// elements 3b, 3b+1 and 3b+2.
json::Object SurfaceTableView::root_attributes() const {
  json::Object out = attributes;
  if (aggregates) {
    json::Object buildings;
    buildings.reserve(building_ids.size());
    for (std::size_t b = 0; b < building_ids.size(); ++b) {
      json::Object row;
      row.push_back({"area", number_or_null(f64_at(aggregate_bytes, 3 * b))});
      row.push_back({"mean", number_or_null(f64_at(aggregate_bytes, 3 * b + 1))});
      row.push_back({"peak", number_or_null(f64_at(aggregate_bytes, 3 * b + 2))});
      buildings.push_back({std::string(building_ids[b]), json::Value(std::move(row))});
    }
    json::Object agg;
    agg.push_back({"buildings", json::Value(std::move(buildings))});
    out.push_back({"aggregates", json::Value(std::move(agg))});
  }
  if (!warnings.empty()) {
    json::Array list;
    list.reserve(warnings.size());
    for (auto w : warnings) list.emplace_back(std::string(w));
    out.push_back({"warnings", json::Value(std::move(list))});
  }
  return out;
}

// Returned views point into the bytes section's payload. Nothing is copied.
std::expected<std::vector<std::string_view>, BinaryResultError> strings(std::span<const FrameSection> sections,
                                                                        std::uint16_t bytes_role,
                                                                        std::uint16_t offsets_role,
                                                                        std::uint64_t count, std::string_view label) {
  // count + 1 offsets are needed, so UINT64_MAX would wrap to zero.
  if (count == UINT64_MAX) return std::unexpected(BinaryResultError::bound_exceeded());
  const FrameSection* offsets = find_role(sections, offsets_role);
  if (!offsets || offsets->dtype != Dtype::U32 || offsets->element_count != count + 1 ||
      offsets->payload.size() / 4 != count + 1)
    return std::unexpected(BinaryResultError::contract_mismatch());
  const FrameSection* bytes = find_role(sections, bytes_role);
  if (!bytes || bytes->dtype != Dtype::U8) return std::unexpected(BinaryResultError::contract_mismatch());

  const char* off = offsets->payload.data();
  // Offsets are widened to 64 bits so the text lengths computed below are taken in unsigned 64-bit
  // arithmetic.
  auto at = [&](std::uint64_t k) { return static_cast<std::uint64_t>(load<std::uint32_t>(off + 4 * k)); };
  // The offsets must start at 0 and end at the byte length. For example, texts "ab" and "c" need
  // offsets 0, 2, 3 over 3 bytes.
  if (at(0) != 0 || at(count) != bytes->payload.size())
    return std::unexpected(table_error(std::string(label) + " offsets do not span the bytes"));
  // All pairs are checked before any slicing, so no `substr` below gets a negative length. Equal
  // neighbours yield an empty text, which is allowed here.
  for (std::uint64_t k = 0; k < count; ++k)
    if (at(k + 1) < at(k)) return std::unexpected(table_error(std::string(label) + " offsets are not ascending"));
  std::vector<std::string_view> out;
  out.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::string_view text = bytes->payload.substr(at(k), at(k + 1) - at(k));
    if (!json::utf8::valid(text)) return std::unexpected(table_error(std::string(label) + " is not UTF-8"));
    out.push_back(text);
  }
  return out;
}

// Reports only the first text seen twice. Comparison is by bytes, so texts differing only in case
// are distinct.
std::expected<void, BinaryResultError> unique(std::span<const std::string_view> texts, std::string_view label) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(texts.size());
  for (auto t : texts)
    if (!seen.insert(t).second) return std::unexpected(table_error(std::string(label) + " ids must be unique"));
  return {};
}

std::expected<SurfaceTableView, BinaryResultError> read(std::string_view metadata,
                                                        std::span<const FrameSection> sections,
                                                        std::uint64_t max_cells) {
  auto meta = surface_table::read_surface_metadata_v2(metadata);
  if (!meta) return std::unexpected(BinaryResultError::metadata(meta.error().message()));
  // The reserved_table flag of the metadata attributes is refused here with reserved_attribute.
  if (meta->attributes.reserved_table) return std::unexpected(BinaryResultError::reserved_attribute());

  SurfaceTableView view;
  // The surface count from the metadata fixes the expected length of every per-surface section
  // checked below.
  const std::uint64_t n = meta->surface_count;
  auto ids = strings(sections, 8, 9, n, "surface id");
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Unlike building ids and warnings, surface ids may not be empty.
  for (auto id : *ids)
    if (id.empty()) return std::unexpected(table_error("surface ids must not be empty"));
  if (auto e = unique(*ids, "surface"); !e) return std::unexpected(std::move(e.error()));

  auto dims = exact_section(sections, 10, Dtype::U32, 2, n);
  if (!dims) return std::unexpected(std::move(dims.error()));
  auto flags = exact_section(sections, 11, Dtype::U8, 1, n);
  if (!flags) return std::unexpected(std::move(flags.error()));
  auto placement = exact_section(sections, 12, Dtype::F64, 9, n);
  if (!placement) return std::unexpected(std::move(placement.error()));
  auto stats = exact_section(sections, 13, Dtype::F64, 4, n);
  if (!stats) return std::unexpected(std::move(stats.error()));

  // Only flag values 0 to 3 are accepted.
  for (char f : (*flags)->payload)
    if (static_cast<unsigned char>(f) >= 4) return std::unexpected(table_error("unknown surface flag"));
  const std::string_view pb = (*placement)->payload;
  // Placement must be finite, while statistics are passed through unchecked and may hold NaN.
  for (std::uint64_t k = 0; k < 9 * n; ++k)
    if (!std::isfinite(f64_at(pb, k))) return std::unexpected(table_error("surface placement must be finite"));

  view.surface_ids = std::move(*ids);
  view.dimensions_bytes = (*dims)->payload;
  view.flags_bytes = (*flags)->payload;
  view.placement_bytes = pb;
  view.stats_bytes = (*stats)->payload;
  // Prefix sums of nu·nv. For example, dimensions (2,3) and (4,1) give starts 0, 6, 10. Each
  // product fits in 64 bits because both factors are u32.
  view.starts.reserve(n + 1);
  view.starts.push_back(0);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto [nu, nv] = view.dimensions(i);
    const std::uint64_t cells = std::uint64_t{nu} * nv;
    if (__builtin_add_overflow(total, cells, &total) || total >= (std::uint64_t{1} << 32) || total > max_cells)
      return std::unexpected(BinaryResultError::bound_exceeded());
    view.starts.push_back(total);
  }

  const std::uint64_t b = meta->building_count;
  // Buildings require the aggregates flag, but the flag may be set with zero buildings.
  if (b > 0 && !meta->aggregates) return std::unexpected(table_error("buildings without aggregates"));
  auto buildings = strings(sections, 14, 15, b, "building id");
  if (!buildings) return std::unexpected(std::move(buildings.error()));
  if (auto e = unique(*buildings, "building"); !e) return std::unexpected(std::move(e.error()));
  // Even with no buildings, the role 14 to 16 sections must be present, with zero elements.
  auto aggregates = exact_section(sections, 16, Dtype::F64, 3, b);
  if (!aggregates) return std::unexpected(std::move(aggregates.error()));
  // Warnings are not checked for uniqueness or emptiness.
  auto warnings = strings(sections, 17, 18, meta->warning_count, "warning");
  if (!warnings) return std::unexpected(std::move(warnings.error()));

  view.attributes = std::move(meta->attributes.members);
  view.building_ids = std::move(*buildings);
  view.warnings = std::move(*warnings);
  view.value_divisor = meta->value_divisor;
  view.aggregates = meta->aggregates;
  view.aggregate_bytes = (*aggregates)->payload;
  return view;
}

}  // namespace ql_geo::binary_result::surface_v2
