/*
 * Joins the JSON result texts of the parts of one buildings request into a single result object.
 * Step 1 splits each result into its top-level members, its buildings map and its warnings. Steps
 * 2 to 5 check every part against the first part: the same building keys in the same order, the
 * same other members with the same value text, and each building's floors answered exactly as that
 * part's plan lists them. The floors of all parts are then gathered per building and written out
 * again. Warnings are united without repeats, and the output keeps the first part's member order
 * with the rebuilt buildings and warnings put in place.
 */
#include "ql_simprep/interior_parts/buildings_merge.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_simprep/interior_parts/merge_text.hpp"

namespace ql_simprep::interior_parts::buildings_merge {

namespace json = ql_base::json;
using ql_base::debug_quote::quoted;

namespace {

// Every refusal of this join carries the "merge" tag.
PartsError bad(std::string message) { return PartsError(std::move(message), "merge"); }

// Walks both member lists in step, skipping every buildings and warnings member, and compares each
// remaining pair by key and value text. For example {x, buildings, y} and {x, y, warnings} match
// when both x values and both y values have the same text.
bool same_others(const plan::RawEntries& a, const plan::RawEntries& b) {
  auto other = [](const plan::RawEntry& e) { return e.key != "buildings" && e.key != "warnings"; };
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && !other(*ia)) ++ia;
    while (ib != b.end() && !other(*ib)) ++ib;
    // Both lists must run out together, so an extra member on either side is a mismatch.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->key != ib->key || ia->value != ib->value) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

std::expected<std::string, PartsError> merge(std::span<const Part> parts, std::span<const std::string_view> results) {
  // Parts or results beyond the shorter of the two counts are ignored.
  const std::size_t n = std::min(parts.size(), results.size());
  // 1. Every part read.
  std::vector<PartTop> tops(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Part& part = parts[i];
    // A part with no building_floors cannot be joined here, and this refuses the whole join.
    if (!part.building_floors) return std::unexpected(bad("part " + part.key + " is a whole request, not a buildings part"));
    const std::string label = "part " + part.key;
    auto entries = plan::raw_entries(results[i], label);
    if (!entries) return std::unexpected(bad(std::move(entries.error().text)));
    PartTop& top = tops[i];
    top.entries = std::move(*entries);
    // Only the first buildings member is read; step 3 skips every buildings key when it compares
    // the other members.
    const plan::RawEntry* buildings = plan::first_entry(top.entries, "buildings");
    if (!buildings) return std::unexpected(bad(label + ": the result has no buildings map"));
    auto list = plan::raw_entries(buildings->value, label);
    if (!list) return std::unexpected(bad(label + ": buildings is not an object"));
    top.buildings = std::move(*list);
    // Warnings are optional, but when the member is present it must be a list of strings.
    if (const plan::RawEntry* w = plan::first_entry(top.entries, "warnings")) {
      auto warnings = merge::read_warnings(w->value);
      if (!warnings) return std::unexpected(bad(label + ": warnings is not a list of strings"));
      top.warnings = std::move(*warnings);
    }
  }
  // Checked after the loop so an empty input gives "{}"; every step below reads tops[0] and needs
  // at least one part.
  if (n == 0) return std::string("{}");

  // 2. The same buildings in the same order everywhere.
  const plan::RawEntries& reference = tops[0].buildings;
  // Only keys and their order are compared here; building values are checked floor by floor in
  // step 5.
  for (std::size_t i = 1; i < n; ++i) {
    const auto& b = tops[i].buildings;
    bool same = b.size() == reference.size();
    for (std::size_t k = 0; same && k < b.size(); ++k) same = b[k].key == reference[k].key;
    if (!same) return std::unexpected(bad("part " + parts[i].key + ": the buildings differ from part " + parts[0].key));
  }
  // 3. The same other members everywhere.
  for (std::size_t i = 1; i < n; ++i)
    if (!same_others(tops[i].entries, tops[0].entries))
      return std::unexpected(bad("part " + parts[i].key + ": keys other than buildings and warnings differ from part " +
                                 parts[0].key));
  // 4. Every building the plan names is answered.
  std::unordered_set<std::string_view> known;
  known.reserve(reference.size());
  for (const auto& b : reference) known.insert(b.key);
  // A run with an empty key list may name any building; a run with keys must name one the results
  // hold.
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& run : *parts[i].building_floors)
      if (!run.keys.empty() && !known.contains(run.building))
        return std::unexpected(bad("part " + parts[i].key + ": the result has no building " + quoted(run.building)));

