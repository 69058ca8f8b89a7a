// Finding the extent of JSON values by their quotes and brackets alone, without reading them:
// the cheap first pass that lets a large document be cut into pieces, each of which is then read
// in full by the reader (so nothing here decides whether a text is valid JSON).
//
// The scans skip sixteen bytes at a time where no quote, backslash or bracket occurs, which is
// most of a document of numbers.
#pragma once

#include <cstddef>
#include <string_view>

namespace ql_base::json::structure {

inline constexpr std::size_t npos = std::string_view::npos;

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first quote or bracket (one of `"[]{}`) at or after `from`; t.size() when
// there is none.
std::size_t next_structural(std::string_view t, std::size_t from) noexcept;

// The offset just after the string whose opening quote is at `i`: backslashes escape the byte
// after them. npos when the string is not closed.
std::size_t string_end(std::string_view t, std::size_t i) noexcept;

// The offset just after the array or object whose opening bracket is at `i`, found by counting
// brackets outside strings (the kinds of the brackets are not matched). npos when it is not
// closed, or when it nests more than `max_depth` levels (itself counted as one).
std::size_t container_end(std::string_view t, std::size_t i, int max_depth) noexcept;

}  // namespace ql_base::json::structure
