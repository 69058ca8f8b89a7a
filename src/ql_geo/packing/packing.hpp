// Packing and unpacking of the two mesh wire blobs.
//
//   coordinate blob: x, y, z of every vertex as little-endian f32, each finite with |v| < 1e5
//                    (tile-local metres; recentre first, see ql_geo::frame::recenter_f32)
//   index blob:      three indices per triangle as little-endian 32-bit integers, each below
//                    2^31 so that readers taking the lanes as signed i32 see the same numbers
//
// The mesh leaf hash hashes exactly the bytes produced here, so packing and hashing agree bit
// for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::packing {

// The f32 a coordinate travels as, and whether the wire can carry it: finite with magnitude
// below 100000 after rounding (a NaN fails the comparison).
inline bool wire_f32(double x, float& out) noexcept {
  out = static_cast<float>(x);
  return std::fabs(out) < 100000.0f;
}

// Coordinates must be whole triples (CoordinatesLength); each is rounded to the nearest f32 and
// refused (CoordinateRange, carrying the f64 input) when that f32 is not finite or has magnitude
// 100000 or more, so 99999.999 (which rounds to 100000.0f) is refused.
std::expected<std::vector<std::uint8_t>, GeoError> coordinates_to_bytes(std::span<const double> coordinates);

// Indices of 2^31 or more are refused (PortableIndexRange); the count is not checked.
std::expected<std::vector<std::uint8_t>, GeoError> indices_to_bytes(std::span<const std::uint32_t> indices);

// The same packers producing the padded Base64 blob text directly.
std::expected<std::string, GeoError> pack_coordinates(std::span<const double> coordinates);
std::expected<std::string, GeoError> pack_indices(std::span<const std::uint32_t> indices);

// Every f32 lane of a coordinate blob (the count need not be a multiple of 3); a byte count
// that is not a multiple of 4 is PackedLength.
std::expected<std::vector<float>, GeoError> unpack_coordinates_enc(std::string_view text,
                                                                   bin_encoding::Encoding encoding);
// Every u32 lane of a raw index blob; no range or count check.
std::expected<std::vector<std::uint32_t>, GeoError> unpack_indices_enc(std::string_view text);

// The lane count of an index blob from its length and padding alone; other symbols are not
// examined.
std::expected<std::uint64_t, GeoError> packed_index_count(std::string_view text);

// One mesh packed for the wire, or the reason the wire cannot carry it (a well-formed mesh with
// a coordinate beyond the f32 tile-local range or an index of 2^31 or more).
struct MeshBlobs {
  std::string coordinates_bin;
  std::string indices_bin;
};
struct NotRepresentable {
  std::string reason;
};
using PackedMesh = std::variant<MeshBlobs, NotRepresentable>;

// Malformed meshes are errors, first failure wins: coordinate count not a multiple of 3, index
// count not a multiple of 3, a non-finite coordinate, an index not below the vertex count.
std::expected<PackedMesh, GeoError> pack_mesh(std::span<const double> coordinates,
                                              std::span<const std::uint32_t> indices);

}  // namespace ql_geo::packing
