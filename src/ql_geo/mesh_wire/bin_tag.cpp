/*
 * Reads the blob-encoding tag from a JSON string or value, and turns coordinate blobs, index blobs
 * and plain coordinate lists into the positions, index lanes and finished mesh that both wire mesh
 * readers return. An Unknown tag is refused only when positions_from_blob or indices_from_blob
 * calls encoding_of, so capturing a tag never fails. Each decoder judges lengths after decoding,
 * so a decoding fault wins over a length fault, and finish checks the index count before any index
 * range.
 */
#include "ql_geo/mesh_wire/bin_tag.hpp"

#include <bit>
#include <cstring>

#include "ql_base/json/plain_writer.hpp"
#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/geo_error.hpp"
#include "ql_geo/packing/packing.hpp"

namespace ql_geo::mesh_wire {

// Lanes are moved out of decoded bytes with memcpy, which yields the wire's little-endian values
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "blob lanes are copied as little-endian");

BinTag BinTag::from_string(std::string_view tag) {
  if (tag == "raw") return {};
  if (tag == "deflate") return {Kind::Deflate, {}};
  return {Kind::Unknown, std::string(tag)};
}

BinTag BinTag::from_value(const ql_base::json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return from_string(value.as_string());
  // A number, boolean, array or object tag becomes Unknown with its compact JSON text, which the
  // later refusal message carries.
  return {Kind::Unknown, ql_base::json::to_plain(value)};
}

namespace assemble {
namespace {

std::expected<bin_encoding::Encoding, std::string> encoding_of(const BinTag& tag) {
  switch (tag.kind) {
    case BinTag::Kind::Raw: return bin_encoding::Encoding::Raw;
    case BinTag::Kind::Deflate: return bin_encoding::Encoding::Deflate;
    case BinTag::Kind::Unknown: break;
  }
  return std::unexpected(GeoError::unknown_bin_encoding(tag.unknown).message());
}

}  // namespace

std::expected<Positions, std::string> positions_from_blob(std::string_view text, const BinTag& tag) {
  auto encoding = encoding_of(tag);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  auto lanes = packing::unpack_coordinates_enc(text, *encoding);
  if (!lanes) return std::unexpected(lanes.error().message());
  // Checked after decoding, so a decode fault wins; 9 lanes give 3 positions, while 10 lanes fail
  // here.
  if (lanes->size() % 3 != 0) return std::unexpected(std::string(kCoordinatesLength));
  Positions out(lanes->size() / 3);
  for (std::size_t v = 0; v < out.size(); ++v)
    for (std::size_t k = 0; k < 3; ++k) out[v][k] = static_cast<double>((*lanes)[3 * v + k]);
  return out;
}

std::expected<Positions, std::string> positions_from_values(const std::vector<double>& values) {
  if (values.size() % 3 != 0) return std::unexpected(std::string(kCoordinatesLength));
  // Rounded through single precision so that both wire forms read to the same positions; a
  // magnitude beyond the f32 range becomes an infinity of its sign.
  // Written element by element: GCC 12 at -O2 and above vectorizes the three-value brace form of
  // this loop into code that drops the narrowing of the first two ordinates.
  Positions out(values.size() / 3);
  for (std::size_t v = 0; v < out.size(); ++v)
    for (std::size_t k = 0; k < 3; ++k) out[v][k] = static_cast<double>(static_cast<float>(values[3 * v + k]));
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> indices_from_blob(std::string_view text, const BinTag& tag) {
  auto encoding = encoding_of(tag);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  // Raw blobs decode straight into u32 lanes; a Deflate blob is inflated to bytes first, then its
  // length is checked and the bytes are cut into lanes.
  if (*encoding == bin_encoding::Encoding::Raw) {
    auto lanes = packing::unpack_indices_enc(text);
    if (!lanes) return std::unexpected(lanes.error().message());
    return std::move(*lanes);
  }
  auto bytes = bin_encoding::decode_blob(text, *encoding);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (bytes->size() % 4 != 0) return std::unexpected(GeoError::packed_length(bytes->size(), 4).message());
  std::vector<std::uint32_t> lanes(bytes->size() / 4);
  if (!lanes.empty()) std::memcpy(lanes.data(), bytes->data(), bytes->size());
  return lanes;
}

std::expected<mesh::ReadMesh, std::string> finish(Positions&& positions, const std::vector<std::uint32_t>& indices) {
  // The count is checked before any range, so a list of 4 indices fails on length even when one of
  // them is out of range.
  if (indices.size() % 3 != 0) return std::unexpected(std::string(kIndicesLength));
  const std::uint64_t vertices = positions.size();
  // With 3 positions, indices 0 to 2 pass and 3 fails with a message naming the index and the
  // count.
  for (std::uint32_t i : indices)
    if (i >= vertices) return std::unexpected(GeoError::index_out_of_range(i, vertices).message());
  mesh::ReadMesh out;
  out.positions = std::move(positions);
  out.triangles.resize(indices.size() / 3);
  for (std::size_t t = 0; t < out.triangles.size(); ++t)
    out.triangles[t] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
  return out;
}

}  // namespace assemble
}  // namespace ql_geo::mesh_wire
