/*
 * Builds the mask identity. The parameters are written in a fixed order into a little-endian byte
 * preimage held on the stack, and the SHA-256 of that preimage is returned as lowercase hex.
 */
#include "ql_geo/surfgrid/mask_hash.hpp"

#include <cstring>

#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"

namespace ql_geo::surfgrid {

namespace {

// The whole mask preimage is at most 208 bytes: it is written into a fixed buffer and digested
// in one step, without a streaming context.
class ShortPreimage {
 public:
  explicit ShortPreimage(std::string_view tag) { bytes(tag); }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  // Copies the double's raw bit pattern unchanged.
  void f64_bits(double v) { raw(&v, 8); }
  void bytes(std::string_view s) { raw(s.data(), s.size()); }
  // The length goes first as a u64, so neighbouring strings cannot run together: "ab" then "c" and
  // "a" then "bc" give different bytes.
  void framed(std::string_view s) {
    u64(s.size());
    bytes(s);
  }
  std::string_view view() const { return {buffer_, used_}; }

 private:
  void raw(const void* p, std::size_t n) {
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
  }
  // Integers and doubles are copied in native byte order, which this check pins to little endian
  // so the identity is the same on every host.
  static_assert(std::endian::native == std::endian::little);
  char buffer_[256];
  std::size_t used_ = 0;
};

}  // namespace

std::expected<std::string, GeoError> mask_hash(std::string_view geo_hash, std::optional<std::string_view> terrain_hash,
                                               const SynthesisParams& p) {
  namespace gl = geo_hash_layout;
  // The geometry hash is validated before anything is written.
  if (!geo_hash::is_identity(geo_hash)) return std::unexpected(gl::not_identity(geo_hash));
  ShortPreimage pre(kMaskTag);  // 14 + 4 + 64 + 65 + 15 + 24 + 8 + 2 + 12 bytes at most
  pre.u32(p.surfgrid_version);
  pre.bytes(geo_hash);
  // Terrain is checked before the floats, so the first failing field in preimage order is the one
  // reported.
  if (auto ok = gl::write_terrain(pre, terrain_hash); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = gl::write_mode_and_floats(pre, p); !ok) return std::unexpected(std::move(ok.error()));
  pre.u64(p.max_sensors);
  pre.u8(p.partial_cells ? 1 : 0);
  pre.u8(p.emit_cell_tris ? 1 : 0);
  pre.framed(mesh_clean::tag(p.mesh_cleaning));
  // The digest covers exactly the bytes written so far.
  return geo_hash::hex_lower(ql_base::digest::sha256(pre.view()));
}

}  // namespace ql_geo::surfgrid
