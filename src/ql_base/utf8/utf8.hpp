// Whether a byte string is well-formed UTF-8, and where and how it first goes wrong, in the texts
// callers report for a document handed in as bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ql_base::utf8 {

struct Fault {
  std::size_t index = 0;  // offset of the first byte of the bad sequence
  std::size_t length = 0;  // bytes of the maximal bad subpart (1 to 3); 0 when the input ends inside a sequence

  // "invalid utf-8 sequence of {length} bytes from index {index}" or
  // "incomplete utf-8 byte sequence from index {index}".
  std::string message() const;
};

// The first fault of `bytes`, none when they are well-formed (shortest forms, no surrogates,
// nothing above U+10FFFF).
std::optional<Fault> check(std::string_view bytes) noexcept;

}  // namespace ql_base::utf8
