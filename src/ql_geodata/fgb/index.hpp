// The packed Hilbert R-tree that may follow a map-data file's header: nodes of 40 bytes (min x,
// min y, max x, max y as little-endian doubles, then a little-endian u64 offset), stored root
// level first, leaves last. Its size follows from the feature count and the node size alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geodata/fgb/error.hpp"

namespace ql_geodata::fgb {

inline constexpr std::uint64_t kNodeBytes = 40;

// Half-open node index ranges, one per level, leaves (level 0) first; the root level is [0, 1)
// and the leaf level ends at the node total. `items` >= 1 and `node_size` >= 2.
struct Levels {
  std::vector<std::uint64_t> start;
  std::vector<std::uint64_t> end;
  std::uint64_t total = 0;  // nodes
};

// Counts exceeding 2^64 bytes of index are refused: "packed R-tree index of {count} features
// with node size {size} exceeds 2^64 bytes".
std::expected<Levels, FgbError> levels(std::uint64_t items, std::uint16_t node_size);
// The index length in bytes (the loop that adds level counts runs at least once, so one item
// takes two nodes), with the same refusal.
std::expected<std::uint64_t, FgbError> index_size(std::uint64_t items, std::uint16_t node_size);
FgbError index_overflow(std::uint64_t items, std::uint16_t node_size);

// One node item read from its 40 bytes.
struct Node {
  double min_x, min_y, max_x, max_y;
  std::uint64_t offset;
};
Node read_node(const std::uint8_t* p) noexcept;

// A node meets a box unless one lies wholly beyond a side of the other; touching meets, and a
// NaN on either side never separates them.
inline bool meets(const Node& n, double min_x, double min_y, double max_x, double max_y) noexcept {
  return !(min_x > n.max_x || min_y > n.max_y || n.min_x > max_x || n.min_y > max_y);
}

}  // namespace ql_geodata::fgb
