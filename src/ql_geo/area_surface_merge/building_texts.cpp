/*
 * Reads each job's aggregates as offsets into that job's own text, then checks them against
 * BuildingTexts and merges them into it; BuildingTexts points into the kept job texts and writes
 * the final JSON from them. Callers run check before merge: merge relies on no held id coming
 * back, and lets only a later occurrence within the same job overwrite an earlier one. Each merged
 * text is moved into a heap string whose buffer stays put, so Building pointers into it survive
 * later jobs. Each group has an open-addressing table that maps the low half of an id's hash to
 * that id's position in the group.
 */
#include "ql_geo/area_surface_merge/building_texts.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>

#include "ql_base/json/plain_writer.hpp"

namespace ql_geo::area_surface_merge {

namespace json = ql_base::json;

JobGroup& JobAggregates::start_group(std::string_view name, bool object) {
  // A few groups are searched in place; past that a table keeps a job of many groups linear.
  constexpr std::size_t kFew = 8;
  // groups.size() stands for not found.
  std::size_t at = groups.size();
  // Below kFew groups, and only while the map is unused, names are scanned. Once the map is filled
  // it is used for every later call: with 8 groups held, the next call enters the map with those 8
  // and then adds or finds the name.
  if (by_name_.empty() && groups.size() < kFew) {
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (groups[g].name == name) at = g;
  } else {
    if (by_name_.empty())
      for (std::size_t g = 0; g < groups.size(); ++g) by_name_.emplace(groups[g].name, g);
    if (const auto it = by_name_.find(name); it != by_name_.end())
      at = it->second;
    else
      by_name_.emplace(std::string(name), groups.size());
  }
  if (at == groups.size()) {
    groups.push_back(JobGroup{std::string(name), object, {}});
  } else {
    groups[at].object = object;
    // Restarting keeps the group's first position but drops its earlier buildings, so the last
    // value of a repeated name wins; `object` is overwritten too.
    groups[at].buildings.clear();  // the earlier value's text stays unused in `text`
  }
  return groups[at];
}

void JobAggregates::add(JobGroup& group, std::size_t at, std::size_t id_size) {
  JobBuilding b;
  b.at = at;
  b.id_size = id_size;
  // The value is taken to run to the current end of `text`, so add must follow right after the
  // value's text is appended. For example, with text size 40, at 30 and id_size 4, the value size
  // is 6.
  b.value_size = text.size() - at - id_size;
  // This is the only hashing of an id; check, find_or_append and grow reuse it, and the tables
  // keep only its low 32 bits.
  b.hash = std::hash<std::string_view>{}(std::string_view(text.data() + at, id_size));
  group.buildings.push_back(b);
}

std::size_t BuildingTexts::Group::find(std::string_view id, std::uint64_t hash) const {
  if (slots.empty()) return npos;
  // Only 32 bits are stored, so a matching half still needs the id comparison below.
  const std::uint32_t h = static_cast<std::uint32_t>(hash);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots[i];
    if (s.position == 0) return npos;
    if (s.hash == h && buildings[s.position - 1].id() == id) return s.position - 1;
  }
}

std::size_t BuildingTexts::Group::find_or_append(const Building& b, std::uint64_t hash) {
  // Positions are stored plus one in 32 bits, so the count stays below the 32-bit maximum;
  // reaching it is reported as an allocation failure.
  if (buildings.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::bad_alloc();
  // This is the half-full rule, so a probe always meets an empty slot. The first call grows an
  // empty table to 16 slots.
  if (2 * (buildings.size() + 1) > slots.size()) grow();
  const std::uint32_t h = static_cast<std::uint32_t>(hash);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.position == 0) {
      buildings.push_back(b);
      // push_back comes first, so size() already equals the new position plus one.
      s = Slot{h, static_cast<std::uint32_t>(buildings.size())};
      return npos;
    }
    // A match returns its position without appending, and the caller decides whether to overwrite.
    if (s.hash == h && buildings[s.position - 1].id() == b.id()) return s.position - 1;
  }
}

