// The "coordinates_bin_encoding" / "indices_bin_encoding" tag of a wire mesh blob, and the mesh
// assembly steps both wire mesh readers share.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/mesh_wire/read.hpp"

namespace ql_geo::mesh_wire {

// An absent or null tag and "raw" mean raw Base64; "deflate" a zlib stream inside the Base64.
// Any other tag is kept to be refused when its blob is decoded: a reader must never take a blob
// it cannot decode for raw bytes.
struct BinTag {
  enum class Kind : std::uint8_t { Raw, Deflate, Unknown };
  Kind kind = Kind::Raw;
  std::string unknown;  // the tag as text (a string's content, any other value's compact JSON)

  static BinTag from_value(const ql_base::json::Value& value);
  static BinTag from_string(std::string_view tag);
};

namespace assemble {

using Positions = std::vector<std::array<double, 3>>;

// A coordinate blob: f32 lanes, whole triples, widened exactly.
std::expected<Positions, std::string> positions_from_blob(std::string_view text, const BinTag& tag);
// Coordinate values already checked to be numbers: whole triples, each rounded through f32.
std::expected<Positions, std::string> positions_from_values(const std::vector<double>& values);
// An index blob: u32 lanes.
std::expected<std::vector<std::uint32_t>, std::string> indices_from_blob(std::string_view text, const BinTag& tag);
// Whole triangles, each index below the vertex count.
std::expected<mesh::ReadMesh, std::string> finish(Positions&& positions, const std::vector<std::uint32_t>& indices);

inline constexpr std::string_view kMissingCoordinates = "missing coordinates / coordinates_bin";
inline constexpr std::string_view kNonNumericCoordinate = "non-numeric coordinate";
inline constexpr std::string_view kCoordinatesLength = "coordinates length not a multiple of 3";
inline constexpr std::string_view kMissingIndices = "missing indices / indices_bin";
inline constexpr std::string_view kNonIntegerIndex = "non-integer index";
inline constexpr std::string_view kIndicesLength = "indices length not a multiple of 3";

}  // namespace assemble
}  // namespace ql_geo::mesh_wire
