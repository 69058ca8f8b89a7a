#include "ql_simprep/interior_parts/body.hpp"

#include <unordered_map>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace ql_simprep::interior_parts::plan {

namespace json = ql_base::json;

namespace {

PartsError refuse(const char* message) { return PartsError(message, "request"); }

// A selector list as a compact array: integers in decimal, strings escaped, anything else in
// the plain writer's form.
void push_floors(std::string& out, const std::vector<json::Value>& floors) {
  out += '[';
  for (std::size_t i = 0; i < floors.size(); ++i) {
    if (i != 0) out += ',';
    json::write_plain(out, floors[i]);
  }
  out += ']';
}

void push_member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::push_string(out, key);
  out += ':';
  out += value;
}

// A part of the floors tier, or the whole request.
std::expected<std::string, PartsError> floors_body(std::string_view request, const Part& part) {
  auto entries = raw_entries(request, "the request");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::string floors_text;
  if (part.floors) {
    bool has_floors = false;
    for (const auto& e : *entries) has_floors |= e.key == "floors";
    if (!has_floors) return std::unexpected(refuse("the part names floors but the request has no floors list"));
    push_floors(floors_text, *part.floors);
  }
  std::string range_text;
  if (part.range) {
    if (!part.floors || part.floors->empty()) return std::unexpected(refuse("a range part always names its one floor"));
    range_text += R"({"floor":)";
    json::write_plain(range_text, part.floors->front());
    range_text += R"(,"start":)";
    ql_base::numtext::push_u64(range_text, part.range->first);
    range_text += R"(,"end":)";
    ql_base::numtext::push_u64(range_text, part.range->second);
    range_text += '}';
  }
  std::string out;
  out.reserve(request.size() + range_text.size() + 20);
  out += '{';
  bool first = true;
  for (const auto& e : *entries) {
    if (part.range && e.key == "sensor-range") continue;
    push_member(out, first, e.key, part.floors && e.key == "floors" ? std::string_view(floors_text) : e.value);
  }
  if (part.range) push_member(out, first, "sensor-range", range_text);
  out += '}';
  return out;
}

// A part of the buildings tier: every building of the request stays, each with its floors set to
// the part's floors of it (or none) and moved last.
std::expected<std::string, PartsError> buildings_body(std::string_view request, const Part& part) {
  std::unordered_map<std::string_view, const std::vector<json::Value>*> wanted;
  for (const auto& run : *part.building_floors) wanted[run.building] = &run.floors;  // the last run wins

  auto entries = raw_entries(request, "the request");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const RawEntry* buildings = nullptr;
  for (const auto& e : *entries)
    if (e.key == "buildings") {
      buildings = &e;
      break;
    }
  if (!buildings)
    return std::unexpected(refuse("the part targets buildings but the request has no buildings object"));
  auto list = raw_entries(buildings->value, "buildings");
  if (!list) return std::unexpected(std::move(list.error()));

  std::string buildings_text;
  buildings_text.reserve(buildings->value.size() + 16);
  buildings_text += '{';
  bool first_building = true;
  for (const auto& b : *list) {
    auto members = raw_entries(b.value, "building " + ql_base::debug_quote::quoted(b.key));
    if (!members) return std::unexpected(std::move(members.error()));
    if (!first_building) buildings_text += ',';
    first_building = false;
    json::push_string(buildings_text, b.key);
    buildings_text += ":{";
    bool first = true;
    for (const auto& m : *members)
      if (m.key != "floors") push_member(buildings_text, first, m.key, m.value);
    if (!first) buildings_text += ',';
    buildings_text += R"("floors":)";
    const auto it = wanted.find(b.key);
    if (it != wanted.end())
      push_floors(buildings_text, *it->second);
    else
      buildings_text += "[]";
    buildings_text += '}';
  }
  buildings_text += '}';

  std::string out;
  out.reserve(request.size() + 64);
  out += '{';
  bool first = true;
  for (const auto& e : *entries)
    push_member(out, first, e.key, e.key == "buildings" ? std::string_view(buildings_text) : e.value);
  out += '}';
  return out;
}

}  // namespace

std::expected<std::string, PartsError> part_body(std::string_view request, const Part& part) {
  if (part.building_floors) return buildings_body(request, part);
  return floors_body(request, part);
}

}  // namespace ql_simprep::interior_parts::plan
