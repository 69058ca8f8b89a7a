// Identifiers of the benchmarks' generated inputs: a prefix and a number ("b" and 12 give "b12").
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// Written by appends into a string sized once. The shorter `"b" + std::to_string(i)` makes GCC 12
// at -O3 report an overlapping copy of 2^63 bytes inside std::string (-Wrestrict), a false alarm
// of its range analysis on the string's insert at the front.
inline std::string numbered(std::string_view prefix, std::uint64_t n) {
  char digits[20];
  const auto length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  std::string out;
  out.reserve(prefix.size() + length);
  out.append(prefix).append(digits, length);
  return out;
}

}  // namespace bench
