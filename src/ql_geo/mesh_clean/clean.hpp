// Cleans one triangle mesh without tolerance: exact weld, degenerate and duplicate faces
// dropped, winding made consistent with the authored majority, closed shells turned outward,
// and every step counted. Same algorithm over f64 and f32 positions (f32 widened exactly for
// all geometry; only the weld key is 32-bit).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ql_geo/mesh_clean/report.hpp"
#include "ql_geo/mesh_weld/weld_error.hpp"

namespace ql_geo::mesh_clean {

using Face = std::array<std::uint32_t, 3>;
using mesh_weld::WeldError;

template <class T>
struct Cleaned {
  std::vector<Face> faces;
  // Empty ("unchanged") when the weld merged nothing: the caller's positions are the output.
  std::optional<std::vector<std::array<T, 3>>> positions;
  CleanReport report;
};

// Either an input error (WeldError, the only way a clean can fail on input) or a broken
// internal invariant, which hosts must report as a fault rather than as bad input.
class CleanError {
 public:
  CleanError(WeldError e) : v_(std::move(e)) {}
  CleanError(InternalFault f) : v_(std::move(f)) {}
  bool is_fault() const { return std::holds_alternative<InternalFault>(v_); }
  const WeldError* weld_error() const { return std::get_if<WeldError>(&v_); }
  std::string message() const {
    return is_fault() ? std::get<InternalFault>(v_).message() : std::get<WeldError>(v_).message();
  }
  friend bool operator==(const CleanError&, const CleanError&) = default;

 private:
  std::variant<WeldError, InternalFault> v_;
};

// The input lists are never modified.
template <class T>
std::expected<Cleaned<T>, CleanError> clean_mesh(std::span<const std::array<T, 3>> positions,
                                                 std::span<const Face> faces);

extern template std::expected<Cleaned<double>, CleanError> clean_mesh<double>(
    std::span<const std::array<double, 3>>, std::span<const Face>);
extern template std::expected<Cleaned<float>, CleanError> clean_mesh<float>(std::span<const std::array<float, 3>>,
                                                                            std::span<const Face>);

namespace detail {
// What `clean_into` wrote: the first `positions` entries of its position room and the first
// `faces` entries of its face room.
struct CleanedInto {
  std::uint64_t positions;
  std::uint64_t faces;
  CleanReport report;
};
// `clean_mesh` writing its output into caller storage with room for the input sizes (the
// output never grows), with no allocation once this thread's working storage has grown. The
// positions are always written, copied from the input when the weld merged nothing.
template <class T>
std::expected<CleanedInto, CleanError> clean_into(std::span<const std::array<T, 3>> positions,
                                                  std::span<const Face> faces, std::span<std::array<T, 3>> out_positions,
                                                  std::span<Face> out_faces);
// The number of positions `clean_into` will write for this mesh (what its weld keeps), found
// by the weld alone; std::nullopt where the weld refuses the mesh (the clean then fails too).
template <class T>
std::optional<std::uint64_t> kept_positions(std::span<const std::array<T, 3>> positions, std::span<const Face> faces);
}  // namespace detail

// Position ranks and face ranks, exposed for the orientation callers that rank their own
// faces. Position rank: order of (x + 0.0, y + 0.0, z + 0.0) as f64 bit patterns taken as
// unsigned integers, then index. Face rank: order of (lo, mid, hi, parity) of the corners'
// position ranks, then face index.
template <class T>
std::vector<std::uint32_t> position_ranks(std::span<const std::array<T, 3>> positions);
std::vector<std::uint32_t> face_ranks(std::span<const Face> faces, std::span<const std::uint32_t> position_ranks);

}  // namespace ql_geo::mesh_clean
