/*
 * Joins the JSON results of a split daylight request's parts back into one JSON result.
 * join_pieces checks the part count, then passes a one-part plan to one_part and a buildings-tier
 * plan to buildings_merge. Every other plan has each part read by read_part, its members other
 * than floors and warnings compared with part 0's, its floors grouped by key and divided floors
 * rejoined through range_merge, with warnings assembled by range_warnings. The output is a
 * SplicedText whose pieces are mostly views into the given results, so the results must outlive
 * it, and join flattens it into one string.
 */
#include "ql_simprep/interior_parts/merge.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/spliced_text.hpp"
#include "ql_simprep/interior_parts/buildings_merge.hpp"
#include "ql_simprep/interior_parts/merge_text.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"
#include "ql_simprep/interior_parts/range_warnings.hpp"

namespace ql_simprep::interior_parts::merge {

namespace json = ql_base::json;

namespace {

// Every error raised here carries "merge" as its second argument, beside the message.
PartsError bad(std::string message) { return PartsError(std::move(message), "merge"); }

// Appends one `"key":value` pair to `out`. A comma precedes every pair but the first, and `first`
// is shared with the caller across calls. The key is written as a JSON string, while `value` is
// copied as is, so it must already be JSON text.
void member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::push_string(out, key);
  out += ':';
  out += value;
}

// A one-part plan: the result itself, unless its warnings repeat a text.
std::expected<json::SplicedText, PartsError> one_part(const Part& part, std::string_view result) {
  json::SplicedText out;
  // A floor part is first checked through read_part against its planned floor keys; only a failure
  // is used, and the split itself is dropped.
  if (part.floors)
    if (auto checked = read_part(result, part.floor_keys, part.key); !checked)
      return std::unexpected(std::move(checked.error()));
  const std::string label = "part " + part.key;
  auto top = plan::raw_entries(result, label);
  if (!top) return std::unexpected(bad(std::move(top.error().text)));
  // Only the first "warnings" member decides. A result without one is passed through as a view of
  // `result`, copying nothing.
  const plan::RawEntry* w = plan::first_entry(*top, "warnings");
  if (!w) {
    out.view(result);
    return out;
  }
  auto warnings = read_warnings(w->value);
  if (!warnings) return std::unexpected(bad(label + ": warnings is not a list of strings"));
  const auto kept = distinct(*warnings);
  // When distinct keeps as many texts as were read, the result is again passed through as a view.
  if (kept.size() == warnings->size()) {
    out.view(result);
    return out;
  }
  // Otherwise the object is rebuilt member by member in source order. Each "warnings" member takes
  // the kept list and every other member keeps its raw text, so that list is the only change.
  std::string list;
  push_warnings(list, kept);
  std::string text;
  text.reserve(result.size());
  text += '{';
  bool first = true;
  for (const auto& e : *top) member(text, first, e.key, e.key == "warnings" ? std::string_view(list) : e.value);
  text += '}';
  out.own(std::move(text));
  return out;
}

}  // namespace

std::expected<PartResult, PartsError> read_part(std::string_view result, std::span<const std::string> floor_keys,
                                                std::string_view key) {
  const std::string label = "part " + std::string(key);
  // The first "floors" object is split in the same pass as the result: one pass over its bytes.
  bool first_floors = true;
  // The predicate marks only the first "floors" member for splitting into its own members; a later
  // "floors" member stays raw text like any other.
  auto split = plan::raw_entries_nested(result, label, [&](std::string_view k) {
    if (k != "floors" || !first_floors) return false;
    first_floors = false;
    return true;
  });
  if (!split) return std::unexpected(bad(std::move(split.error().text)));
  PartResult out;
  out.top.reserve(split->size());
  std::optional<plan::RawEntries> floors;
  bool has_floors = false;
  for (auto& e : *split) {
    // `has_floors` records that the key appeared even when its value is not an object, which
    // leaves `floors` empty; that separates the two errors below.
    if (e.key == "floors" && !has_floors) {
      has_floors = true;
      floors = std::move(e.members);
    }
    // Every member, the floors one included, stays in `top` with its raw value text.
    out.top.push_back(plan::RawEntry{std::move(e.key), e.value});
  }
  if (!has_floors) return std::unexpected(bad(label + ": the result has no floors map"));
  if (!floors) return std::unexpected(bad(label + ": floors is not an object"));
  out.floors = std::move(*floors);
  // The answered floor keys must equal the plan's in count and order: for a plan of "1","2", a
  // result answering "2","1" fails with both lists in the message.
  bool same = out.floors.size() == floor_keys.size();
  for (std::size_t i = 0; same && i < floor_keys.size(); ++i) same = out.floors[i].key == floor_keys[i];
  if (!same) {
    std::vector<std::string_view> answered;
    answered.reserve(out.floors.size());
    for (const auto& e : out.floors) answered.push_back(e.key);
    return std::unexpected(bad(label + ": the result answers floors " + quoted_list(answered) + ", the plan expects " +
                               quoted_list(floor_keys)));
  }
  if (const plan::RawEntry* w = plan::first_entry(out.top, "warnings")) {
    auto warnings = read_warnings(w->value);
    if (!warnings) return std::unexpected(bad(label + ": warnings is not a list of strings"));
    out.warnings = std::move(*warnings);
  }
  return out;
}

