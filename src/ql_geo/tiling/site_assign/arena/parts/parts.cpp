#include "ql_geo/tiling/site_assign/arena/parts/parts.hpp"

#include <limits>
#include <utility>

namespace ql_geo::tiling::site_assign::arena::parts {

std::expected<ArenaParts, std::string> ArenaParts::join(std::vector<TileResult> results) {
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  // First pass: the first failure in tile order, and every offset checked, before allocating.
  std::uint64_t total = 0;
  for (const TileResult& r : results) {
    if (!r) return std::unexpected(r.error());
    for (std::uint64_t e : r->slot_ends)
      if (e > kMaxOffset || total + e > kMaxOffset) return std::unexpected(std::string("the site arena exceeds 4 GiB"));
    const std::uint64_t size = r->bytes.size();
    if (size > kMaxOffset || total + size > kMaxOffset) {
      // Bytes past the last slot end (none in a well-formed tile) would not be addressable.
      return std::unexpected(std::string("the site arena exceeds 4 GiB"));
    }
    total += size;
  }
  ArenaParts out;
  out.bytes.reserve(static_cast<std::size_t>(total));
  out.arena_offsets.reserve(5 * results.size() + 1);
  out.hashes.reserve(5 * results.size());
  out.arena_offsets.push_back(0);
  for (TileResult& r : results) {
    const std::uint64_t base = out.bytes.size();
    for (std::uint64_t e : r->slot_ends) out.arena_offsets.push_back(static_cast<std::uint32_t>(base + e));
    out.bytes += r->bytes;
    for (std::string& h : r->hashes) out.hashes.push_back(std::move(h));
    std::string().swap(r->bytes);  // each tile's buffer goes as soon as it is copied
  }
  return out;
}

}  // namespace ql_geo::tiling::site_assign::arena::parts
