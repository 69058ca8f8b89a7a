// A request body read into the input of the frame encoder: the mesh groups, the vegetation
// (meshes and Point features), the ground materials, the vegetation instances and the sensor
// points. Values are borrowed from the parsed body, which must outlive the input.
#pragma once

#include <expected>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/vegetation_box/tree_box_report.hpp"

namespace ql_simprep::site_artifacts::body {

namespace json = ql_base::json;

struct BodyInput {
  encode::ArtifactInput input;
  std::optional<vegetation_box::TreeBoxReport> report;  // a body is never boxed: always empty
};

// `preserve_body_shape`: nulls count as absent groups, booleans as coordinates, and an empty
// vegetation group is kept.
std::expected<BodyInput, std::string> body_input(const json::Value& body, bool preserve_body_shape);

// The same reading from the body's text, without a tree of its meshes: the text is checked whole
// first (its syntax faults come first), mesh coordinates and indices are read straight into their
// lists, and only the other values the input borrows are parsed and held here. Gives the same
// input and the same failures as body_input on the parsed text.
struct ReadBody {
  std::vector<std::unique_ptr<json::Value>> held;
  BodyInput body;
};
std::expected<ReadBody, std::string> read_body(std::string_view text, bool preserve_body_shape);

// One mesh object; `accept_booleans`: JSON booleans count as the coordinates 1.0 and 0.0.
std::expected<encode::MeshIn, std::string> mesh_from_value_with_bool(std::string_view group, std::string_view id,
                                                                     const json::Value& value, bool accept_booleans);

// Every member but "coordinates" and "indices", in member order.
json::Value attributes(const json::Object& members);

}  // namespace ql_simprep::site_artifacts::body
