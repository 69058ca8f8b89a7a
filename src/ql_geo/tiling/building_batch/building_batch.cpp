/*
 * Reads a JSON object of named buildings (flat xyz coordinates plus optional triangle indices)
 * into one shared list, splits that list into consecutive batches, and writes a manifest of the
 * batches' keys. read_buildings captures every member in a single pull pass, then judges the
 * captures in document order, so the first failing building names the error. batch_buildings takes
 * that shared list and gives each batch its active range and its occluders: either every building,
 * or those whose plan box meets the batch's box widened by the halo. manifest_json then turns the
 * same batches and list into key lists, keeping batch order.
 */
#include "ql_geo/tiling/building_batch/building_batch.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_geo::tiling::building_batch {

namespace json = ql_base::json;
using transforms::AssignError;

namespace {

template <class T>
using Result = std::expected<T, json::Error>;

// One entry as read from the text, judged only once the whole document is known to be JSON.
struct Capture {
  // False when the entry's value is not an object; judge then reports missing coordinates, as it
  // does when coordinates_array stays false.
  bool object = false;
  bool coordinates_array = false;
  bool coordinates_non_number = false;
  std::vector<double> coordinates;
  // Null counts as Absent, so it leaves an empty index list that passes the triangle-count check.
  enum class Indices : std::uint8_t { Absent, List, NotArray } indices_state = Indices::Absent;
  std::vector<std::uint32_t> indices;
  std::optional<json::Value> bad_index;  // the first element that breaks the wire-index rule
};

// The fields are reset on entry, so when "coordinates" appears twice in one object only the last
// occurrence counts.
Result<void> capture_coordinates(json::PullReader& r, Capture& c) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  c.coordinates_array = false;
  c.coordinates_non_number = false;
  c.coordinates.clear();
  if (*next != json::Next::Array) return r.skip_value();
  if (auto ok = r.begin_array(); !ok) return ok;
  c.coordinates_array = true;
  for (;;) {
    // Returns true at the closing bracket and false when it stops at a non-number element; that
    // element is skipped and flagged, and reading goes on so that the whole array is consumed.
    auto done = r.numbers_in_array([&](const json::Number& n) { c.coordinates.push_back(n.to_double()); });
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    c.coordinates_non_number = true;
    if (auto ok = r.skip_value(); !ok) return ok;
  }
}

Result<void> capture_indices(json::PullReader& r, Capture& c) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  c.indices.clear();
  c.bad_index.reset();
  if (*next == json::Next::Null) {
    c.indices_state = Capture::Indices::Absent;
    return r.skip_value();
  }
  if (*next != json::Next::Array) {
    c.indices_state = Capture::Indices::NotArray;
    return r.skip_value();
  }
  c.indices_state = Capture::Indices::List;
  if (auto ok = r.begin_array(); !ok) return ok;
  for (;;) {
    // Only unsigned values up to 0xFFFFFFFF are kept, and only the first element outside that
    // range is recorded. After that the callback ignores every later number.
    auto done = r.numbers_in_array([&](const json::Number& n) {
      if (c.bad_index) return;
      if (n.kind == json::NumberKind::U64 && n.u <= 0xFFFFFFFFull) {
        c.indices.push_back(static_cast<std::uint32_t>(n.u));
      } else if (n.kind == json::NumberKind::U64) {
        c.bad_index.emplace(n.u);
      } else if (n.kind == json::NumberKind::I64) {
        c.bad_index.emplace(n.i);
      } else {
        c.bad_index.emplace(n.f);
      }
    });
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    // A non-number after a bad index is just skipped, so the first bad element stays the one
    // reported.
    if (c.bad_index) {
      if (auto ok = r.skip_value(); !ok) return ok;
      continue;
    }
    // Rare: the element is kept as a value so that the refusal shows it as the wire-index rule does.
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(raw.error());
    auto value = json::parse(*raw);
    if (!value) return std::unexpected(value.error());
    c.bad_index = std::move(*value);
  }
}

// Keys other than "coordinates" and "indices" are skipped without being looked at.
Result<Capture> capture_building(json::PullReader& r) {
  Capture c;
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != json::Next::Object) {
    if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
    return c;
  }
  c.object = true;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    Result<void> ok;
    if (**key == "coordinates") {
      ok = capture_coordinates(r, c);
    } else if (**key == "indices") {
      ok = capture_indices(r, c);
    } else {
      ok = r.skip_value();
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return c;
}

// The checks run in a fixed order: shape, coordinate values, indices shape, bad index element,
// then triangle count. A building that breaks several rules reports only the first.
std::expected<Building, AssignError> judge(std::string key, Capture&& c) {
  if (!c.object || !c.coordinates_array) return std::unexpected(AssignError::missing_coordinates(std::move(key)));
  if (c.coordinates_non_number || c.coordinates.empty() || c.coordinates.size() % 3 != 0)
    return std::unexpected(AssignError::invalid_coordinates(std::move(key)));
  if (c.indices_state == Capture::Indices::NotArray)
    return std::unexpected(AssignError::building_detail(std::move(key), "'indices' is present but is not an array"));
  if (c.bad_index) {
    auto refusal = wire_index::index_from_json(*c.bad_index);
    return std::unexpected(AssignError::building_detail(std::move(key), refusal.error().message()));
  }
  if (c.indices.size() % 3 != 0)
    return std::unexpected(AssignError::building_detail(
        std::move(key), "'indices' has " + std::to_string(c.indices.size()) +
                            " values, which is not a whole number of triangles: the list is flat and re-tripled "
                            "downstream, so a trailing remainder would be silently discarded"));
  Building b;
  // Seeding from the first vertex is valid because the coordinates are non-empty and a multiple of
  // 3. Z is never read. For example, [0,5,1, 2,-1,1] gives x from 0 to 2 and y from -1 to 5.
  b.min_x = b.max_x = c.coordinates[0];
  b.min_y = b.max_y = c.coordinates[1];
  for (std::size_t i = 0; i < c.coordinates.size(); i += 3) {
    b.min_x = std::min(b.min_x, c.coordinates[i]);
    b.max_x = std::max(b.max_x, c.coordinates[i]);
    b.min_y = std::min(b.min_y, c.coordinates[i + 1]);
    b.max_y = std::max(b.max_y, c.coordinates[i + 1]);
  }
  b.key = std::make_shared<const std::string>(std::move(key));
  b.coordinates = std::make_shared<const std::vector<double>>(std::move(c.coordinates));
  b.indices = std::make_shared<const std::vector<std::uint32_t>>(std::move(c.indices));
  return b;
}

