// Consistent winding and outward orientation, shell by shell: faces sharing a manifold edge
// are made to run it in opposite directions, each shell keeps the winding of its larger
// authored area, closed shells are turned to face outward, and open shells that continue a
// dominant shell in the same plane across a non-manifold edge adopt its winding.
//
// Faces are reversed in place by exchanging their second and third corner; positions are
// never changed. All arithmetic is in f64 (f32 positions are widened exactly on read), in a
// fixed operation order, so results are the same on every machine and thread count.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geo/mesh_clean/report.hpp"
#include "ql_geo/mesh_topology/topology.hpp"

namespace ql_geo::mesh_clean::orient {

using Face = std::array<std::uint32_t, 3>;
using ql_geo::mesh_topology::EdgeAdjacency;

// Returns one flip flag per face (1: the face leaves with the reverse of its incoming winding)
// and sets closed_components, open_components and non_manifold_edges of `report`.
// Preconditions: every vertex index below the position count, one rank per face (pairwise
// distinct), `adjacency` built from `faces`. A broken precondition is an InternalFault, and
// then nothing has been changed.
std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<double, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              CleanReport& report);
std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<float, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              CleanReport& report);
// The surface-preparation form: with `keep_open_authored`, open shells leave exactly as
// authored and no shell adopts a neighbour's winding; closed shells are still made consistent
// and turned outward.
std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<double, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              bool keep_open_authored, CleanReport& report);

// Working storage of one orientation call, kept by callers that orient many meshes in a row so
// that it is reused instead of allocated and freed per mesh.
struct OrientScratch {
  struct OwnRun {
    std::uint64_t edge, start, count;
  };
  std::vector<OwnRun> own;
  std::vector<std::uint8_t> own_count, visited, reversed, closed;
  mesh_topology::Shells shells;
  mesh_topology::TopologyScratch topology;
  std::vector<std::uint64_t> order, shell_of, queue, dom, place;
  std::vector<double> area;
};

// `orient` writing its flags into `flags` and using `scratch` for its working state.
template <class T>
std::expected<void, InternalFault> orient_into(std::span<const std::array<T, 3>> positions, std::span<Face> faces,
                                               const EdgeAdjacency& adjacency, std::span<const std::uint32_t> ranks,
                                               bool keep_open_authored, CleanReport& report,
                                               std::vector<std::uint8_t>& flags, OrientScratch& scratch);
extern template std::expected<void, InternalFault> orient_into<double>(std::span<const std::array<double, 3>>,
                                                                       std::span<Face>, const EdgeAdjacency&,
                                                                       std::span<const std::uint32_t>, bool,
                                                                       CleanReport&, std::vector<std::uint8_t>&,
                                                                       OrientScratch&);
extern template std::expected<void, InternalFault> orient_into<float>(std::span<const std::array<float, 3>>,
                                                                      std::span<Face>, const EdgeAdjacency&,
                                                                      std::span<const std::uint32_t>, bool,
                                                                      CleanReport&, std::vector<std::uint8_t>&,
                                                                      OrientScratch&);

// Breadth-first walk from the shell's first entry (the seed, never reversed) across manifold
// edges, reversing every reached face that runs the shared edge the same way as the face it
// was reached from. `visited` and `reversed` are per-face flags shared across the shells of one
// orientation call. Indices are trusted: `orient` checks them before calling.
void make_consistent(std::span<Face> faces, std::span<const std::uint64_t> shell, const EdgeAdjacency& adjacency,
                     std::span<const std::uint32_t> ranks, std::span<std::uint8_t> visited,
                     std::span<std::uint8_t> reversed);

}  // namespace ql_geo::mesh_clean::orient
