/*
 * Splits the documents into tasks of one or two and derives the stream's memory budget from the
 * thread count.
 */
#include "ql_simprep/surface_capture_stream/surface_capture_stream.hpp"

namespace ql_simprep::surface_capture_stream {

std::vector<Range> plan(std::span<const std::uint64_t> lengths) {
  std::vector<Range> out;
  const std::size_t n = lengths.size();
  std::size_t i = 0;
  while (i < n) {
    // Example: lengths of 3 MiB, 1 MiB and 2 MiB give [0,2), since 4 MiB fits exactly, then [2,3).
    if (i + 1 < n && saturating_add(lengths[i], lengths[i + 1]) <= kPairBytes) {
      out.push_back({i, i + 2});
      i += 2;
    } else {
      out.push_back({i, i + 1});
      i += 1;
    }
  }
  return out;
}

std::optional<std::uint64_t> budget(std::size_t threads) {
  std::uint64_t b;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(std::max<std::size_t>(threads, 1)), kBudgetPerThread, &b))
    return std::nullopt;
  return b;
}

}  // namespace ql_simprep::surface_capture_stream
