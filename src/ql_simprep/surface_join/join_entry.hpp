// One job of a surface join as the kernel receives it, owned by it.
#pragma once

#include <array>
#include <string>

#include "ql_geo/surface_archive/surface_archive.hpp"

namespace ql_simprep::surface_join {

struct JoinEntry {
  std::string entry_id;                              // the canonical order's key, named by messages
  ql_geo::surface_archive::SurfaceJobDecode decode;  // the job's decoded surface result
  std::array<double, 2> anchor{};                    // tile south-west offset (x, y), metres
};

}  // namespace ql_simprep::surface_join
