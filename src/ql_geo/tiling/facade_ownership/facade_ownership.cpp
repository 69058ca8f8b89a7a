/*
 * Decides, for each building in a tile payload, whether the tile owns it from the centre of its
 * x/y bounding box. partition_map walks the building map in order and takes each centre from the
 * JSON "coordinates" array or the decoded "coordinates_bin" text. It passes the centre to decide,
 * and put files the answer into the core, context and shrink-band lists.
 * split_facade_core_context_report runs that partition over "geometries", keeps the core entries
 * there, and merges the rest into "context-geometry". document writes a partition as compact JSON.
 */
#include "ql_geo/tiling/facade_ownership/facade_ownership.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/packing/packing.hpp"

namespace ql_geo::tiling::facade_ownership {
namespace {

using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A NaN fails both tests, so NaN, infinities, zero and negatives are all invalid, while any
// subnormal above zero passes.
bool axis_valid(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// Min and max of the x and y lanes of a float list; `skip_nan` passes over NaN lanes (packed
// text), otherwise a non-finite lane gives the NaN centre.
struct Bounds {
  // The NaN start values are only reported when an axis saw no value, because centre checks any_x
  // and any_y before using them.
  double lo_x = kNaN, hi_x = kNaN, lo_y = kNaN, hi_y = kNaN;
  bool any_x = false, any_y = false;

  void add(double v, bool is_x) noexcept {
    double& lo = is_x ? lo_x : lo_y;
    double& hi = is_x ? hi_x : hi_y;
    bool& any = is_x ? any_x : any_y;
    // The first value of an axis seeds both ends, so a single value gives a zero-width box centred
    // on it.
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  std::pair<double, double> centre() const noexcept {
    // Midpoint of the box: x values 10 and 30 give cx = 20, and an axis with no values gives NaN.
    return {any_x ? (lo_x + hi_x) * 0.5 : kNaN, any_y ? (lo_y + hi_y) * 0.5 : kNaN};
  }
};

// The centre of a JSON "coordinates" array.
std::pair<double, double> json_centre(const ql_base::json::Array& values) noexcept {
  Bounds b;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t lane = i % 3;
    // Lane 2 holds z, so only x and y shape the box.
    if (lane == 2) continue;
    const Value& v = values[i];
    // A non-numeric or non-finite entry makes both axes NaN, and decide then sends the building to
    // context, since every comparison with NaN is false.
    if (!v.is_number()) return {kNaN, kNaN};
    const double x = v.to_double();
    if (!std::isfinite(x)) return {kNaN, kNaN};
    b.add(x, lane == 0);
  }
  return b.centre();
}

// The centre of decoded packed floats: NaN lanes skipped, infinities counted.
std::pair<double, double> packed_centre(std::span<const float> values) noexcept {
  Bounds b;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t lane = i % 3;
    if (lane == 2) continue;
    const double x = static_cast<double>(values[i]);
    // NaN lanes are skipped, but an infinite lane is counted and yields an infinite or NaN centre,
    // which decide also sends to context.
    if (std::isnan(x)) continue;
    b.add(x, lane == 0);
  }
  return b.centre();
}

// The floats of a "coordinates_bin" text under its encoding tag, or nothing when undecodable.
std::optional<std::vector<float>> packed_floats(const Value& mesh, const Value& bin) {
  bin_encoding::Encoding encoding = bin_encoding::Encoding::Raw;
  // An absent or null tag means raw. A non-string tag or any text other than "raw" or "deflate"
  // gives nullopt, and partition_map then keeps the mesh in core.
  if (const Value* tag = mesh.find("coordinates_bin_encoding"); tag && !tag->is_null()) {
    if (!tag->is_string()) return std::nullopt;
    if (tag->as_string() == "deflate")
      encoding = bin_encoding::Encoding::Deflate;
    else if (tag->as_string() != "raw")
      return std::nullopt;
  }
  auto floats = packing::unpack_coordinates_enc(bin.as_string(), encoding);
  if (!floats) return std::nullopt;
  return std::move(*floats);
}

void put(FacadePartition& p, const std::string& id, Decision d) {
  if (d == Decision::Core) {
    p.core.push_back(id);
    return;
  }
  p.context.push_back(id);
  // A shrink-band id is also in context, so shrink_band is always a subset of context.
  if (d == Decision::ShrinkBand) p.shrink_band.push_back(id);
}

}  // namespace

bool CoreExtent::valid() const noexcept { return axis_valid(x_m) && axis_valid(y_m); }

std::string CoreExtent::why_invalid(std::string_view name) const {
  std::string forms;
  // Each failing axis is listed in order, x_m before y_m, separated by ", ".
  for (auto [label, v] : {std::pair<const char*, double>{"x_m", x_m}, {"y_m", y_m}}) {
    if (axis_valid(v)) continue;
    if (!forms.empty()) forms += ", ";
    forms += label;
    forms += " = ";
    ql_base::numtext::push_plain_decimal(forms, v);
  }
  return "the " + std::string(name) + " core extent must be finite and positive on both axes (" + forms + ")";
}

std::pair<double, double> centre(std::span<const double> values) noexcept {
  Bounds b;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t lane = i % 3;
    if (lane == 2) continue;
    if (!std::isfinite(values[i])) return {kNaN, kNaN};
    b.add(values[i], lane == 0);
  }
  return b.centre();
}

