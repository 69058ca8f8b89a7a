#include "ql_geo/tiling/site_assign/arena/parts/parts.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "ql_base/parallel/parallel.hpp"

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
  out.arena_offsets.reserve(5 * results.size() + 1);
  out.hashes.reserve(5 * results.size());
  out.arena_offsets.push_back(0);
  std::vector<std::size_t> bases;
  bases.reserve(results.size());
  std::uint64_t base = 0;
  for (TileResult& r : results) {
    bases.push_back(static_cast<std::size_t>(base));
    for (std::uint64_t e : r->slot_ends) out.arena_offsets.push_back(static_cast<std::uint32_t>(base + e));
    for (std::string& h : r->hashes) out.hashes.push_back(std::move(h));
    base += r->bytes.size();
  }
  // The tiles are copied to their places side by side: the copy, and the first touch of the
  // buffer's fresh pages, are spread over the pool. Each tile's buffer goes as soon as it is copied.
  out.bytes.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* buffer, std::size_t) {
    ql_base::parallel::for_each_index(results.size(), [&](std::size_t t) {
      std::string& bytes = results[t]->bytes;
      if (!bytes.empty()) std::memcpy(buffer + bases[t], bytes.data(), bytes.size());
      std::string().swap(bytes);
    });
    return static_cast<std::size_t>(total);
  });
  return out;
}

}  // namespace ql_geo::tiling::site_assign::arena::parts
