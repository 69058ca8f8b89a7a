/*
 * Turns a whole echo value into one of the three echo types, giving absent rather than an error
 * for any value of the wrong shape. Each lenient_opt specialization reads the next value with
 * json::read_value, passes a read error on unchanged, and otherwise hands the tree to its
 * conversion. Geometry hashes and synthesis parameters take either an object keyed by wire name or
 * a positional array in the order of the key tables. Each table's order must therefore match its
 * slots or its switch. The small value rules write their output only when they succeed.
 */
#include "ql_schemas/surfaces_hashes/surfaces_hashes.hpp"

#include <array>
#include <string_view>

#include "ql_base/json/pull_value.hpp"

namespace ql_schemas::surfaces_hashes {

namespace json = ql_base::json;

namespace {

// Value rules of the echoes. Each returns false when the value is malformed.
bool text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}
bool f64(const json::Value& v, double& out) {
  if (!v.is_number()) return false;
  out = v.to_double();
  return true;
}
// Only an integer literal that fits 64 bits unsigned: negatives, fractions and integers beyond
// the range (read as doubles) are malformed.
bool u64(const json::Value& v, std::uint64_t& out) {
  if (v.kind() != json::Kind::U64) return false;
  out = v.as_u64();
  return true;
}
bool u32(const json::Value& v, std::uint32_t& out) {
  std::uint64_t u;
  // Bounds the value before narrowing: 4294967295 fits, while 4294967296 is malformed rather than
  // wrapped to 0.
  if (!u64(v, u) || u > 0xFFFFFFFFULL) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}
bool boolean(const json::Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}
// An optional text: a string gives it, null leaves it absent.
bool opt_text(const json::Value& v, std::optional<std::string>& out) {
  // Null clears any earlier text and still counts as well-formed.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

// Same order as hash_slots: a positional array's element f fills slot f, so reordering one list
// without the other sends hashes to the wrong field.
constexpr std::array<std::string_view, 5> kHashKeys = {"buildings", "vegetation", "terrain", "context", "composed"};

std::array<std::optional<std::string>*, 5> hash_slots(GeometryHashes& h) {
  return {&h.buildings, &h.vegetation, &h.terrain, &h.context, &h.composed};
}

constexpr std::array<std::string_view, 9> kSynthKeys = {"mode",           "grid-size",        "offset",
                                                        "max-sensors",    "partial-cells",    "min-coverage",
                                                        "emit-cell-tris", "surfgrid-version", "mesh-cleaning"};

// f indexes kSynthKeys, which is also the positional array order, so the cases must stay in step
// with that table.
bool synth_field(std::size_t f, const json::Value& v, SurfaceSynthParams& p) {
  switch (f) {
    case 0: return text(v, p.mode);
    case 1: return f64(v, p.grid_size);
    case 2: return f64(v, p.offset);
    case 3: return u64(v, p.max_sensors);
    case 4: return boolean(v, p.partial_cells);
    case 5: return f64(v, p.min_coverage);
    case 6: return boolean(v, p.emit_cell_tris);
    case 7: return u32(v, p.surfgrid_version);
    case 8: return opt_text(v, p.mesh_cleaning);
  }
  return false;
}

template <class T, class Convert>
std::expected<std::optional<T>, json::Error> lenient(json::PullReader& r, Convert convert) {
  auto v = json::read_value(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return convert(*v);
}

}  // namespace

// Any non-string, null included, is absent; the empty text is kept as a present hash.
std::optional<std::string> sensor_layout_hash_from(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

std::optional<GeometryHashes> geometry_hashes_from(const json::Value& v) {
  GeometryHashes h;
  auto slots = hash_slots(h);
  // Unknown members are ignored and missing ones stay absent, so {} gives a present value with
  // every hash absent. One member that is neither text nor null makes the whole echo absent.
  if (v.is_object()) {
    // Keys are unique in the tree (the last of a repeated key was kept).
    for (const json::Member& m : v.as_object())
      for (std::size_t f = 0; f < kHashKeys.size(); ++f)
        if (m.key == kHashKeys[f] && !opt_text(m.value, *slots[f])) return std::nullopt;
    return h;
  }
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    // Fewer than five elements leave the trailing hashes absent; more than five is malformed.
    if (items.size() > kHashKeys.size()) return std::nullopt;
    for (std::size_t f = 0; f < items.size(); ++f)
      if (!opt_text(items[f], *slots[f])) return std::nullopt;
    return h;
  }
  return std::nullopt;
}

std::optional<SurfaceSynthParams> synth_params_from(const json::Value& v) {
  SurfaceSynthParams p;
  if (v.is_object()) {
    // Bit f records that kSynthKeys[f] was met; a failing value has already returned.
    unsigned seen = 0;
    for (const json::Member& m : v.as_object())
      for (std::size_t f = 0; f < kSynthKeys.size(); ++f)
        if (m.key == kSynthKeys[f]) {
          if (!synth_field(f, m.value, p)) return std::nullopt;
          seen |= 1U << f;
        }
    // Bits 0 to 7 are mode through surfgrid-version, and mesh-cleaning is bit 8 and optional. An
    // object lacking only offset leaves 0xFB here and is absent.
    if ((seen & 0xFFU) != 0xFFU) return std::nullopt;  // the eight required keys
    return p;
  }
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    // With eight elements mesh_cleaning stays absent; a ninth element, when present, is
    // mesh-cleaning.
    if (items.size() < 8 || items.size() > 9) return std::nullopt;
    for (std::size_t f = 0; f < items.size(); ++f)
      if (!synth_field(f, items[f], p)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

template <>
std::expected<std::optional<std::string>, json::Error> lenient_opt<std::string>(json::PullReader& r) {
  return lenient<std::string>(r, sensor_layout_hash_from);
}

template <>
std::expected<std::optional<GeometryHashes>, json::Error> lenient_opt<GeometryHashes>(json::PullReader& r) {
  return lenient<GeometryHashes>(r, geometry_hashes_from);
}

template <>
std::expected<std::optional<SurfaceSynthParams>, json::Error> lenient_opt<SurfaceSynthParams>(
    json::PullReader& r) {
  return lenient<SurfaceSynthParams>(r, synth_params_from);
}

}  // namespace ql_schemas::surfaces_hashes
