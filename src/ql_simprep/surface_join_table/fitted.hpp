// One job's share of a join's outline and cell-triangle table, as fitted from a synthesis or
// taken from the server's own cell triangles.
#pragma once

#include <cstdint>
#include <vector>

namespace ql_simprep::surface_join_table {

struct Fitted {
  std::vector<std::uint32_t> cell_counts;     // cell triangles per cell of the job (empty without them)
  std::vector<std::uint8_t> drawn;            // one byte per cell of the job (empty without them)
  std::vector<std::uint32_t> outline_counts;  // outline triangles per surface of the job
  std::vector<float> outline;                 // 6 values per outline triangle, surfaces in job order
};

}  // namespace ql_simprep::surface_join_table
