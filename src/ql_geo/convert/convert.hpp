// Two older helpers over flat meshes in the dotbim-style shape: meshes moved horizontally by the
// difference of two points, and one mesh wrapped into a complete .bim document with one element.
// `mesh_id`, `indices` (and, when wrapping, `coordinates`) are copied as the JSON values given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"

namespace ql_geo::convert {

// The array of meshes moved by (destination − origin) in x and y; a failure names the mesh:
// "mesh {i}: coordinates is not an array" / "non-numeric coordinate" /
// "coordinates length not divisible by 3".
std::expected<std::string, std::string> translate_meshes(const ql_base::json::Array& meshes, double origin_x,
                                                         double origin_y, double destination_x,
                                                         double destination_y);

// The same over the document text, read a mesh at a time (no tree of the whole array): the JSON
// reader's text (a top value that is not an array included) or the mesh's failure.
std::expected<std::string, std::string> translate_meshes_text(std::string_view text, double origin_x,
                                                              double origin_y, double destination_x,
                                                              double destination_y);

// The .bim document (schema "1.0.0") of one mesh and one element carrying `guid`.
std::string wrap_mesh_to_bim_file(const ql_base::json::Value& mesh, std::string_view guid);

}  // namespace ql_geo::convert
