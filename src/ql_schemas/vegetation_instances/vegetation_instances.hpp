// One template group of the compact vegetation-instances document, and the reading of the
// document's `groups` list from a parsed value. Structure only: the Base64 text is neither
// decoded nor compared with the id count here (the instances hash does that).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_schemas::vegetation_instances {

struct VegetationInstanceGroup {
  std::string template_id;  // wire name `template`: the tree template every tree is built from
  std::vector<std::string> ids;  // one per tree
  // Standard Base64 of four little-endian f64 per tree, in `ids` order (horizontal scale,
  // vertical scale, x, y), kept exactly as read.
  std::string instances_bin;

  friend bool operator==(const VegetationInstanceGroup&, const VegetationInstanceGroup&) = default;
};

// The whole document: the registry version it was made from and its groups.
struct VegetationInstances {
  std::string registry_version;  // wire name `registry-version`
  std::vector<VegetationInstanceGroup> groups;
};

// Reads the value of `groups`: an array of groups, each an object {template, ids, instances_bin}
// (other members ignored) or the array [template, ids, instances_bin]. The first failing group
// ends the reading with the reader's typed-record error (no position: the value is parsed).
std::expected<std::vector<VegetationInstanceGroup>, ql_base::json::Error> read_groups(
    const ql_base::json::Value& groups);

}  // namespace ql_schemas::vegetation_instances
