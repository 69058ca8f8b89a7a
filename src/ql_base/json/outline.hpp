// The outline of a JSON object document: where each top-level member's key and value lie, found
// by one pass over the text's structure (strings, brackets, separators) without reading any
// value. It lets a caller read the members independently, for instance on several threads.
//
// The outline is a fast path, not a reader: it checks only what it must to place the members,
// and declines (nullopt) on anything out of the plain shape. A caller reads every key and value
// span in full with the reader (keys as one string, values as one value each) and falls back to
// one reading of the whole document when the outline declines or any span does not read; that
// reading gives the document's own verdict and error text.
//
// Guarantee: when the outline is given and every key span reads as one JSON string and every
// value span as one JSON value, the whole document reads as an object whose members are these,
// in this order (a repeated key is the caller's to merge as the reader does), and no value
// nests deeper than `kMaxNesting` arrays and objects, so the reader's depth limit cannot differ.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ql_base::json {

struct MemberSpan {
  std::size_t key_begin, key_end;      // the key with its quotes
  std::size_t value_begin, value_end;  // the value, without surrounding whitespace
};

// Values nesting deeper than this are declined (the reader allows 127 levels, the enclosing
// object being one of them).
inline constexpr int kMaxOutlineNesting = 100;

std::optional<std::vector<MemberSpan>> object_outline(std::string_view doc);

// The same for an array document: where each element lies (without surrounding whitespace). The
// same guarantee holds with elements for members.
struct ElementSpan {
  std::size_t begin, end;
};

// A document of a megabyte or more is placed in pieces on the pool; the spans (or the decline)
// are the same.
std::optional<std::vector<ElementSpan>> array_outline(std::string_view doc);

namespace detail {
// `array_outline` placed in pieces of `piece` bytes on the pool whatever the document's size, so
// tests can cut small documents at every kind of byte.
std::optional<std::vector<ElementSpan>> array_outline_in_pieces(std::string_view doc, std::size_t piece);
}  // namespace detail

}  // namespace ql_base::json
