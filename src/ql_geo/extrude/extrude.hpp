// Building footprints extruded into closed prism meshes in one local metre frame, keyed by
// building id, with one attribute row per building. Features that share an id add their prisms
// to one mesh; the row is that of the id's first feature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/extrude/mesh.hpp"

namespace ql_geo::extrude {

struct ExtrudeError {
  enum class Kind : std::uint8_t { Shape, Origin, Footprint };
  Kind kind;
  double lon = 0, lat = 0;  // Origin
  std::string id;           // Footprint: the building id
  std::string reason;       // Footprint: the prism step's text

  std::string message() const;
};

// One finished building.
struct Built {
  std::string id;
  mesh::Mesh mesh;
  ql_base::json::Value attributes;  // {height, min_height, num_floors, source_id}
  std::uint32_t mesh_id = 0;
};

// The buildings in the order their ids were first met (mesh_id = position).
struct Extruded {
  std::vector<Built> buildings;
};

// The id of a feature: properties.source_id, properties.id, then the feature's own id (a number's
// text as read, or a non-empty string); otherwise "unknown-" and n.
std::string building_id(const ql_base::json::Value& feature, std::size_t n);

// The extrusion pass over features given by address, in one frame: the counter of building_id is
// a feature's position in this list.
std::expected<Extruded, ExtrudeError> extrude_selected(std::span<const ql_base::json::Value* const> features,
                                                       const project::LocalFrame& frame, double default_height);

// The extrusion of a list of features about (origin_lon, origin_lat).
std::expected<Extruded, ExtrudeError> footprints_to_dotbim_parts_with_attributes(
    std::span<const ql_base::json::Value> features, double origin_lon, double origin_lat, double default_height);

// A whole footprint document: the origin checked first, then the document's shape (an object
// whose `features` is an array, null or missing), then its features extruded.
std::expected<Extruded, ExtrudeError> extrude_document(const ql_base::json::Value& top, double origin_lon,
                                                       double origin_lat, double default_height);

// A footprint document read from its text in one pass, a feature at a time (no tree of the whole
// document), and written as the meshes map or as {"meshes": ..., "attributes": ...}. Fails with
// the call's message: the JSON reader's text first, then the origin, the shape and the first
// failing footprint. The text comes in pieces (see write_pieces).
std::expected<std::vector<std::string>, std::string> extrude_text(std::string_view text, double origin_lon,
                                                                  double origin_lat, double default_height,
                                                                  bool with_attributes);

// The JSON of the meshes map, or of {"meshes": ..., "attributes": ...}.
std::string write_meshes(const Extruded& e);
std::string write_with_attributes(const Extruded& e);
// The same text as write_meshes or write_with_attributes, in pieces that give it when joined in
// order; the meshes are rendered on the shared pool, a piece per run of buildings.
std::vector<std::string> write_pieces(const Extruded& e, bool with_attributes);
// The same texts appended to `out` (which the caller has sized).
void append_meshes(std::string& out, const Extruded& e);
void append_with_attributes(std::string& out, const Extruded& e);

}  // namespace ql_geo::extrude
