// A group document held as an insertion-ordered map from id to JSON value, with a hash index so
// that tile work looks ids up in constant time. A key inserted again keeps its first place and
// takes the later value, as the JSON reader does with a repeated key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::site_assign::id_map {

// Heterogeneous hashing for maps and sets keyed by id text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class IdMap {
 public:
  IdMap() = default;
  // Takes over an object's members (keys unique, as the reader leaves them).
  explicit IdMap(ql_base::json::Object members);

  // Room for `members` ids without growing the index again.
  void reserve(std::size_t members) {
    grow(members);
    members_.reserve(members);
  }
  void insert_or_assign(std::string key, ql_base::json::Value value);
  // The value held for `id`, or nullptr.
  const ql_base::json::Value* find(std::string_view id) const noexcept;
  const ql_base::json::Object& members() const noexcept { return members_; }
  std::size_t size() const noexcept { return members_.size(); }
  // The members alone, for a caller done with lookups.
  ql_base::json::Object take_members() && {
    slots_.clear();
    return std::move(members_);
  }

 private:
  // One open-addressed slot: the key's hash beside its member's position plus one (0: free), so
  // a probe compares a key's text only when the whole hash matches, and the slots stay valid
  // when the members move.
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t at = 0;
  };

  static std::uint64_t hash_of(std::string_view key) noexcept;
  // The slot holding `key`, or the free slot where it would go.
  std::size_t probe(std::string_view key, std::uint64_t hash) const noexcept;
  void grow(std::size_t members);

  ql_base::json::Object members_;
  std::vector<Slot> slots_;  // a power of two, at most half full
};

}  // namespace ql_geo::tiling::site_assign::id_map
