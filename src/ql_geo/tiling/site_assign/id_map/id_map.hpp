// A group document held as an insertion-ordered map from id to JSON value, with a hash index so
// that tile work looks ids up in constant time. A key inserted again keeps its first place and
// takes the later value, as the JSON reader does with a repeated key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::site_assign::id_map {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class IdMap {
 public:
  IdMap() = default;
  // Takes over an object's members (keys unique, as the reader leaves them).
  explicit IdMap(ql_base::json::Object members);

  void insert_or_assign(std::string key, ql_base::json::Value value);
  // The value held for `id`, or nullptr.
  const ql_base::json::Value* find(std::string_view id) const noexcept;
  const ql_base::json::Object& members() const noexcept { return members_; }
  std::size_t size() const noexcept { return members_.size(); }
  // The members alone, for a caller done with lookups.
  ql_base::json::Object take_members() && { return std::move(members_); }

 private:
  ql_base::json::Object members_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

}  // namespace ql_geo::tiling::site_assign::id_map