bool touches(const Building& b, double lo_x, double lo_y, double hi_x, double hi_y) {
  return b.min_x <= hi_x && lo_x <= b.max_x && b.min_y <= hi_y && lo_y <= b.max_y;
}

void push_keys(std::string& out, const std::vector<Building>& all, const std::vector<std::uint32_t>& which) {
  out += '[';
  for (std::size_t i = 0; i < which.size(); ++i) {
    if (i) out += ',';
    json::push_string(out, *all[which[i]].key);
  }
  out += ']';
}

}  // namespace

// Full expands to every index 0..n-1 of the shared list, and to an empty list when there is no
// list.
std::vector<std::uint32_t> SubPayload::occluder_indices() const {
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&occluders)) return *list;
  std::vector<std::uint32_t> all(buildings ? buildings->size() : 0);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  return all;
}

std::expected<Buildings, std::string> read_buildings(std::string_view text) {
  json::PullReader r(text);
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error().message());
  std::vector<std::pair<std::string, Capture>> entries;
  std::unordered_map<std::string, std::size_t> position;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    std::string id(**key);
    auto c = capture_building(r);
    if (!c) return std::unexpected(c.error().message());
    // A repeated key replaces the whole earlier capture but keeps the earlier slot in the order.
    if (auto [it, fresh] = position.try_emplace(id, entries.size()); !fresh)
      entries[it->second].second = std::move(*c);  // first place, last value
    else
      entries.emplace_back(std::move(id), std::move(*c));
  }
  // Judging waits until finish succeeds, so a syntax error anywhere in the text takes precedence
  // over any building error.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error().message());
  // Drops the map's key copies before the Building list is built.
  position = {};
  auto out = std::make_shared<std::vector<Building>>();
  out->reserve(entries.size());
  for (auto& [key, c] : entries) {
    auto b = judge(std::move(key), std::move(c));
    if (!b) return std::unexpected(b.error().message());
    out->push_back(std::move(*b));
  }
  return out;
}

std::vector<SubPayload> batch_buildings(const Buildings& buildings, std::uint64_t batch_size,
                                        std::optional<double> halo_radius_m) {
  const std::vector<Building>& all = *buildings;
  const std::uint64_t n = all.size();
  // A batch size of 0 is treated as 1 rather than looping without progress.
  const std::uint64_t size = batch_size == 0 ? 1 : batch_size;
  std::vector<SubPayload> out;
  out.reserve(static_cast<std::size_t>(n / size + (n % size != 0)));
  // The last batch takes whatever remains. With n = 5 and size 2 the batches are [0,1], [2,3] and
  // [4], which matches the reserved count 5/2 + 1 = 3.
  for (std::uint64_t start = 0; start < n; start += std::min(size, n - start)) {
    const std::uint64_t end = start + std::min(size, n - start);
    SubPayload p;
    p.buildings = buildings;
    p.active.resize(static_cast<std::size_t>(end - start));
    std::iota(p.active.begin(), p.active.end(), static_cast<std::uint32_t>(start));
    if (!halo_radius_m) {
      p.occluders = Full{};
    } else {
      const double h = *halo_radius_m;
      double lo_x = all[start].min_x, lo_y = all[start].min_y, hi_x = all[start].max_x, hi_y = all[start].max_y;
      for (std::uint64_t i = start + 1; i < end; ++i) {
        lo_x = std::min(lo_x, all[i].min_x);
        lo_y = std::min(lo_y, all[i].min_y);
        hi_x = std::max(hi_x, all[i].max_x);
        hi_y = std::max(hi_y, all[i].max_y);
      }
      lo_x -= h;
      lo_y -= h;
      hi_x += h;
      hi_y += h;
      std::vector<std::uint32_t> set;
      // Every building in the list is tested for each batch, so this costs n tests per batch.
      // Buildings in the batch itself lie inside their own union box and are kept.
      for (std::uint64_t i = 0; i < n; ++i)
        if (touches(all[i], lo_x, lo_y, hi_x, hi_y)) set.push_back(static_cast<std::uint32_t>(i));
      p.occluders = std::move(set);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Batch keys and occluder key lists appear in the same order as batches. With with_halo false the
// output is, for example, {"batches":[["a","b"]],"occluder_sets":null}.
std::string manifest_json(const std::vector<SubPayload>& batches, const Buildings& buildings, bool with_halo) {
  const std::vector<Building>& all = *buildings;
  std::string out = "{\"batches\":[";
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (b) out += ',';
    push_keys(out, all, batches[b].active);
  }
  out += "],\"occluder_sets\":";
  if (!with_halo) {
    out += "null}";
    return out;
  }
  out += '[';
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (b) out += ',';
    push_keys(out, all, batches[b].occluder_indices());
  }
  out += "]}";
  return out;
}

}  // namespace ql_geo::tiling::building_batch