// Counts all floors first, so the list is allocated once. Keys and texts are views into the parts'
// entries, so `parts` must outlive the result; `part` is the index in `parts`.
std::vector<FlatFloor> flatten(std::span<const PartResult> parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.floors.size();
  std::vector<FlatFloor> out;
  out.reserve(n);
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (const auto& f : parts[i].floors) out.push_back(FlatFloor{f.key, f.value, i});
  return out;
}

namespace daylight_merge {

// Returns pointers into `top`, in source order. The caller compares them position by position, so
// the same members in another order count as different.
std::vector<const plan::RawEntry*> shared(const plan::RawEntries& top) {
  std::vector<const plan::RawEntry*> out;
  for (const auto& e : top)
    if (e.key != "floors" && e.key != "warnings") out.push_back(&e);
  return out;
}

std::expected<json::SplicedText, PartsError> join_pieces(const PartsPlan& plan, std::span<const std::string_view> results) {
  if (plan.parts.empty()) return std::unexpected(bad("the plan has no parts"));
  if (results.size() != plan.parts.size())
    return std::unexpected(bad("the plan has " + std::to_string(plan.parts.size()) + " parts, " +
                               std::to_string(results.size()) + " results were given"));
  // A one-part plan skips every step below; a buildings-tier plan is joined whole by
  // buildings_merge and returned as one owned piece.
  if (plan.parts.size() == 1) return one_part(plan.parts[0], results[0]);
  if (plan.tier == "buildings") {
    auto merged = buildings_merge::merge(plan.parts, results);
    if (!merged) return std::unexpected(std::move(merged.error()));
    json::SplicedText out;
    out.own(std::move(*merged));
    return out;
  }

  // 1. Every part read and checked against its floors.
  std::vector<PartResult> parts;
  parts.reserve(plan.parts.size());
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const Part& p = plan.parts[i];
    if (!p.floors) return std::unexpected(bad("part " + p.key + " is a whole request, not a floor part"));
    auto read = read_part(results[i], p.floor_keys, p.key);
    if (!read) return std::unexpected(std::move(read.error()));
    parts.push_back(std::move(*read));
  }
  // 2. Every part answers the other members as the first does, byte for byte.
  const auto reference = shared(parts[0].top);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto mine = shared(parts[i].top);
    bool same = mine.size() == reference.size();
    for (std::size_t k = 0; same && k < mine.size(); ++k)
      same = mine[k]->key == reference[k]->key && mine[k]->value == reference[k]->value;
    if (!same)
      return std::unexpected(bad("part " + plan.parts[i].key + ": keys other than floors and warnings differ from part " +
                                 plan.parts[0].key));
  }
  // 3. Consecutive floors of one key form a group.
  std::vector<Group> groups;
  for (const FlatFloor& f : flatten(parts)) {
    // A new group starts whenever the key differs from the previous flattened floor. Example: part
    // 0 answers A, B and part 1 answers B, C, giving the groups A (part 0), B (parts 0 and 1) and
    // C (part 1).
    if (groups.empty() || groups.back().key != f.key) groups.push_back(Group{f.key, {}, {}});
    groups.back().values.push_back(f.text);
    groups.back().parts.push_back(f.part);
  }
  // 4. Divided floors rejoined; each rejoined text stays with its own group, so a key that comes
  // back as a second divided group (possible only in a hand-made plan) keeps both texts.
  std::vector<std::optional<std::string>> joined(groups.size());
  std::vector<std::optional<std::size_t>> tags(parts.size());
  std::vector<std::pair<range_warnings::FloorWarnings, std::size_t>> floor_warnings;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    // A group of one value is a whole floor; it is not rejoined and is later viewed from its
    // result.
    if (group.values.size() < 2) continue;
    auto planned = range_warnings::planned_ranges(plan, group.parts, group.key);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto merged = range_merge::merge_floor_fast(group.key, group.values, *planned);
    if (!merged) return std::unexpected(std::move(merged.error()));
    joined[g] = std::move(merged->text);
    // Each contributing part is tagged with the index of this floor's warnings, and those warnings
    // go with the group's last part; assemble gets both alongside every part's own warnings.
    for (std::size_t p : group.parts) tags[p] = floor_warnings.size();
    floor_warnings.emplace_back(std::move(merged->warnings), group.parts.back());
  }
  // 5. Warnings merged.
  std::vector<std::vector<std::string_view>> part_warnings(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    part_warnings[i].assign(parts[i].warnings.begin(), parts[i].warnings.end());
  const std::vector<std::string> warnings = range_warnings::assemble(part_warnings, tags, floor_warnings);

  // 6.-8. The first part's members, its floors and warnings replaced, as pieces: whole floors and
  // shared members stay views into the results, so each of their bytes is copied once, into the
  // caller's result. The floors object is listed again for any later "floors" member.
  std::string warnings_text;
  push_warnings(warnings_text, std::span<const std::string>(warnings));
  // When part 0 had no "warnings" member, the merged list, if not empty, is inserted right after
  // the first floors object instead.
  const bool has_warnings = plan::first_entry(parts[0].top, "warnings") != nullptr;
  json::SplicedText out;
  // `glue` gathers the owned text between viewed pieces. Flush moves it out as one owned piece and
  // leaves it empty, so the pieces keep output order.
  std::string glue = "{";
  bool first = true;
  const auto key = [&](std::string_view k) {
    if (!first) glue += ',';
    first = false;
    json::push_string(glue, k);
    glue += ':';
  };
  const auto flush = [&] { out.own(std::exchange(glue, {})); };
  std::optional<std::pair<std::size_t, std::size_t>> floors_at;  // its pieces, [begin, end)
  for (const auto& e : parts[0].top) {
    if (e.key == "floors") {
      key(e.key);
      // A later "floors" member repeats the pieces recorded for the first one instead of
      // rebuilding them, because each rejoined text has already been moved out.
      if (floors_at) {
        flush();
        const auto [begin, end] = *floors_at;
        for (std::size_t k = begin; k < end; ++k) out.view(out.order()[k]);
        continue;
      }
      flush();
      // `begin` is taken after flushing the key, so the recorded range starts with the piece
      // holding the object's opening brace.
      const std::size_t begin = out.order().size();
      glue += '{';
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g != 0) glue += ',';
        json::push_string(glue, groups[g].key);
        glue += ':';
        flush();
        // A divided group contributes its rejoined text as an owned piece; a whole floor is a view
        // of its single value.
        if (joined[g])
          out.own(std::move(*joined[g]));
        else
          out.view(groups[g].values.front());
        joined[g].reset();
      }
      glue += '}';
      flush();
      floors_at = std::pair{begin, out.order().size()};
      if (!has_warnings && !warnings.empty()) {
        key("warnings");
        glue += warnings_text;
      }
    } else if (e.key == "warnings") {
      key(e.key);
      glue += warnings_text;
    } else {
      // Shared members are viewed from part 0's text, since step 2 showed that every part's bytes
      // match.
      key(e.key);
      flush();
      out.view(e.value);
    }
  }
  glue += '}';
  flush();
  return out;
}

std::expected<std::string, PartsError> join(const PartsPlan& plan, std::span<const std::string_view> results) {
  // Flattens the pieces into one owned string.
  auto pieces = join_pieces(plan, results);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return pieces->joined();
}

}  // namespace daylight_merge

}  // namespace ql_simprep::interior_parts::merge
