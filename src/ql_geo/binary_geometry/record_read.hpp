// Small pieces shared by the schema-1 and schema-2 metadata readers: strict record options, a
// string, a list of strings or of records. Each returns the pull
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

using json::read_list;

inline Read<std::vector<std::string>> read_texts(json::PullReader& r) {
  std::vector<std::string> out;
  if (auto read = read_list(r, out, read_text); !read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace ql_geo::binary_geometry::record_read
