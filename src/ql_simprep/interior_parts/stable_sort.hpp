// A stable merge sort that stays in bounds for any "less", also one that is not a strict weak
// order: coordinates and tops that do not compare (NaN) count as equal to everything, and the
// library's sorts may read past the range under such a comparison.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ql_simprep::interior_parts::detail {

template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
  const std::size_t n = v.size();
  if (n < 2) return;
  std::vector<T> tmp(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) tmp[o++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) tmp[o++] = v[i++];
      while (j < hi) tmp[o++] = v[j++];
    }
    v.swap(tmp);
  }
}

}  // namespace ql_simprep::interior_parts::detail
