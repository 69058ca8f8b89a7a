// The report of one run that turns a tile's trees into boxes standing on its terrain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ql_simprep::vegetation_box {

struct TreeBoxReport {
  std::vector<std::string> already_meshed;  // trees not boxed because their ids are present, in entry order
  std::uint64_t trees = 0;                  // tree entries given
  std::uint64_t boxed = 0;                  // boxes made
  std::uint64_t seated = 0;                 // boxes whose base height came from the terrain
  std::uint64_t outside_tile = 0;           // boxes centred outside the square 0..512 on both axes
};

}  // namespace ql_simprep::vegetation_box
