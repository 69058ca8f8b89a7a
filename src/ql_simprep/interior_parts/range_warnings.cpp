/*
 * Merges the warnings of a split request so they read as if each divided floor had been computed
 * whole, and looks up the sensor ranges the plan gave a divided floor's parts. assemble walks the
 * parts in order, keeping each part's own warnings but dropping its chunk's per-room texts. After
 * the last part of a divided floor it adds that floor's rebuilt per-room texts and its unroomed
 * warning, and Distinct keeps each text once. planned_ranges fails on the first listed part that
 * is not a single-floor range.
 */
#include "ql_simprep/interior_parts/range_warnings.hpp"

#include <unordered_set>

#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"

namespace ql_simprep::interior_parts::range_warnings {

std::string room_label(std::string_view name, std::string_view id) {
  std::string s = "room '";
  s += name;
  s += "' (";
  s += id;
  s += ')';
  return s;
}

std::string no_closed_mesh(std::string_view label) {
  std::string s(label);
  s += " has no closed mesh: its internal reflection uses the floor-wide estimate";
  return s;
}

std::string no_window(std::string_view label) {
  std::string s(label);
  s += " has no window attributed to it: no internal reflection";
  return s;
}

std::string unroomed(std::uint64_t count) {
  std::string s;
  ql_base::numtext::push_u64(s, count);
  s += " sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate";
  return s;
}

namespace {

// The output list: each text once, in the order first added. The set owns the texts (its
// nodes never move), the order refers to them.
struct Distinct {
  std::unordered_set<std::string> seen;
  std::vector<const std::string*> order;

  void add(std::string_view text) {
    auto [it, inserted] = seen.emplace(text);
    if (inserted) order.push_back(&*it);
  }
};

}  // namespace

std::vector<std::string> assemble(std::span<const std::vector<std::string_view>> part_warnings,
                                  std::span<const std::optional<std::size_t>> part_tags,
                                  std::span<const std::pair<FloorWarnings, std::size_t>> floors) {
  // Mismatched span lengths are tolerated by reading only the shorter prefix; tags and floor end
  // indices outside these bounds are ignored below.
  const std::size_t parts = std::min(part_warnings.size(), part_tags.size());
  // The parts of each divided floor, and the divided floors that end at each part.
  std::vector<std::vector<std::size_t>> tagged(floors.size());
  // A floor whose recorded last part lies beyond the read parts never gets its rebuilt warnings.
  std::vector<std::vector<std::size_t>> ending(parts);
  for (std::size_t p = 0; p < parts; ++p)
    if (part_tags[p] && *part_tags[p] < floors.size()) tagged[*part_tags[p]].push_back(p);
  for (std::size_t i = 0; i < floors.size(); ++i)
    if (floors[i].second < parts) ending[floors[i].second].push_back(i);

  // The per-room texts of each divided floor, made once when a part of it is first met.
  std::vector<std::optional<std::unordered_set<std::string>>> room_texts(floors.size());
  auto texts_of = [&](std::size_t n) -> const std::unordered_set<std::string>& {
    auto& slot = room_texts[n];
    if (!slot) {
      slot.emplace();
      // Two texts per room, the closed-mesh and window warnings.
      slot->reserve(2 * floors[n].first.rooms.size());
      for (const auto& [name, id] : floors[n].first.rooms) {
        const std::string label = room_label(name, id);
        slot->insert(no_closed_mesh(label));
        slot->insert(no_window(label));
      }
    }
    return *slot;
  };

  Distinct out;
  for (std::size_t p = 0; p < parts; ++p) {
    const std::unordered_set<std::string>* drop = nullptr;
    if (part_tags[p] && *part_tags[p] < floors.size()) drop = &texts_of(*part_tags[p]);
    for (std::string_view w : part_warnings[p]) {
      // The set holds std::string and has no view lookup, so each warning is copied to probe it.
      if (drop && drop->find(std::string(w)) != drop->end()) continue;
      out.add(w);
    }
    for (std::size_t i : ending[p]) {
      // All warnings any chunk of this floor gave, as views into part_warnings, which outlive this
      // loop.
      std::unordered_set<std::string_view> gathered;
      for (std::size_t q : tagged[i])
        for (std::string_view w : part_warnings[q]) gathered.insert(w);
      const FloorWarnings& f = floors[i].first;
      // A rebuilt per-room text is emitted only if some chunk reported it, in rooms_with_sensors
      // order, closed mesh before window. For example, with parts 0 and 1 tagged to floor 0 and
      // floors[0].second == 1, part 0's room texts are dropped and re-added here after part 1's
      // own warnings.
      for (const auto& [name, id] : f.rooms_with_sensors) {
        const std::string label = room_label(name, id);
        for (std::string text : {no_closed_mesh(label), no_window(label)})
          if (gathered.contains(text)) out.add(text);
      }
      // Comes after the room texts; a copy of the same text from a part's own warnings already
      // counted is not repeated.
      if (f.unroomed_warning) out.add(*f.unroomed_warning);
    }
  }
  std::vector<std::string> result;
  result.reserve(out.order.size());
  for (const std::string* s : out.order) result.push_back(*s);
  return result;
}

std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, PartsError> planned_ranges(
    const PartsPlan& plan, std::span<const std::size_t> part_indices, std::string_view floor_key) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(part_indices.size());
  for (std::size_t index : part_indices) {
    // An index outside the plan is reported by its number, since there is no part key to name.
    const Part* part = index < plan.parts.size() ? &plan.parts[index] : nullptr;
    if (part == nullptr || !part->range || part->floor_keys.size() != 1) {
      std::string reason = "part ";
      if (part) reason += part->key;
      else ql_base::numtext::push_u64(reason, index);
      reason += " is not a planned range of this floor";
      return std::unexpected(range_merge::bad(floor_key, reason));
    }
    ranges.push_back(*part->range);
  }
  return ranges;
}

}  // namespace ql_simprep::interior_parts::range_warnings