Decision decide(std::pair<double, double> c, CoreExtent core, CoreExtent nominal) noexcept {
  const auto [cx, cy] = c;
  // West and south edges are inclusive and east and north are exclusive. With core 256 by 256 and
  // nominal 512 by 512, the centre (300, 100) fails the core test, since 300 >= 256, but lies in
  // the nominal square, so it is ShrinkBand. The centre (-1, 5) is Context.
  if (cx >= 0.0 && cy >= 0.0 && cx < core.x_m && cy < core.y_m) return Decision::Core;
  if (cx >= 0.0 && cy >= 0.0 && cx < nominal.x_m && cy < nominal.y_m) return Decision::ShrinkBand;
  return Decision::Context;
}

FacadePartition partition_map(const Object& buildings, CoreExtent core, CoreExtent nominal) {
  FacadePartition p;
  for (const Member& m : buildings) {
    const Value& mesh = m.value;
    // A mesh that is not an object cannot be located, so the tile keeps it.
    if (!mesh.is_object()) {
      put(p, m.key, Decision::Core);
      continue;
    }
    // An empty "coordinates" array falls through to the "coordinates_bin" check.
    if (const Value* c = mesh.find("coordinates"); c && c->is_array() && !c->as_array().empty()) {
      put(p, m.key, decide(json_centre(c->as_array()), core, nominal));
      continue;
    }
    if (const Value* bin = mesh.find("coordinates_bin"); bin && bin->is_string()) {
      p.packed.push_back(m.key);
      auto floats = packed_floats(mesh, *bin);
      // Fewer than three decoded floats means no full x, y, z point, so the mesh stays core. It is
      // still recorded in packed.
      if (floats && floats->size() >= 3)
        put(p, m.key, decide(packed_centre(*floats), core, nominal));
      else
        put(p, m.key, Decision::Core);
      continue;
    }
    put(p, m.key, Decision::Core);
  }
  return p;
}

