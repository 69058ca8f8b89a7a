// The joined site arena of a tile range: every tile's five slot texts in one buffer, cut by
// 32-bit offsets, with the hash of every slot. Offsets are checked before the buffer is
// allocated, so a range beyond 4 GiB is refused without ever holding it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ql_geo::tiling::site_assign::arena::parts {

// One tile's part: the five slots concatenated, each slot's end counted from the tile's first
// byte, and each slot's hash (64 lowercase hex or empty).
struct TileBodies {
  std::string bytes;
  std::array<std::uint64_t, 5> slot_ends{};
  std::array<std::string, 5> hashes;
};

using TileResult = std::expected<TileBodies, std::string>;

struct ArenaParts {
  std::string bytes;
  std::vector<std::uint32_t> arena_offsets;  // 5 × n + 1: 0, then every slot end
  std::vector<std::string> hashes;           // 5 × n

  // The first failed tile in order wins; "the site arena exceeds 4 GiB" when an offset passes
  // 4294967295. Lengths are summed first and the buffer allocated once.
  static std::expected<ArenaParts, std::string> join(std::vector<TileResult> results);
};

}  // namespace ql_geo::tiling::site_assign::arena::parts
