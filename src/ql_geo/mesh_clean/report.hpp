// What one mesh clean did, counted step by step. Hosts receive the seven counts in this order.
#pragma once

#include <cstdint>
#include <string>

namespace ql_geo::mesh_clean {

struct CleanReport {
  std::uint64_t vertices_welded = 0;
  std::uint64_t degenerate_faces_removed = 0;
  std::uint64_t duplicate_faces_removed = 0;
  std::uint64_t faces_flipped = 0;
  std::uint64_t closed_components = 0;  // set by the last orientation run
  std::uint64_t open_components = 0;    // set by the last orientation run
  std::uint64_t non_manifold_edges = 0; // set by the last orientation run

  // A clean changed nothing exactly when this is 0: positions unchanged, faces as given.
  std::uint64_t changes() const {
    return vertices_welded + degenerate_faces_removed + duplicate_faces_removed + faces_flipped;
  }

  friend bool operator==(const CleanReport&, const CleanReport&) = default;
};

// A broken precondition of a kernel call (an invariant that valid and invalid input alike must
// never reach). Hosts raise it as an internal fault, never as an input error.
struct InternalFault {
  std::string detail;
  std::string message() const { return "internal fault in mesh cleaning: " + detail; }
  friend bool operator==(const InternalFault&, const InternalFault&) = default;
};

}  // namespace ql_geo::mesh_clean