std::expected<FacadeSplit, std::string> split_facade_core_context_report(const Value& payload, CoreExtent core,
                                                                         CoreExtent nominal) {
  if (!core.valid()) return std::unexpected(core.why_invalid("core"));
  if (!nominal.valid()) return std::unexpected(nominal.why_invalid("nominal"));
  if (!payload.is_object()) return std::unexpected(std::string("payload must be an object"));
  const Value* geometries = payload.find("geometries");
  // Without a "geometries" object there is nothing to split, and the payload is returned as it
  // came with an empty shrink band.
  if (!geometries || !geometries->is_object()) return FacadeSplit{payload, {}};
  FacadePartition p = partition_map(geometries->as_object(), core, nominal);
  // No context entries also means no shrink-band entries, so the payload needs no rewrite.
  if (p.context.empty()) return FacadeSplit{payload, std::move(p.shrink_band)};

  Object context_map;
  // A null or absent "context-geometry" starts an empty map, and any other non-object value is an
  // error.
  if (const Value* existing = payload.find("context-geometry"); existing && !existing->is_null()) {
    if (!existing->is_object()) return std::unexpected(std::string("context-geometry must be an object"));
    context_map = existing->as_object();
  }
  // Ids are unique within the building map, so each id decides one side.
  std::unordered_map<std::string_view, bool> owned;
  owned.reserve(p.core.size());
  for (const auto& id : p.core) owned.emplace(id, true);
  Object new_geometries;
  new_geometries.reserve(p.core.size());
  // Sized for every moved mesh first: the index below holds views of the map's keys.
  context_map.reserve(context_map.size() + p.context.size());
  std::unordered_map<std::string_view, std::size_t> context_at;
  context_at.reserve(context_map.size() + p.context.size());
  for (std::size_t k = 0; k < context_map.size(); ++k) context_at.emplace(context_map[k].key, k);
  std::vector<const Member*> moved;
  moved.reserve(p.context.size());
  // Walking the original map keeps both the kept and the moved entries in their payload order.
  for (const Member& m : geometries->as_object()) {
    if (owned.contains(m.key))
      new_geometries.push_back(m);
    else
      moved.push_back(&m);
  }
  for (const Member* m : moved) {
    // An id already present in "context-geometry" has its value replaced in place. A new id is
    // appended and indexed, so a later duplicate updates that entry rather than adding a second
    // one.
    if (auto it = context_at.find(m->key); it != context_at.end()) {
      context_map[it->second].value = m->value;
    } else {
      context_at.emplace(m->key, context_map.size());
      context_map.push_back(*m);
    }
  }
  context_at.clear();  // its views die with the move below

  Object out;
  out.reserve(payload.as_object().size() + 1);
  bool context_placed = false;
  // Every other key keeps its position, and "geometries" and "context-geometry" are replaced where
  // they stand.
  for (const Member& m : payload.as_object()) {
    if (m.key == "geometries") {
      out.push_back(Member{m.key, Value(std::move(new_geometries))});
    } else if (m.key == "context-geometry") {
      out.push_back(Member{m.key, Value(std::move(context_map))});
      context_placed = true;
    } else {
      out.push_back(m);
    }
  }
  // A payload that had no "context-geometry" gets it as the last key.
  if (!context_placed) out.push_back(Member{"context-geometry", Value(std::move(context_map))});
  return FacadeSplit{Value(std::move(out)), std::move(p.shrink_band)};
}

std::string document(const FacadePartition& p) {
  // The fixed text, keys, brackets and closing brace, is 53 bytes, within 64. Each id adds its
  // escaped size plus one for a comma. This is only a reservation, so a low estimate would just
  // reallocate.
  std::size_t size = 64;
  for (const auto* list : {&p.core, &p.context, &p.shrink_band, &p.packed})
    for (const auto& id : *list) size += ql_base::json::escaped_size(id) + 1;
  std::string out;
  out.reserve(size);
  const auto ids = [&](const char* key, const std::vector<std::string>& list) {
    out += key;
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      ql_base::json::push_string(out, list[i]);
    }
    out.push_back(']');
  };
  ids("{\"core\":", p.core);
  ids(",\"context\":", p.context);
  ids(",\"shrink_band\":", p.shrink_band);
  ids(",\"packed\":", p.packed);
  out.push_back('}');
  return out;
}

}  // namespace ql_geo::tiling::facade_ownership
