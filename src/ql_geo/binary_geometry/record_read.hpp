// Small pieces shared by the schema-1 and schema-2 metadata readers: strict record options, a
// string, a list of strings or of records, and the u16 schema version. Each returns the pull
// reader's own error, positioned where the reader stands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_geometry::record_read {

namespace json = ql_base::json;

template <class T>
using Read = std::expected<T, json::Error>;

// Metadata records refuse repeated and unknown members.
inline constexpr json::RecordOptions kStrict{.duplicates = json::DuplicateKeys::Refuse,
                                             .unknown = json::Unknown::Refuse};

inline Read<std::string> read_text(json::PullReader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// A JSON array read element by element into `out`, which it replaces: a member given twice
// keeps its last list.
template <class T, class ReadOne>
Read<void> read_list(json::PullReader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  if (auto open = r.begin_array(); !open) return std::unexpected(std::move(open.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto item = read_one(r);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

inline Read<std::vector<std::string>> read_texts(json::PullReader& r) {
  std::vector<std::string> out;
  if (auto read = read_list(r, out, read_text); !read) return std::unexpected(std::move(read.error()));
  return out;
}

inline Read<std::uint16_t> read_u16(json::PullReader& r) {
  auto u = json::read_u64(r, "u16");
  if (!u) return std::unexpected(std::move(u.error()));
  if (*u > 0xFFFF)
    return std::unexpected(r.error_here(json::invalid_value_text(json::Unexpected::unsigned_integer(*u), "u16")));
  return static_cast<std::uint16_t>(*u);
}

}  // namespace ql_geo::binary_geometry::record_read