  // 5. Floors gathered per building, in plan order.
  std::unordered_map<std::string_view, std::vector<std::pair<std::string, std::string_view>>> floors;
  floors.reserve(reference.size());
  // Every building gets an entry up front, so a building that no part answers floors for is still
  // written with an empty floors map.
  for (const auto& b : reference) floors.try_emplace(b.key);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string label = "part " + parts[i].key;
    std::unordered_map<std::string_view, const BuildingFloors*> runs;
    // When a part lists the same building twice, the first run is the one used.
    for (const auto& run : *parts[i].building_floors) runs.try_emplace(run.building, &run);
    static const std::vector<std::string> kNone;
    for (std::size_t k = 0; k < reference.size(); ++k) {
      // Indexing this part's buildings by the reference position is valid because step 2 proved
      // the same count and the same key order.
      const plan::RawEntry& b = tops[i].buildings[k];
      const std::string id = quoted(b.key);
      auto members = plan::raw_entries(b.value, label + ": building " + id);
      if (!members) return std::unexpected(bad(std::move(members.error().text)));
      const plan::RawEntry* f = plan::first_entry(*members, "floors");
      if (!f) return std::unexpected(bad(label + ": building " + id + " has no floors map"));
      auto list = plan::raw_entries(f->value, label + ": building " + id + " floors");
      if (!list) return std::unexpected(bad(label + ": building " + id + " floors is not an object"));
      const auto run = runs.find(b.key);
      // A building with no run in this part must answer an empty floors map.
      const std::vector<std::string>& expected = run == runs.end() ? kNone : run->second->keys;
      bool same = list->size() == expected.size();
      // Order counts as well as membership: a plan of ["1","2"] answered as {"2":…,"1":…} is
      // refused.
      for (std::size_t j = 0; same && j < expected.size(); ++j) same = (*list)[j].key == expected[j];
      if (!same) {
        std::vector<std::string> answered;
        for (const auto& e : *list) answered.push_back(e.key);
        return std::unexpected(bad(label + ": building " + id + " answers floors " + merge::quoted_list(answered) +
                                   ", the plan expects " + merge::quoted_list(expected)));
      }
      auto& into = floors[b.key];
      // Floors are appended in part order, so a building's list holds part 0's floors first, then
      // part 1's, and so on.
      for (auto& e : *list) into.emplace_back(std::move(e.key), e.value);
    }
  }

  // The summed size of all results is only a capacity estimate for the two output strings.
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += results[i].size();
  // 6. The buildings object.
  std::string buildings;
  buildings.reserve(total);
  buildings += '{';
  for (std::size_t k = 0; k < reference.size(); ++k) {
    if (k != 0) buildings += ',';
    json::push_string(buildings, reference[k].key);
    // Each building is written as an object holding only its floors map. Any other member of a
    // building object is not carried into the output.
    buildings += R"(:{"floors":{)";
    bool first = true;
    for (const auto& [key, text] : floors[reference[k].key]) {
      if (!first) buildings += ',';
      first = false;
      json::push_string(buildings, key);
      buildings += ':';
      buildings += text;
    }
    buildings += "}}";
  }
  buildings += '}';
  // 7. The warnings united.
  std::vector<std::string_view> warnings;
  {
    // Repeats are dropped by exact text, and each warning keeps the position of its first
    // appearance across parts in order.
    std::unordered_set<std::string_view> seen;
    for (const auto& top : tops)
      for (const auto& w : top.warnings)
        if (seen.insert(w).second) warnings.push_back(w);
  }
  std::string warnings_text;
  merge::push_warnings(warnings_text, warnings);
  // 8. The first part's members.
  const bool has_warnings = plan::first_entry(tops[0].entries, "warnings") != nullptr;
  std::string out;
  out.reserve(total);
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    json::push_string(out, key);
    out += ':';
    out += value;
  };
  // A warnings member is replaced by the united list. If the first part had none but some part
  // did, the list is placed right after buildings. If no part had any, no warnings member is
  // written.
  for (const auto& e : tops[0].entries) {
    if (e.key == "warnings") {
      member(e.key, warnings_text);
    } else if (e.key == "buildings") {
      member(e.key, buildings);
      if (!has_warnings && !warnings.empty()) member("warnings", warnings_text);
    } else {
      member(e.key, e.value);
    }
  }
  out += '}';
  return out;
}

}  // namespace ql_simprep::interior_parts::buildings_merge
