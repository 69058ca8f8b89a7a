// One tree mesh of the vegetation code, as tile artifacts carry it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_simprep::vegetation_mesh {

struct VegetationMesh {
  std::string id;
  std::vector<std::array<double, 3>> coordinates;
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::optional<ql_base::json::Value> transmissivity;
  std::uint64_t mesh_id = 0;  // the tree's ordinal among the entries it was made from
};

}  // namespace ql_simprep::vegetation_mesh
