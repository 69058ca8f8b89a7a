// One array member of a top-level object, read element by element without a tree of the whole
// document: for documents such as a FeatureCollection, where each element is worked on alone.
//
// The whole text is always read to its end, so a document that is not JSON gives the reader's
// error whatever was found before it; callers report their own faults only once the text is
// known to be JSON. A member given twice keeps its last value (as `parse` does): `restart` is
// called before a later occurrence is read, and the caller drops what the earlier one gave.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/value.hpp"

namespace ql_base::json {

// What the document held: not an object, an object without the member, the member as null, as
// an array, or as another kind of value (the last occurrence decides).
enum class MemberShape : std::uint8_t { NotObject, Absent, Null, Array, Other };

namespace detail {

// Elements are handed over as values or, with Raw, as their exact source bytes.
// Reads the value at the reader's position (the reader is left just after it).
template <bool Raw, typename Restart, typename Each>
std::expected<MemberShape, Error> stream_member_at(PullReader& r, std::string_view member, Restart&& restart,
                                                   Each&& each) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Next::Object) {
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    return MemberShape::NotObject;
  }
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  MemberShape shape = MemberShape::Absent;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key != member) {
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    if (shape != MemberShape::Absent) restart();
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Next::Null) {
      shape = MemberShape::Null;
    } else if (*next != Next::Array) {
      shape = MemberShape::Other;
    } else {
      shape = MemberShape::Array;
      if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
      bool wanted = true;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (!wanted) {
          if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
          continue;
        }
        if constexpr (Raw) {
          auto raw = r.raw_value();
          if (!raw) return std::unexpected(std::move(raw.error()));
          wanted = each(*raw);
        } else {
          auto value = read_value(r);
          if (!value) return std::unexpected(std::move(value.error()));
          wanted = each(std::move(*value));
        }
      }
      continue;
    }
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
  }
  return shape;
}

template <bool Raw, typename Restart, typename Each>
std::expected<MemberShape, Error> stream_member(std::string_view text, std::string_view member, Restart&& restart,
                                                Each&& each) {
  PullReader r(text);
  auto shape = stream_member_at<Raw>(r, member, restart, each);
  if (!shape) return shape;
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return shape;
}

}  // namespace detail

// `each(Value&&)` gets every element of the member's array in order and answers whether it wants
// more; once it answers false the remaining elements are only checked. `restart()` precedes each
// later occurrence of the member.
template <typename Restart, typename Each>
std::expected<MemberShape, Error> stream_member_array(std::string_view text, std::string_view member,
                                                      Restart&& restart, Each&& each) {
  return detail::stream_member<false>(text, member, restart, each);
}

// As stream_member_array, with `each(std::string_view)` given each element's exact bytes, already
// checked with the full grammar: for callers that read the elements later, on several threads.
template <typename Restart, typename Each>
std::expected<MemberShape, Error> stream_member_array_raw(std::string_view text, std::string_view member,
                                                          Restart&& restart, Each&& each) {
  return detail::stream_member<true>(text, member, restart, each);
}

// As stream_member_array_raw, over the value at a reader's position inside a larger document
// (the reader is left just after that value).
template <typename Restart, typename Each>
std::expected<MemberShape, Error> stream_member_array_raw_at(PullReader& r, std::string_view member,
                                                             Restart&& restart, Each&& each) {
  return detail::stream_member_at<true>(r, member, restart, each);
}

// The exact bytes of each element of `member`'s array (see stream_member_array_raw), in `spans`;
// empty unless the shape answered is Array, so a repeated member leaves only the last one's.
inline std::expected<MemberShape, Error> member_array_spans(std::string_view text, std::string_view member,
                                                            std::vector<std::string_view>& spans) {
  spans.clear();
  auto shape = stream_member_array_raw(
      text, member, [&] { spans.clear(); },
      [&](std::string_view raw) {
        spans.push_back(raw);
        return true;
      });
  if (!shape || *shape != MemberShape::Array) spans.clear();
  return shape;
}

}  // namespace ql_base::json
