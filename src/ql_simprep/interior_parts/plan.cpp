/*
 * Divides an interior request into parts of at most a target sensor count, and writes and reads
 * the resulting plan as JSON. `parts_impl` counts sensors per floor and keeps the request as one
 * part for tiers other than floors and buildings, or when a result key repeats. Otherwise it packs
 * rows with `pack_floors`, which cuts an oversized floor into sensor ranges, or `pack_buildings`,
 * which gives an oversized floor a part of its own. It then names the parts part0, part1 and so
 * on. `write` emits the plan into a string reserved from an estimate; `read_plan` and `read_part`
 * accept each record as an object or as a positional array.
 */
#include "ql_simprep/interior_parts/plan.hpp"

#include <unordered_map>
#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::interior_parts::buildings_plan {

// Adds a row to the open part. The floor key becomes "building::key", and consecutive rows of one
// building share a run. Example: rows A/f1, A/f2, B/f1 give keys "A::f1", "A::f2", "B::f1" and
// runs A{f1, f2}, B{f1}. A building that returns after another starts a new run.
void Open::push(const FloorCount& row, std::string_view building) {
  sensors += row.sensors;
  std::string key(building);
  key += "::";
  key += row.key;
  floor_keys.push_back(std::move(key));
  if (runs.empty() || runs.back().building != building) runs.push_back(BuildingFloors{std::string(building), {}, {}});
  runs.back().floors.push_back(row.selector);
  runs.back().keys.push_back(row.key);
}

}  // namespace ql_simprep::interior_parts::buildings_plan

