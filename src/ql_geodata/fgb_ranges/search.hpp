// Phase 2 of a range read: one stateless step of the walk down a remote file's packed R-tree.
// Each step is handed the header, the query box, the file size and every index range fetched so
// far; it walks from the root breadth-first as far as the fetched bytes reach and answers either
// the index ranges still needed or, once every matching leaf is reached, the byte ranges of the
// matching features, coalesced so that few requests cover them. The index is never needed whole.
//
// Child offsets read from fetched bytes are trusted only inside their child level, feature
// offsets only while they do not overflow, and the node reads of one step are bounded by twice
// the nodes fetched (a valid tree reads a node at most twice: once more as the extra leaf that
// closes its left neighbour's last feature), so a corrupt tree whose nodes share children is
// refused rather than walked exponentially.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geodata/fgb/error.hpp"

namespace ql_geodata::fgb_ranges::search {

using fgb::FgbError;

inline constexpr std::uint64_t kDefaultMergeGap = 262144;
// The first step asks for the top levels of the tree up to this many bytes, whatever the gap.
inline constexpr std::uint64_t kFirstStepBytes = 262144;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Bytes the host fetched at a file offset. Entries may come in any order and overlap.
struct Fetched {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct StepResult {
  std::vector<ByteRange> need;
  std::vector<ByteRange> features;
};

// bbox: min x, min y, max x, max y.
std::expected<StepResult, FgbError> step(std::span<const std::uint8_t> header, const std::array<double, 4>& bbox,
                                         std::uint64_t file_size, std::span<const Fetched> fetched,
                                         std::uint64_t merge_gap = kDefaultMergeGap);

// Coalesces ranges: sorted by start (stable), a range starting at most `gap` bytes after the
// previous merged range's end (the sum saturating) joins it. Results in increasing start order.
std::vector<ByteRange> merge(std::vector<ByteRange> ranges, std::uint64_t gap);

}  // namespace ql_geodata::fgb_ranges::search
