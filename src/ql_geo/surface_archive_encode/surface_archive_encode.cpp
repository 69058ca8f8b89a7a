#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/binary_result/surface_table.hpp"

namespace ql_geo::surface_archive_encode {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
namespace br = ql_geo::binary_result;
using binary_frame::Dtype;
using binary_frame::FrameSection;
using sa::SurfaceArchiveError;

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFULL;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // little-endian host, as the frame container requires
  out.append(b, sizeof(T));
}

SurfaceArchiveError invalid(std::string text) { return SurfaceArchiveError::invalid(std::move(text)); }
SurfaceArchiveError bound() { return SurfaceArchiveError::binary(br::BinaryResultError::bound_exceeded()); }

// Takes a member out of an object: the last member takes the removed one's place.
std::optional<json::Value> swap_remove(json::Object& object, std::string_view key) {
  for (std::size_t k = 0; k < object.size(); ++k) {
    if (object[k].key != key) continue;
    json::Value v = std::move(object[k].value);
    if (k + 1 != object.size()) object[k] = std::move(object.back());
    object.pop_back();
    return v;
  }
  return std::nullopt;
}

// Appends a text to a bytes column and its end offset to the offsets column.
std::expected<void, SurfaceArchiveError> push_text(std::string& bytes, std::string& offsets, std::string_view text) {
  bytes.append(text);
  if (bytes.size() > kMaxU32) return std::unexpected(bound());
  put(offsets, static_cast<std::uint32_t>(bytes.size()));
  return {};
}

std::expected<void, SurfaceArchiveError> write_aggregates(json::Object& root, br::surface_table::SurfaceTable& t) {
  auto aggregates = swap_remove(root, "aggregates");
  if (!aggregates) return {};
  if (!aggregates->is_object()) return std::unexpected(invalid("aggregates must be an object"));
  json::Object& agg = aggregates->as_object();
  auto buildings = swap_remove(agg, "buildings");
  if (!buildings || !buildings->is_object()) return std::unexpected(invalid("aggregates must hold a buildings object"));
  if (!agg.empty()) return std::unexpected(invalid("aggregates." + agg.front().key + " has no surface schema 2 column"));
  t.aggregates = true;
  for (const auto& [id, building] : buildings->as_object()) {
    if (!building.is_object()) return std::unexpected(invalid("building " + id + " must be an object"));
    for (const auto& m : building.as_object())
      if (m.key != "area" && m.key != "mean" && m.key != "peak")
        return std::unexpected(invalid("building " + id + " field " + m.key + " has no surface schema 2 column"));
    double stats[3];
    constexpr std::string_view names[] = {"area", "mean", "peak"};
    for (int k = 0; k < 3; ++k) {
      const json::Value* v = building.find(names[k]);
      if (!v) return std::unexpected(invalid("building " + id + " has no " + std::string(names[k])));
      if (v->is_null()) stats[k] = std::numeric_limits<double>::quiet_NaN();
      else if (v->is_number()) stats[k] = v->to_double();
      else return std::unexpected(invalid("building " + id + " " + std::string(names[k]) + " must be a number or null"));
    }
    if (auto e = push_text(t.column(14), t.column(15), id); !e) return e;
    for (double x : stats) put(t.column(16), x);
    ++t.building_count;
  }
  return {};
}

std::expected<void, SurfaceArchiveError> write_warnings(json::Object& root, br::surface_table::SurfaceTable& t) {
  auto warnings = swap_remove(root, "warnings");
  if (!warnings) return {};
  if (!warnings->is_array()) return std::unexpected(invalid("warnings must be an array"));
  if (warnings->as_array().empty()) return std::unexpected(invalid("an empty warnings array has no surface schema 2 form"));
  for (const auto& w : warnings->as_array()) {
    if (!w.is_string()) return std::unexpected(invalid("warnings must be strings"));
    if (auto e = push_text(t.column(17), t.column(18), w.as_string()); !e) return e;
    ++t.warning_count;
  }
  return {};
}