namespace ql_simprep::interior_parts::plan {

namespace json = ql_base::json;

namespace {

// The unsplit plan: one part "part0" holding every sensor, with no floors, range or building runs,
// and the reason when one is given.
PartsPlan one_part(const SensorCounts& counts, std::uint64_t target, std::optional<std::string> reason) {
  PartsPlan p;
  p.tier = std::string(tier_name(counts.tier));
  p.target = target;
  p.total_sensors = counts.total;
  Part part;
  part.key = "part0";
  part.sensors = counts.total;
  p.parts.push_back(std::move(part));
  p.unsplit_reason = std::move(reason);
  p.notes = counts.notes;
  return p;
}

// The number of parts the floors packing makes, counted before any is built so that the list is
// sized once (a floor cut into ranges adds its ranges, a group closes as the packing closes it).
std::uint64_t floor_parts(const std::vector<FloorCount>& rows, std::uint64_t t) {
  std::uint64_t n = 0;
  bool open = false;
  std::uint64_t held = 0;
  for (const auto& row : rows) {
    const std::uint64_t s = row.sensors;
    // `n += open` counts a closed group as one part only when one was open. Example with t = 10
    // and rows 4, 5, 23, 3: the group {4, 5}, three ranges for 23 and the group {3} give 5 parts,
    // as `pack_floors` builds them.
    if (s > t) {
      n += open;
      open = false;
      // This is ceiling division: 23 sensors at t = 10 make 3 ranges.
      n += s / t + (s % t != 0);
    } else if (open && held + s <= t) {
      held += s;
    } else {
      n += open;
      open = true;
      held = s;
    }
  }
  return n + open;
}

// Must visit rows in the same order and make the same choices as `floor_parts`. Grouped rows have
// their selector and key moved out, so `rows` is left partly moved-from; rows cut into ranges are
// copied.
std::vector<Part> pack_floors(std::vector<FloorCount>& rows, std::uint64_t t) {
  std::vector<Part> parts;
  parts.reserve(floor_parts(rows, t));
  std::optional<Part> open;
  auto close = [&] {
    if (open) parts.push_back(std::move(*open));
    open.reset();
  };
  for (auto& row : rows) {
    const std::uint64_t s = row.sensors;
    if (s > t) {
      close();
      for (std::uint64_t start = 0; start < s;) {
        // Each range holds t sensors except the last, which holds the rest. Example: s = 23, t =
        // 10 gives [0, 10), [10, 20), [20, 23).
        const std::uint64_t end = s - start < t ? s : start + t;
        Part p;
        p.floors = std::vector<json::Value>{row.selector};
        p.floor_keys = {row.key};
        p.sensors = end - start;
        p.range = std::pair{start, end};
        parts.push_back(std::move(p));
        start = end;
      }
    } else if (open && open->sensors + s <= t) {
      open->floors->push_back(std::move(row.selector));
      open->floor_keys.push_back(std::move(row.key));
      open->sensors += s;
    } else {
      close();
      open.emplace();
      open->floors = std::vector<json::Value>{};
      open->floors->push_back(std::move(row.selector));
      open->floor_keys.push_back(std::move(row.key));
      open->sensors = s;
    }
  }
  close();
  return parts;
}

// A row above the target is never cut: it closes any open part and becomes a part alone. A row
// with no building counts under the empty name. The `else` branch is reached only with something
// open, because an empty open part accepts any row of at most t.
std::vector<Part> pack_buildings(const std::vector<FloorCount>& rows, std::uint64_t t) {
  std::vector<Part> parts;
  buildings_plan::Open open;
  auto close = [&] {
    Part p;
    p.floor_keys = std::move(open.floor_keys);
    p.sensors = open.sensors;
    p.building_floors = std::move(open.runs);
    parts.push_back(std::move(p));
    open = buildings_plan::Open{};
  };
  for (const auto& row : rows) {
    const std::uint64_t s = row.sensors;
    const std::string_view building = row.building ? std::string_view(*row.building) : std::string_view();
    if (s > t) {
      if (!open.runs.empty()) close();
      open.push(row, building);
      close();
    } else if (open.sensors + s <= t) {
      open.push(row, building);
    } else {
      close();
      open.push(row, building);
    }
  }
  // With no rows at all, one empty part is still made, whose building runs are an empty list
  // rather than absent.
  if (!open.runs.empty() || rows.empty()) close();
  return parts;
}

}  // namespace

std::expected<PartsPlan, PartsError> parts_impl(json::Value request, std::uint64_t target) {
  // A zero target is refused before counting, since the packing divides sensor counts by it.
  if (target == 0) return std::unexpected(PartsError("the part sensor target must be at least 1", "request"));
  auto counted = counts::sensor_counts(std::move(request), false);
  if (!counted) return std::unexpected(std::move(counted.error()));
  SensorCounts& c = *counted;
  // Other tiers stay one part with no reason given.
  if (c.tier != Tier::Floors && c.tier != Tier::Buildings) return one_part(c, target, std::nullopt);

  if (c.tier == Tier::Floors) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(c.floors.size());
    for (const auto& r : c.floors)
      if (!seen.insert(r.key).second)
        return one_part(c, target,
                        "floors names the result key " + ql_base::debug_quote::quoted(r.key) +
                            " twice; the request stays one part");
  } else {
    // One set of keys per building, the building's rows being consecutive or not.
    std::unordered_map<std::string_view, std::unordered_set<std::string_view>> seen;
    for (const auto& r : c.floors) {
      const std::string_view b = r.building ? std::string_view(*r.building) : std::string_view();
      if (!seen[b].insert(r.key).second)
        return one_part(c, target,
                        "building " + ql_base::debug_quote::quoted(b) + " names the result key " +
                            ql_base::debug_quote::quoted(r.key) + " twice; the request stays one part");
    }
  }

  PartsPlan p;
  p.tier = std::string(tier_name(c.tier));
  p.target = target;
  p.total_sensors = c.total;
  // `c.floors` is handed over mutable because `pack_floors` moves out of it. Only `c.notes` is
  // used afterwards.
  p.parts = c.tier == Tier::Floors ? pack_floors(c.floors, target) : pack_buildings(c.floors, target);
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    // Part names follow list order: "part0", "part1" and so on.
    p.parts[i].key = "part";
    ql_base::numtext::push_u64(p.parts[i].key, i);
  }
  p.notes = std::move(c.notes);
  return p;
}

namespace {

void write_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    json::push_string(out, list[i]);
  }
  out += ']';
}

void write_values(std::string& out, const std::vector<json::Value>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    json::write_plain(out, list[i]);
  }
  out += ']';
}

// Allows two brackets plus, for each string, its escaped size and one separator.
std::size_t strings_size(const std::vector<std::string>& list) {
  std::size_t n = 2;
  for (const auto& s : list) n += json::escaped_size(s) + 1;
  return n;
}

