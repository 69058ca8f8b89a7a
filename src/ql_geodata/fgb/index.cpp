/*
 * Computes the packed R-tree's level layout and byte size from the feature count and node size
 * alone, and decodes single 40-byte nodes.
 */
#include "ql_geodata/fgb/index.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "ql_base/le/le.hpp"

namespace ql_geodata::fgb {

FgbError index_overflow(std::uint64_t items, std::uint16_t node_size) {
  return FgbError("packed R-tree index of " + std::to_string(items) + " features with node size " +
                  std::to_string(node_size) + " exceeds 2^64 bytes");
}

// Worked example: 5 items with node size 2 give level counts 5, 3, 2, 1 and a total of 11. The
// ranges are root [0,1), then [1,3), [3,6), and leaves [6,11).
std::expected<Levels, FgbError> levels(std::uint64_t items, std::uint16_t node_size) {
  if (items == 0 || node_size < 2) return Levels{};  // no tree (the loop below would not end)
  // Level counts from the leaves up; the loop runs at least once.
  std::vector<std::uint64_t> counts{items};
  std::uint64_t total = items;
  std::uint64_t k = items;
  do {
    // This is ceiling division: the number of parent nodes needed to hold k children.
    k = k / node_size + (k % node_size != 0);
    // The overflow test runs before the addition, so `total` never wraps.
    if (total > UINT64_MAX - k) return std::unexpected(index_overflow(items, node_size));
    total += k;
    counts.push_back(k);
  } while (k != 1);
  // The byte size, total × 40, must also fit in 64 bits.
  if (total > UINT64_MAX / kNodeBytes) return std::unexpected(index_overflow(items, node_size));
  Levels out;
  out.total = total;
  out.start.resize(counts.size());
  out.end.resize(counts.size());
  std::uint64_t at = 0;
  // The loop walks from the root level down, so the root gets start 0 and the leaves come last.
  for (std::size_t i = counts.size(); i-- > 0;) {
    out.start[i] = at;
    at += counts[i];
    out.end[i] = at;
  }
  return out;
}

// Counts levels exactly as `levels` does, without keeping them. For example, 1 item gives k = 1
// and a total of 2 nodes, which is 80 bytes.
std::expected<std::uint64_t, FgbError> index_size(std::uint64_t items, std::uint16_t node_size) {
  if (items == 0 || node_size < 2) return 0;  // no tree (the loop below would not end)
  std::uint64_t total = items;
  std::uint64_t k = items;
  do {
    k = k / node_size + (k % node_size != 0);
    if (total > UINT64_MAX - k) return std::unexpected(index_overflow(items, node_size));
    total += k;
  } while (k != 1);
  if (total > UINT64_MAX / kNodeBytes) return std::unexpected(index_overflow(items, node_size));
  return total * kNodeBytes;
}

// `p` must have 40 readable bytes. The coordinates are little-endian bit patterns reinterpreted as
// doubles.
Node read_node(const std::uint8_t* p) noexcept {
  Node n;
  n.min_x = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(p));
  n.min_y = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(p + 8));
  n.max_x = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(p + 16));
  n.max_y = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(p + 24));
  n.offset = ql_base::le::load<std::uint64_t>(p + 32);
  return n;
}

}  // namespace ql_geodata::fgb
