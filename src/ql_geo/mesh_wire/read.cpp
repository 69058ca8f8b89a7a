/*
 * Builds a ReadMesh from a parsed JSON value tree: a string blob member takes precedence over the
 * array member, and a non-string blob falls back to the array. Coordinate failures are returned
 * before any index is read. The assembly steps are shared with the streaming reader, so both give
 * the same meshes and texts.
 */
#include "ql_geo/mesh_wire/read.hpp"

#include "ql_geo/geo_error.hpp"
#include "ql_geo/mesh_wire/bin_tag.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_geo::mesh {

namespace json = ql_base::json;
namespace as = mesh_wire::assemble;
using mesh_wire::BinTag;

namespace {

BinTag tag_of(const json::Value& object, std::string_view member) {
  const json::Value* tag = object.find(member);
  // An absent tag member means raw Base64, the same as a null tag.
  return tag ? BinTag::from_value(*tag) : BinTag{};
}

}  // namespace

std::expected<ReadMesh, std::string> read(const json::Value& value) {
  // A non-object value reports missing coordinates, the first check in the failure order.
  if (!value.is_object()) return std::unexpected(std::string(as::kMissingCoordinates));

  as::Positions positions;
  if (const json::Value* blob = value.find("coordinates_bin"); blob && blob->is_string()) {
    auto p = as::positions_from_blob(blob->as_string(), tag_of(value, "coordinates_bin_encoding"));
    if (!p) return std::unexpected(std::move(p.error()));
    positions = std::move(*p);
  } else {
    const json::Value* array = value.find("coordinates");
    if (!array || !array->is_array()) return std::unexpected(std::string(as::kMissingCoordinates));
    std::vector<double> values;
    values.reserve(array->as_array().size());
    for (const json::Value& v : array->as_array()) {
      // Every element is checked before the length, so [1, "a"] reports a non-numeric coordinate
      // rather than a bad length.
      if (!v.is_number()) return std::unexpected(std::string(as::kNonNumericCoordinate));
      values.push_back(v.to_double());
    }
    auto p = as::positions_from_values(values);
    if (!p) return std::unexpected(std::move(p.error()));
    positions = std::move(*p);
  }

  std::vector<std::uint32_t> indices;
  if (const json::Value* blob = value.find("indices_bin"); blob && blob->is_string()) {
    auto i = as::indices_from_blob(blob->as_string(), tag_of(value, "indices_bin_encoding"));
    if (!i) return std::unexpected(std::move(i.error()));
    indices = std::move(*i);
  } else {
    const json::Value* array = value.find("indices");
    if (!array || !array->is_array()) return std::unexpected(std::string(as::kMissingIndices));
    auto i = wire_index::indices_from_json(array->as_array());
    if (!i) {
      // Mapped to the fixed text the streaming reader also gives for a non-integer index; other
      // error kinds keep their own message.
      if (i.error().kind() == GeoError::Kind::NotWireIndex) return std::unexpected(std::string(as::kNonIntegerIndex));
      return std::unexpected(i.error().message());
    }
    indices = std::move(*i);
  }
  return as::finish(std::move(positions), indices);
}

}  // namespace ql_geo::mesh