// Writes the fields in the order `read_part_record` lists them. Absent floors are written as null,
// while an absent range or building runs list leaves its key out; the reader treats both forms as
// absent.
void write_part(std::string& out, const Part& p) {
  out += R"({"key":)";
  json::push_string(out, p.key);
  out += R"(,"floors":)";
  if (p.floors)
    write_values(out, *p.floors);
  else
    out += "null";
  out += R"(,"floor_keys":)";
  write_strings(out, p.floor_keys);
  out += R"(,"sensors":)";
  ql_base::numtext::push_u64(out, p.sensors);
  if (p.range) {
    out += R"(,"range":[)";
    ql_base::numtext::push_u64(out, p.range->first);
    out += ',';
    ql_base::numtext::push_u64(out, p.range->second);
    out += ']';
  }
  if (p.building_floors) {
    out += R"(,"building_floors":[)";
    for (std::size_t i = 0; i < p.building_floors->size(); ++i) {
      const auto& b = (*p.building_floors)[i];
      if (i != 0) out += ',';
      out += R"({"building":)";
      json::push_string(out, b.building);
      out += R"(,"floors":)";
      write_values(out, b.floors);
      out += R"(,"keys":)";
      write_strings(out, b.keys);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

// The reserve is only an estimate; if it falls short, the string still grows. The top-level fields
// are written in the order `read_plan` expects for the positional form.
std::string write(const PartsPlan& plan) {
  // Sized once from the parts: keys and strings exactly, selectors by a small allowance each
  // (they are indices and ids, whose escaped size is counted too when they are strings).
  std::size_t size = 128 + plan.tier.size() + strings_size(plan.notes) +
                     (plan.unsplit_reason ? json::escaped_size(*plan.unsplit_reason) : 0);
  for (const auto& p : plan.parts) {
    size += 160 + strings_size(p.floor_keys);
    if (p.floors)
      for (const auto& f : *p.floors) size += 24 + (f.is_string() ? json::escaped_size(f.as_string()) : 0);
    if (p.building_floors)
      for (const auto& b : *p.building_floors) {
        size += 48 + json::escaped_size(b.building) + strings_size(b.keys);
        for (const auto& f : b.floors) size += 24 + (f.is_string() ? json::escaped_size(f.as_string()) : 0);
      }
  }
  std::string out;
  out.reserve(size);
  out += R"({"tier":)";
  json::push_string(out, plan.tier);
  out += R"(,"target":)";
  ql_base::numtext::push_u64(out, plan.target);
  out += R"(,"total_sensors":)";
  ql_base::numtext::push_u64(out, plan.total_sensors);
  out += R"(,"parts":[)";
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    if (i != 0) out += ',';
    write_part(out, plan.parts[i]);
  }
  out += R"(],"unsplit_reason":)";
  if (plan.unsplit_reason)
    json::push_string(out, *plan.unsplit_reason);
  else
    out += "null";
  out += R"(,"notes":)";
  write_strings(out, plan.notes);
  out += '}';
  return out;
}

namespace {

using json::Error;
using json::PullReader;
template <class T>
using Read = std::expected<T, Error>;

Read<std::string> read_string(PullReader& r) {
  auto s = r.read_string("a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

Read<std::vector<std::string>> read_strings(PullReader& r) {
  std::vector<std::string> out;
  if (auto e = json::read_list(r, out, read_string); !e) return std::unexpected(std::move(e.error()));
  return out;
}

Read<std::vector<json::Value>> read_values(PullReader& r) {
  std::vector<json::Value> out;
  if (auto e = json::read_list(r, out, [](PullReader& in) { return json::read_value(in); }); !e)
    return std::unexpected(std::move(e.error()));
  return out;
}

Read<std::uint64_t> read_usize(PullReader& r) { return json::read_u64(r, "usize"); }

// null as absent, else `read`.
template <class T, class F>
Read<std::optional<T>> nullable(PullReader& r, F&& read) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return std::optional<T>{};
  }
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Accepts exactly two unsigned integers in an array.
Read<std::pair<std::uint64_t, std::uint64_t>> read_range(PullReader& r) {
  json::PositionalReader pos(r, "a tuple of size 2");
  if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
  std::uint64_t v[2];
  for (std::size_t k = 0; k < 2; ++k) {
    if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
    auto u = read_usize(r);
    if (!u) return std::unexpected(std::move(u.error()));
    v[k] = *u;
  }
  if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
  return std::pair{v[0], v[1]};
}

// One record, as an object (any key order, unknown keys skipped, a field twice refused) or as an
// array of its fields in order, of which the last `optional_tail` may be left out.
template <class Member>
Read<void> read_record(PullReader& r, std::span<const std::string_view> fields, std::string_view name,
                       std::string_view length_text, std::uint64_t required, std::size_t optional_tail,
                       Member&& member) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, length_text);
    if (auto e = pos.begin(); !e) return e;
    const std::size_t needed = fields.size() - optional_tail;
    for (std::size_t k = 0; k < needed; ++k) {
      if (auto e = pos.element(k); !e) return e;
      if (auto e = member(k); !e) return e;
    }
    for (std::size_t k = needed; k < fields.size(); ++k) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // An array that ends inside the optional tail leaves the remaining fields at their defaults.
      if (!*more) return {};
      if (auto e = member(k); !e) return e;
    }
    return pos.end();
  }
  json::RecordReader rec(r, fields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  return json::read_record(rec, name, required, member);
}

// All three fields are required in both forms, and no tail may be left out.
Read<BuildingFloors> read_building_floors(PullReader& r) {
  static constexpr std::string_view kFields[] = {"building", "floors", "keys"};
  BuildingFloors out;
  auto e = read_record(r, kFields, "struct BuildingFloors", "struct BuildingFloors with 3 elements", 0b111, 0,
                       [&](std::size_t f) -> Read<void> {
                         switch (f) {
                           case 0: return json::assign(read_string(r), out.building);
                           case 1: return json::assign(read_values(r), out.floors);
                           default: return json::assign(read_strings(r), out.keys);
                         }
                       });
  if (!e) return std::unexpected(std::move(e.error()));
  return out;
}

// In the array form the first four fields are needed, and range and building runs may be dropped.
// Any field not given keeps the default of a fresh `Part`.
Read<Part> read_part_record(PullReader& r) {
  static constexpr std::string_view kFields[] = {"key", "floors", "floor_keys", "sensors", "range", "building_floors"};
  Part out;
  auto e = read_record(
      r, kFields, "struct Part", "struct Part with 6 elements", 0b1001, 2, [&](std::size_t f) -> Read<void> {
        switch (f) {
          case 0: return json::assign(read_string(r), out.key);
          case 1: return json::assign(nullable<std::vector<json::Value>>(r, read_values), out.floors);
          case 2: return json::assign(read_strings(r), out.floor_keys);
          case 3: return json::assign(read_usize(r), out.sensors);
          case 4: return json::assign(nullable<std::pair<std::uint64_t, std::uint64_t>>(r, read_range), out.range);
          default: {
            auto list = [](PullReader& in) -> Read<std::vector<BuildingFloors>> {
              std::vector<BuildingFloors> v;
              if (auto le = json::read_list(in, v, read_building_floors); !le) return std::unexpected(std::move(le.error()));
              return v;
            };
            return json::assign(nullable<std::vector<BuildingFloors>>(r, list), out.building_floors);
          }
        }
      });
  if (!e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace

// In the array form only "notes" may be left out.
std::expected<PartsPlan, Error> read_plan(std::string_view text) {
  static constexpr std::string_view kOrder[] = {"tier", "target", "total_sensors", "parts", "unsplit_reason", "notes"};
  PullReader r(text);
  PartsPlan out;
  auto e = read_record(r, kOrder, "struct PartsPlan", "struct PartsPlan with 6 elements", 0b1111, 1,
                       [&](std::size_t f) -> Read<void> {
                         switch (f) {
                           case 0: return json::assign(read_string(r), out.tier);
                           case 1: return json::assign(read_usize(r), out.target);
                           case 2: return json::assign(read_usize(r), out.total_sensors);
                           case 3: {
                             out.parts.clear();
                             return json::read_list(r, out.parts, read_part_record);
                           }
                           case 4: return json::assign(nullable<std::string>(r, read_string), out.unsplit_reason);
                           default: return json::assign(read_strings(r), out.notes);
                         }
                       });
  if (!e) return std::unexpected(std::move(e.error()));
  // `finish` refuses any text after the plan record.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

// Reads one part alone, and refuses text after it in the same way.
std::expected<Part, Error> read_part(std::string_view text) {
  PullReader r(text);
  auto p = read_part_record(r);
  if (!p) return p;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return p;
}

}  // namespace ql_simprep::interior_parts::plan
