/*
 * Rewrites one document entry in place. reanchor_entry sorts the entry by its JSON kind and
 * members: meshes go to reanchor_mesh, which walks flat triples, and layers go to reanchor_layer,
 * which passes each feature's geometry to reanchor_geometry. That function recurses through
 * "geometries" and hands "coordinates" to reanchor_positions, which descends nested arrays down to
 * single positions. All ordinate mapping goes through map_pair and the Affine, and the first
 * failure ends the walk with earlier ordinates already rewritten.
 */
#include "ql_geo/reanchor/entry.hpp"

#include <cmath>
#include <utility>

namespace ql_geo::reanchor {
namespace {

using ql_base::json::Kind;
using ql_base::json::Object;
using ql_base::json::Value;

// kOverflowed is also returned by overflowed(), so the stream path reports the same text as this
// tree path.
constexpr std::string_view kOverflowed = "the re-anchored coordinate is not finite";
constexpr std::string_view kXNotNumber = "a x ordinate is not a finite number";
constexpr std::string_view kYNotNumber = "a y ordinate is not a finite number";

// Linear scan that returns the first member with this key, or null when there is none.
Value* member(Object& object, std::string_view key) noexcept {
  for (auto& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Drops "bbox": the last member takes its place, the others keep their order.
void remove_bbox(Object& object) {
  // Only the first "bbox" is removed; a repeated one stays.
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key != "bbox") continue;
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    return;
  }
}

// Maps the x, y ordinates held at ordinates[0], ordinates[1] (both already known to be numbers).
std::expected<void, std::string> map_pair(Value& x, Value& y, const Affine& affine) {
  // x is replaced before y is computed, so an overflowing y leaves the pair half rewritten.
  const double x1 = affine.x(x.to_double());
  if (!std::isfinite(x1)) return std::unexpected(std::string(kOverflowed));
  x = Value(x1);
  const double y1 = affine.y(y.to_double());
  if (!std::isfinite(y1)) return std::unexpected(std::string(kOverflowed));
  y = Value(y1);
  return {};
}

std::expected<void, std::string> reanchor_mesh(Value& coordinates, const Affine& affine) {
  if (!coordinates.is_array()) return std::unexpected(std::string("`coordinates` must be a flat array"));
  auto& values = coordinates.as_array();
  // The length is checked before any triple, so a bad length rewrites nothing; seven values give
  // "coordinate array length 7 is not a multiple of 3".
  if (values.size() % 3 != 0)
    return std::unexpected("coordinate array length " + std::to_string(values.size()) + " is not a multiple of 3");
  for (std::size_t i = 0; i < values.size(); i += 3) {
    // The third ordinate of each triple is never read.
    if (!values[i].is_number()) return std::unexpected(std::string(kXNotNumber));
    // Both ordinates are checked before either is mapped, x first.
    if (!values[i + 1].is_number()) return std::unexpected(std::string(kYNotNumber));
    if (auto ok = map_pair(values[i], values[i + 1], affine); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> reanchor_layer(Object& layer, const Affine& affine) {
  remove_bbox(layer);
  // Looked up after remove_bbox, because moving a member would invalidate a pointer taken earlier;
  // reanchor_entry calls this only when "features" exists, so the pointer is never null.
  Value* features = member(layer, "features");
  // A null "features" succeeds, with the layer's "bbox" already dropped.
  if (features->is_null()) return {};
  if (!features->is_array()) return std::unexpected(std::string("`features` must be an array"));
  for (Value& feature : features->as_array()) {
    // Non-object features, and features without "geometry", are skipped without error.
    if (!feature.is_object()) continue;
    Object& members = feature.as_object();
    remove_bbox(members);
    if (Value* geometry = member(members, "geometry"))
      if (auto ok = reanchor_geometry(*geometry, affine); !ok) return ok;
  }
  return {};
}

}  // namespace

std::string overflowed() { return std::string(kOverflowed); }

std::expected<void, std::string> reanchor_positions(Value& coordinates, const Affine& affine) {
  if (!coordinates.is_array())
    return std::unexpected(std::string("a geometry `coordinates` member must be an array"));
  auto& items = coordinates.as_array();
  // An empty array is an empty ring or list and succeeds unchanged.
  if (items.empty()) return {};
  // A leading number marks a position: only the first two ordinates are mapped, and any further
  // ones are kept; [5] fails with "got 1".
  if (items[0].is_number()) {
    if (items.size() == 1)
      return std::unexpected("a position needs at least 2 ordinates, got " + std::to_string(items.size()));
    if (!items[1].is_number()) return std::unexpected(std::string(kYNotNumber));
    return map_pair(items[0], items[1], affine);
  }
  for (Value& item : items)
    if (auto ok = reanchor_positions(item, affine); !ok) return ok;
  return {};
}

std::expected<void, std::string> reanchor_geometry(Value& geometry, const Affine& affine) {
  if (!geometry.is_object()) return {};
  Object& members = geometry.as_object();
  remove_bbox(members);
  // A non-array "geometries" is ignored; a geometry with both members has both rewritten,
  // "geometries" first.
  if (Value* parts = member(members, "geometries"); parts && parts->is_array())
    for (Value& part : parts->as_array())
      if (auto ok = reanchor_geometry(part, affine); !ok) return ok;
  if (Value* coordinates = member(members, "coordinates")) return reanchor_positions(*coordinates, affine);
  return {};
}

std::expected<void, ReanchorError> reanchor_entry(std::string_view key, Value& entry, const Affine& affine) {
  switch (entry.kind()) {
    case Kind::Null: return {};
    case Kind::Bool: return std::unexpected(ReanchorError::unknown_entry(std::string(key), "a boolean"));
    case Kind::U64:
    case Kind::I64:
    case Kind::F64: return std::unexpected(ReanchorError::unknown_entry(std::string(key), "a number"));
    case Kind::String: return std::unexpected(ReanchorError::unknown_entry(std::string(key), "a string"));
    case Kind::Array: return std::unexpected(ReanchorError::unknown_entry(std::string(key), "an array"));
    case Kind::Object: break;
  }
  Object& members = entry.as_object();
  Value* coordinates = member(members, "coordinates");
  // The mesh test comes first, so an object with "coordinates", "indices" and "features" is
  // handled only as a mesh.
  if (coordinates && member(members, "indices")) {
    // A mesh: "indices" and every other member stay as they are, "bbox" included.
    if (auto ok = reanchor_mesh(*coordinates, affine); !ok)
      return std::unexpected(ReanchorError::bad_mesh(std::string(key), std::move(ok.error())));
    return {};
  }
  if (member(members, "features")) {
    if (auto ok = reanchor_layer(members, affine); !ok)
      return std::unexpected(ReanchorError::bad_feature(std::string(key), std::move(ok.error())));
    return {};
  }
  return std::unexpected(ReanchorError::unknown_entry(std::string(key), "an object with neither"));
}

}  // namespace ql_geo::reanchor
