/*
 * Encodes and decodes a frame's outline triangles for the export. write_outline appends a u32
 * triangle count, then each of the six values per triangle as a u16 fraction of the frame extent,
 * with even positions taken against nu and odd positions against nv. read_outline reads the same
 * layout back through a cursor and charges the decode budget before it allocates. Both calls must
 * use the same nu and nv, because the stored values mean something only relative to them.
 */
#include "ql_simprep/facade_layout_export/facade_layout_export_outline.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_outline {

namespace io = facade_layout_export_io;

std::expected<void, std::string> write_outline(std::string& out, const std::string& key,
                                               const std::vector<float>& outline, std::uint32_t nu, std::uint32_t nv) {
  // Six values make one triangle of three (u, v) points, and a remainder is refused before
  // anything is appended. A coordinate refused inside the loop below leaves the count and the
  // earlier values already in out.
  if (outline.size() % 6 != 0)
    return std::unexpected(io::fail_text("frame " + ql_base::debug_quote::quoted(key) + " outline has " +
                                         std::to_string(outline.size()) + " values, not whole triangles"));
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(outline.size() / 6));
  for (std::size_t j = 0; j < outline.size(); ++j) {
    const std::uint32_t e = j % 2 == 0 ? nu : nv;
    const double x = outline[j];
    const double r = x / static_cast<double>(e);
    // The negated test also refuses a NaN ratio. An extent of 0 makes every ratio infinite or NaN,
    // so it is always refused. The 0.00001 slack lets through values that lie a rounding step past
    // an edge.
    if (!(r >= -0.00001 && r <= 1.00001))
      return std::unexpected(io::fail_text("frame " + ql_base::debug_quote::quoted(key) + " outline coordinate " +
                                           ql_base::numtext::plain_decimal(x) + " is outside the frame (extent " +
                                           std::to_string(e) + " cells)"));
    // Example: nu = 10 and u = 2.5 give r = 0.25 and 16383.75, which is stored as 16384; read
    // back, it becomes 16384 / 65535 × 10 ≈ 2.50004. The outer clamp keeps the cast inside the u16
    // range.
    const double s = std::clamp(std::round(std::clamp(r, 0.0, 1.0) * 65535.0), 0.0, 65535.0);
    io::write_le<std::uint16_t>(out, static_cast<std::uint16_t>(s));
  }
  return {};
}

std::expected<std::vector<float>, std::string> read_outline(io::Cursor& cur, io::DecodeBudget& budget,
                                                            std::uint32_t nu, std::uint32_t nv) {
  auto t = cur.read_count(12);
  if (!t) return std::unexpected(std::move(t.error()));
  // The budget is charged three vertices per triangle before the 6T-float vector is allocated, so
  // an oversized count is refused without that allocation.
  if (auto s = budget.spend(3ull * *t, "outline vertices"); !s) return std::unexpected(std::move(s.error()));
  std::vector<float> out(6ull * *t);
  for (std::size_t j = 0; j < out.size(); ++j) {
    auto v = cur.read<std::uint16_t>();
    if (!v) return std::unexpected(std::move(v.error()));
    const double e = j % 2 == 0 ? nu : nv;
    out[j] = static_cast<float>((static_cast<double>(*v) / 65535.0) * e);
  }
  return out;
}

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_outline