void BuildingTexts::Group::grow() {
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const std::size_t mask = slots.size() - 1;
  for (const Slot& s : old) {
    if (s.position == 0) continue;
    // Only the stored half-hash places a slot, so no id text is read while growing.
    std::size_t i = s.hash & mask;
    while (slots[i].position != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
}

const BuildingTexts::Group* BuildingTexts::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &groups_[it->second];
}

std::expected<void, SurfaceAreaMergeError> BuildingTexts::check(const JobAggregates& job,
                                                                std::string_view entry_id) const {
  for (const JobGroup& group : job.groups) {
    // The first non-object group in job order decides the error.
    if (!group.object) return std::unexpected(SurfaceAreaMergeError::shape_mismatch(std::string(entry_id)));
    const Group* held = find(group.name);
    // A group that is not held yet cannot collide. Ids repeated within the job are not refused
    // here; merge keeps their last value.
    if (!held) continue;
    // In the job's order, the first occurrence of an id comes first: the first id found held
    // is the one the job's own order meets first.
    for (const JobBuilding& b : group.buildings) {
      const std::string_view id(job.text.data() + b.at, b.id_size);
      if (held->find(id, b.hash) != npos)
        return std::unexpected(
            SurfaceAreaMergeError::duplicate_building_id(std::string(id), group.name, std::string(entry_id)));
    }
  }
  return {};
}

void BuildingTexts::merge(JobAggregates&& job) {
  // The heap string's buffer does not move when texts_ grows, so `base` and every Building taken
  // from it stay valid for this object's lifetime.
  auto text = std::make_unique<std::string>(std::move(job.text));
  const char* base = text->data();
  texts_.push_back(std::move(text));
  for (JobGroup& group : job.groups) {
    std::size_t g;
    if (const auto it = index_.find(group.name); it != index_.end()) {
      g = it->second;
    } else {
      g = groups_.size();
      index_.emplace(group.name, g);
      // index_ copied the name before this move, so the map's key is intact.
      groups_.push_back(Group{std::move(group.name), {}, {}});
    }
    // The reference is taken only after any push_back into groups_, because that push may
    // reallocate.
    Group& into = groups_[g];
    // Room grows by doubling (a reserve of the exact need per job would copy every held building
    // once per job).
    if (into.buildings.capacity() < into.buildings.size() + group.buildings.size())
      into.buildings.reserve(std::max(2 * into.buildings.capacity(), into.buildings.size() + group.buildings.size()));
    for (const JobBuilding& b : group.buildings) {
      // The id and the value lie end to end from base + at, as add recorded them.
      const Building building{base + b.at, b.id_size, b.value_size};
      // Held already, which check ruled out for earlier jobs: the job named it before, and its
      // last value counts.
      if (const std::size_t at = into.find_or_append(building, b.hash); at != npos) into.buildings[at] = building;
    }
  }
}

void BuildingTexts::write(std::string& out) const {
  // Reserves ahead from bare lengths: 2 for the outer braces, each name plus 5 for quotes, colon
  // and braces, and each building's id and value plus 4 for quotes, colon and comma. One group "g"
  // holding id "b1" with value 7 gives 2 + 6 + 7 = 15, against 14 characters written.
  std::size_t size = 2;
  for (const Group& g : groups_) {
    size += g.name.size() + 5;
    for (const Building& b : g.buildings) size += b.id_size + b.value_size + 4;
  }
  out.reserve(out.size() + size);
  out += '{';
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    if (g) out += ',';
    json::push_string(out, group.name);
    out += ":{";
    for (std::size_t k = 0; k < group.buildings.size(); ++k) {
      const Building& b = group.buildings[k];
      if (k) out += ',';
      json::push_string(out, b.id());
      out += ':';
      // The value text is copied verbatim as read from the job; only names and ids go through
      // push_string.
      out.append(b.at + b.id_size, b.value_size);
    }
    out += '}';
  }
  out += '}';
}

}  // namespace ql_geo::area_surface_merge
