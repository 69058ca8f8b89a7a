#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"

#include <utility>

namespace ql_geo::tiling::site_assign::id_map {

using ql_base::json::Member;
using ql_base::json::Value;

IdMap::IdMap(ql_base::json::Object members) {
  index_.reserve(members.size());
  for (auto& m : members) insert_or_assign(std::move(m.key), std::move(m.value));
}

void IdMap::insert_or_assign(std::string key, Value value) {
  if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
    members_[it->second].value = std::move(value);
    return;
  }
  index_.emplace(key, members_.size());
  members_.push_back(Member{std::move(key), std::move(value)});
}

const Value* IdMap::find(std::string_view id) const noexcept {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &members_[it->second].value;
}

}  // namespace ql_geo::tiling::site_assign::id_map
