// Vegetation instances: trees grouped by template, each tree its id and four exact doubles
// (horizontal scale, vertical scale, east and north offset), and their expansion back into the
// very meshes that direct meshing computes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/error.hpp"
#include "ql_schemas/vegetation_instances/vegetation_instances.hpp"
#include "ql_simprep/vegetation/vegetation.hpp"

namespace ql_simprep::instances {

// Reads an instances document (object or positional form at the top and in every group; unknown
// members skipped; a repeated member refused), with the reader's positioned texts.
std::expected<ql_schemas::vegetation_instances::VegetationInstances, ql_base::json::Error> read_document(
    std::string_view text);

// Checks a Base64 text the way decode_into does, reporting the same first fault, without a
// buffer for the decoded bytes.
std::expected<void, ql_base::base64::Fault> check_base64(std::string_view text) noexcept;

// The meshes of a document as the compact JSON text of an object keyed by tree id (an id given
// twice keeps its first position and its last mesh); the version, then every group's template
// and tuples, then every group's triangles are checked, the first failure returned.
std::expected<std::string, vegetation::VegetationError> expand_instances(
    const ql_schemas::vegetation_instances::VegetationInstances& doc, const vegetation::ClientModels& models,
    std::string_view expected_registry_version);

// The instances document of tree point features (its compact JSON text), or a message.
std::expected<std::string, std::string> instances_from_points(std::string_view features, double reference_lon,
                                                              double reference_lat, std::string_view registry,
                                                              std::string_view registry_version);

}  // namespace ql_simprep::instances
