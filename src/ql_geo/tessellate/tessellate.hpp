// Named layers of GeoJSON polygons turned into flat triangle meshes in the plane z = 0 of one local
// metre frame shared by every layer: its origin is the least longitude and the least latitude of
// every position in the document (all layers, all geometry types), taken separately. Rings are
// kept as given (closing positions stay, nothing is reoriented) and triangulated by ear clipping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geo::tessellate {

// The rings of one polygon: the outer ring, then the holes; positions as (lon, lat).
using Rings = std::vector<std::vector<std::pair<double, double>>>;

struct TessellateError {
  enum class Kind : std::uint8_t { Malformed, Triangulation };
  Kind kind;
  std::string layer;
  std::string message_text;

  std::string message() const;
};

TessellateError bad(std::string_view layer, std::string_view message);

// Lowers the running minima by every position under `value` (arrays of any depth; a position is an
// array whose first two elements are numbers).
void scan_min(const ql_base::json::Value& value, double& min_x, double& min_y);

// The coordinates of one polygon.
std::expected<Rings, TessellateError> parse_rings(std::string_view layer, const ql_base::json::Value& value);

// The whole conversion of a parsed document whose top value is an object: the output document as
// compact JSON ({layer: [flat mesh, …]}, every mesh_id 0).
std::expected<std::string, TessellateError> layers_to_dotbim(const ql_base::json::Value& document);

// The same from the document text without a tree of the whole document (each layer's features
// read one at a time); fails with the call's message: the reader's text first (a top value that is
// not an object included), then the first failing layer's.
std::expected<std::string, std::string> layers_to_dotbim_text(std::string_view text);

// The same text in pieces that give it when joined in order: features are read, and polygons
// triangulated and written, on the shared pool.
std::expected<std::vector<std::string>, std::string> layers_to_dotbim_pieces(std::string_view text);

}  // namespace ql_geo::tessellate