std::string bitmap_bytes(std::uint64_t entries, auto&& set) {
  std::string out(entries / 8 + (entries % 8 != 0), '\0');
  for (std::uint64_t i = 0; i < entries; ++i)
    if (set(i)) out[i >> 3] = static_cast<char>(out[i >> 3] | (1 << (i & 7)));
  return out;
}

// Role 1 in the column's own kind, missing cells as zero bytes, and role 2.
std::pair<std::string, Dtype> value_bytes(const surface_values::ValueColumn& column) {
  using surface_values::Kind;
  const std::size_t c = column.size();
  std::string out;
  switch (column.kind()) {
    case Kind::F16: {
      const auto& bits = std::get<surface_values::F16Cells>(column.cells()).bits;
      out.reserve(2 * c);
      for (std::size_t i = 0; i < c; ++i) put(out, column.has_value(i) ? bits[i] : std::uint16_t{0});
      return {std::move(out), Dtype::F16};
    }
    case Kind::F32: {
      const auto& v = std::get<surface_values::F32Cells>(column.cells()).values;
      out.reserve(4 * c);
      for (std::size_t i = 0; i < c; ++i) put(out, column.has_value(i) ? v[i] : 0.0f);
      return {std::move(out), Dtype::F32};
    }
    case Kind::I16: {
      const auto& v = std::get<surface_values::I16Cells>(column.cells()).values;
      out.reserve(2 * c);
      for (std::size_t i = 0; i < c; ++i) put(out, column.has_value(i) ? v[i] : std::int16_t{0});
      return {std::move(out), Dtype::I16};
    }
    case Kind::F64: {
      const auto& v = std::get<surface_values::F64Cells>(column.cells()).values;
      out.reserve(8 * c);
      for (std::size_t i = 0; i < c; ++i) put(out, std::isnan(v[i]) ? 0.0 : v[i]);
      return {std::move(out), Dtype::F64};
    }
  }
  return {std::move(out), Dtype::F64};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SurfaceArchiveError> encode_surface_frame(sa::SurfaceJobDecode decode) {
  auto root_value = json::parse(decode.root_json);
  if (!root_value) return std::unexpected(SurfaceArchiveError::json(root_value.error().message()));
  if (!root_value->is_object())
  {
    json::PullReader r(decode.root_json);
    return std::unexpected(SurfaceArchiveError::json(r.invalid_type("a map").message()));
  }
  json::Object& root = root_value->as_object();

  br::surface_table::SurfaceTable t;
  const std::size_t n = decode.ids.size();
  t.column(10).reserve(8 * n);
  t.column(11).reserve(n);
  t.column(12).reserve(72 * n);
  t.column(13).reserve(32 * n);
  bool any_area = false;
  bool any_tris = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& id = decode.ids[k];
    if (decode.extra[k]) return std::unexpected(invalid("surface " + id + " carries a field surface schema 2 has no column for"));
    for (auto [state, key] : {std::pair{decode.cell_area_state[k], "cell-area"}, std::pair{decode.cell_tris_state[k], "cell-tris"}})
      if (state == sa::kStateNull)
        return std::unexpected(invalid("surface " + id + " " + key + " is null; surface schema 2 carries an array or nothing"));
    if (auto e = push_text(t.column(8), t.column(9), id); !e) return std::unexpected(std::move(e.error()));
    const sa::SurfaceGrid& g = decode.grids[k];
    put(t.column(10), g.nu);
    put(t.column(10), g.nv);
    const bool area = decode.cell_area_state[k] == sa::kStateArray;
    const bool tris = decode.cell_tris_state[k] == sa::kStateArray;
    any_area |= area;
    any_tris |= tris;
    t.column(11).push_back(static_cast<char>((area ? 1 : 0) + (tris ? 2 : 0)));
    for (double x : decode.origins[k]) put(t.column(12), x);
    for (double x : g.u_axis) put(t.column(12), x);
    for (double x : g.v_axis) put(t.column(12), x);
    for (double x : {g.grid_size, g.area, g.mean, g.peak}) put(t.column(13), x);
    ++t.surface_count;
  }
  if (auto e = write_aggregates(root, t); !e) return std::unexpected(std::move(e.error()));
  if (auto e = write_warnings(root, t); !e) return std::unexpected(std::move(e.error()));

  const std::uint64_t c = decode.values.size();
  auto [values, values_dtype] = value_bytes(decode.values);
  const std::string valid = bitmap_bytes(c, [&](std::uint64_t i) { return decode.values.has_value(i); });
  const std::uint64_t bitmap_count = c / 8 + (c % 8 != 0);

  std::vector<FrameSection> sections;
  sections.reserve(18);
  sections.push_back({values, c, 1, values_dtype});
  sections.push_back({valid, bitmap_count, 2, Dtype::U8});

  std::string areas, area_valid;
  if (any_area) {
    areas.reserve(8 * decode.cell_area.size());
    for (float a : decode.cell_area) put(areas, std::isnan(a) ? 0.0 : static_cast<double>(a));
    area_valid = bitmap_bytes(decode.cell_area.size(), [&](std::uint64_t i) { return !std::isnan(decode.cell_area[i]); });
    sections.push_back({areas, decode.cell_area.size(), 3, Dtype::F64});
    sections.push_back({area_valid, bitmap_count, 4, Dtype::U8});
  }
  std::string offsets, coords, mask;
  if (decode.triangles && any_tris) {
    const auto& tr = *decode.triangles;
    offsets.reserve(8 * tr.offsets.size());
    for (std::uint32_t o : tr.offsets) put(offsets, std::uint64_t{o});
    coords.reserve(8 * tr.values.size());
    for (double x : tr.values) put(coords, x);
    mask = bitmap_bytes(tr.mask.size(), [&](std::uint64_t i) { return tr.mask[i] != 0; });
    sections.push_back({offsets, tr.offsets.size(), 5, Dtype::U64});
    sections.push_back({coords, tr.values.size(), 6, Dtype::F64});
    sections.push_back({mask, bitmap_count, 7, Dtype::U8});
  }
  const Dtype table_dtypes[] = {Dtype::U8, Dtype::U32, Dtype::U32, Dtype::U8,  Dtype::F64, Dtype::F64,
                                Dtype::U8, Dtype::U32, Dtype::F64, Dtype::U8, Dtype::U32};
  for (std::uint16_t r = 8; r <= 18; ++r) {
    const Dtype d = table_dtypes[r - 8];
    const std::string& bytes = t.column(r);
    sections.push_back({bytes, bytes.size() / binary_frame::types::dtype_size(d), r, d});
  }

  json::Object meta;
  meta.push_back({"schemaVersion", json::Value(std::uint64_t{2})});
  meta.push_back({"surfaceCount", json::Value(t.surface_count)});
  meta.push_back({"aggregates", json::Value(t.aggregates)});
  meta.push_back({"buildingCount", json::Value(t.building_count)});
  meta.push_back({"warningCount", json::Value(t.warning_count)});
  if (decode.values.kind() == surface_values::Kind::I16)
    meta.push_back({"valueDivisor",
                    json::Value(std::uint64_t{std::get<surface_values::I16Cells>(decode.values.cells()).divisor})});
  meta.push_back({"attributes", json::Value(std::move(root))});
  auto metadata = binary_frame::canonical::canonical_metadata(json::Value(std::move(meta)), 0xFFFFFFFFU, 64);
  if (!metadata) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::frame(std::move(metadata.error()))));

  const br::surface::ResultPartLimits limits{kUnbounded, kUnbounded, 0xFFFFFFFFU, 18, 64, kUnbounded, kUnbounded};
  if (auto header = br::surface::validate_surface_parts(*metadata, sections, limits); !header)
    return std::unexpected(SurfaceArchiveError::binary(std::move(header.error())));
  auto frame = binary_frame::encode::encode_frame(*metadata, sections,
                                                  binary_frame::FrameLimits{kUnbounded, kUnbounded, 0xFFFFFFFFU, 18, 64});
  if (!frame) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::frame(std::move(frame.error()))));
  return std::move(*frame);
}

}  // namespace ql_geo::surface_archive_encode
