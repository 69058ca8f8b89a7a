/*
 * Converts f64 coordinates to f32 lanes and u32 indices to little-endian bytes or Base64 text, and
 * decodes blobs back into lanes. Both checks test a whole block in one pass and rescan it only to
 * name the first offending value. pack_mesh validates shape, finiteness and index range first and
 * only then packs, so what the wire cannot carry comes back as NotRepresentable rather than as an
 * error.
 */
#include "ql_geo/packing/packing.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "ql_base/base64/base64.hpp"

namespace ql_geo::packing {

// Lanes are copied to and from bytes with memcpy, which matches the little-endian wire only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "blob lanes are copied as little-endian bytes");

namespace b64 = ql_base::base64;
namespace be = ql_geo::bin_encoding;

namespace {

constexpr std::uint32_t kPortableLimit = 0x80000000u;  // 2^31

inline bool f32_in_range(float f) { return std::fabs(f) < 100000.0f; }

// Converts a block to f32, checking the whole block with one branch; on a fault, the first
// offending input value.
inline bool convert_block(const double* in, std::size_t n, float* out, double* offending) {
  // The result of every wire_f32 call is ANDed in, so the common all-good block takes no branch
  // per value; the second pass runs only on a fault.
  bool ok = true;
  for (std::size_t j = 0; j < n; ++j) {
    ok &= wire_f32(in[j], out[j]);
  }
  if (ok) [[likely]]
    return true;
  // The offender is found by testing the converted values against f32_in_range, and its input
  // value is reported.
  for (std::size_t j = 0; j < n; ++j)
    if (!f32_in_range(out[j])) {
      *offending = in[j];
      break;
    }
  return false;
}

inline bool indices_block_ok(const std::uint32_t* in, std::size_t n, std::uint32_t* offending) {
  std::uint32_t any = 0;
  // ORing every index sets the top bit exactly when some index is at least 2^31: 0x80000001 sets
  // it, 0x7FFFFFFF does not.
  for (std::size_t j = 0; j < n; ++j) any |= in[j];
  if (!(any & kPortableLimit)) [[likely]]
    return true;
  for (std::size_t j = 0; j < n; ++j)
    if (in[j] >= kPortableLimit) {
      *offending = in[j];
      break;
    }
  return false;
}

// Blocks of 768 values: 3072 bytes, a multiple of 3, so each block encodes to whole quads.
constexpr std::size_t kBlock = 768;

}  // namespace

std::expected<std::vector<std::uint8_t>, GeoError> coordinates_to_bytes(std::span<const double> coordinates) {
  if (coordinates.size() % 3 != 0) return std::unexpected(GeoError::coordinates_length(coordinates.size()));
  std::vector<std::uint8_t> out(coordinates.size() * 4);
  float block[kBlock];
  for (std::size_t at = 0; at < coordinates.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, coordinates.size() - at);
    double bad = 0;
    if (!convert_block(coordinates.data() + at, n, block, &bad)) return std::unexpected(GeoError::coordinate_range(bad));
    // The block starting at value at is written at byte at * 4, since each value becomes four
    // bytes.
    std::memcpy(out.data() + at * 4, block, n * 4);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, GeoError> indices_to_bytes(std::span<const std::uint32_t> indices) {
  std::uint32_t bad = 0;
  if (!indices_block_ok(indices.data(), indices.size(), &bad)) return std::unexpected(GeoError::portable_index_range(bad));
  std::vector<std::uint8_t> out(indices.size() * 4);
  if (!indices.empty()) std::memcpy(out.data(), indices.data(), indices.size() * 4);
  return out;
}

std::expected<std::string, GeoError> pack_coordinates(std::span<const double> coordinates) {
  if (coordinates.size() % 3 != 0) return std::unexpected(GeoError::coordinates_length(coordinates.size()));
  // Converted and encoded block by block: no intermediate byte buffer of the whole mesh.
  std::string text(b64::encoded_size(coordinates.size() * 4), '\0');
  float block[kBlock];
  for (std::size_t at = 0; at < coordinates.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, coordinates.size() - at);
    double bad = 0;
    if (!convert_block(coordinates.data() + at, n, block, &bad)) return std::unexpected(GeoError::coordinate_range(bad));
    // A full block is 3072 bytes, which encode to 4096 characters, so each block writes at offset
    // at / 3 * 16: the second block (at = 768) starts at character 4096.
    b64::encode_into({reinterpret_cast<const std::uint8_t*>(block), n * 4}, text.data() + at / 3 * 16);
  }
  return text;
}

std::expected<std::string, GeoError> pack_indices(std::span<const std::uint32_t> indices) {
  std::uint32_t bad = 0;
  if (!indices_block_ok(indices.data(), indices.size(), &bad)) return std::unexpected(GeoError::portable_index_range(bad));
  // Indices are range-checked before encoding, and the input's own bytes are handed to the
  // encoder.
  return b64::encode({reinterpret_cast<const std::uint8_t*>(indices.data()), indices.size() * 4});
}

std::expected<std::vector<float>, GeoError> unpack_coordinates_enc(std::string_view text, be::Encoding encoding) {
  // Raw text whose decoded size is a multiple of four decodes straight into the lanes; deflate
  // text and any other size take the general path below.
  if (encoding == be::Encoding::Raw) {
    const auto size = be::raw_decoded_size(text, be::MAX_INFLATED_BYTES);
    if (!size) return std::unexpected(size.error());
    if (*size % 4 == 0) {
      // Decoded straight into the lanes.
      std::vector<float> lanes(*size / 4);
      if (auto ok = be::raw_decode_into(text, reinterpret_cast<std::uint8_t*>(lanes.data())); !ok)
        return std::unexpected(ok.error());
      return lanes;
    }
  }
  // A symbol fault takes precedence over the length fault, so decode before judging the length.
  auto bytes = be::decode_blob(text, encoding);
  if (!bytes) return std::unexpected(bytes.error());
  // Example: a raw blob decoding to 10 bytes fails here with packed_length(10, 4), after any
  // symbol fault has been reported first.
  if (bytes->size() % 4 != 0) return std::unexpected(GeoError::packed_length(bytes->size(), 4));
  std::vector<float> lanes(bytes->size() / 4);
  if (!lanes.empty()) std::memcpy(lanes.data(), bytes->data(), bytes->size());
  return lanes;
}

std::expected<std::vector<std::uint32_t>, GeoError> unpack_indices_enc(std::string_view text) {
  const auto size = be::raw_decoded_size(text, be::MAX_INFLATED_BYTES);
  if (!size) return std::unexpected(size.error());
  if (*size % 4 == 0) {
    std::vector<std::uint32_t> lanes(*size / 4);
    if (auto ok = be::raw_decode_into(text, reinterpret_cast<std::uint8_t*>(lanes.data())); !ok)
      return std::unexpected(ok.error());
    return lanes;
  }
  // A size that is not a multiple of four is still decoded, so a symbol fault is reported before
  // the length fault, as for coordinates.
  std::vector<std::uint8_t> bytes(*size);
  if (auto ok = be::raw_decode_into(text, bytes.data()); !ok) return std::unexpected(ok.error());
  return std::unexpected(GeoError::packed_length(bytes.size(), 4));
}

std::expected<std::uint64_t, GeoError> packed_index_count(std::string_view text) {
  // Counts indices from the Base64 layout alone, without decoding: 16 unpadded characters are 12
  // bytes, hence 3 indices.
  const auto shape = b64::layout(text);
  if (!shape) return std::unexpected(GeoError::invalid_base64(shape.error().message()));
  if (shape->decoded_size % 4 != 0) return std::unexpected(GeoError::packed_length(shape->decoded_size, 4));
  return shape->decoded_size / 4;
}

std::expected<PackedMesh, GeoError> pack_mesh(std::span<const double> coordinates,
                                              std::span<const std::uint32_t> indices) {
  if (coordinates.size() % 3 != 0) return std::unexpected(GeoError::coordinates_length(coordinates.size()));
  if (indices.size() % 3 != 0) return std::unexpected(GeoError::indices_length(indices.size()));
  // Finiteness is checked for every coordinate before any index, so a NaN is reported even when an
  // index is also out of range.
  for (const double c : coordinates)
    if (!std::isfinite(c)) return std::unexpected(GeoError::coordinate_range(c));
  const std::uint64_t vertices = coordinates.size() / 3;
  for (const std::uint32_t i : indices)
    if (i >= vertices) return std::unexpected(GeoError::index_out_of_range(i, vertices));

  // From here the mesh is well formed; what the wire cannot carry is an answer, not an error.
  auto coordinates_bin = pack_coordinates(coordinates);
  // A conversion or index-range fault here becomes NotRepresentable, carrying the error's message.
  if (!coordinates_bin) return NotRepresentable{coordinates_bin.error().message()};
  auto indices_bin = pack_indices(indices);
  if (!indices_bin) return NotRepresentable{indices_bin.error().message()};
  return MeshBlobs{std::move(*coordinates_bin), std::move(*indices_bin)};
}

}  // namespace ql_geo::packing
