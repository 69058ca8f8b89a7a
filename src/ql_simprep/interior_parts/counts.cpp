/*
 * Reads an interior daylight request, builds its request-wide grid settings, chooses its tier by
 * which key is present, and produces one FloorCount row per floor, surface or point list, then
 * writes the count document. The tier test runs in this order: sensor-points, then
 * sensor-surfaces, then buildings, then floors, and otherwise a single floor. The surface and
 * buildings tiers lay out every grid first and refuse the request if the summed raw grid points
 * exceed kRequestGridPoints, before any grid is walked. SensorDigest streams sensor coordinates
 * into one SHA-256 through a fixed staging block.
 */
#include "ql_simprep/interior_parts/counts.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "ql_base/digest/digest.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/once_cell/once_cell.hpp"
#include "ql_simprep/interior_parts/grid.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"
#include "ql_simprep/interior_parts/storeys.hpp"

namespace ql_simprep::interior_parts {

namespace json = ql_base::json;

// The fallback gives "floor" for a value outside the listed enumerators.
std::string_view tier_name(Tier tier) noexcept {
  switch (tier) {
    case Tier::Floors: return "floors";
    case Tier::Floor: return "floor";
    case Tier::SensorPoints: return "sensor-points";
    case Tier::SensorSurfaces: return "sensor-surfaces";
    case Tier::Buildings: return "buildings";
  }
  return "floor";
}

// A parse failure or a non-object document is refused with the "request" tag; parser messages are
// kept in the text.
std::expected<json::Value, PartsError> parse_request(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(PartsError("the request is not JSON: " + doc.error().message(), "request"));
  if (!doc->is_object()) return std::unexpected(PartsError("the request is not a JSON object", "request"));
  return std::move(*doc);
}

}  // namespace ql_simprep::interior_parts

namespace ql_simprep::interior_parts::counts {

namespace empty {
// The barrier map of a building without one, made on first use and shared by every call.
ql_base::once_cell::OnceCell<json::Object> EMPTY;
}  // namespace empty

// The block size is a whole number of sensors, 170 × 24 = 4080 bytes, so the block fills exactly
// and no sensor's bytes are split between two hash updates.
struct SensorDigest::Impl {
  ql_base::digest::Sha256Stream sha;
  // 170 sensors of 24 bytes: one small block, handed to the hash when full.
  std::uint8_t block[24 * 170];
  std::size_t used = 0;
};

// impl_ is owned through a raw pointer; copying is deleted so that two objects never delete the
// same Impl.
SensorDigest::SensorDigest() : impl_(new Impl) {}
SensorDigest::~SensorDigest() { delete impl_; }

// Each coordinate's bit pattern is written little-endian, swapped on big-endian hosts, so the
// digest is the same on both. The hash sees the same byte stream however the sensors are split
// across calls.
void SensorDigest::add(std::span<const Sensor> sensors) {
  count_ += sensors.size();
  Impl& d = *impl_;
  for (const auto& p : sensors) {
    std::uint8_t* o = d.block + d.used;
    for (int k = 0; k < 3; ++k) {
      std::uint64_t bits = std::bit_cast<std::uint64_t>(p[k]);
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
      std::memcpy(o + 8 * k, &bits, 8);
    }
    d.used += 24;
    if (d.used == sizeof d.block) {
      d.sha.update(std::span<const std::uint8_t>(d.block, d.used));
      d.used = 0;
    }
  }
}

// Flushes the partly filled block before finishing the hash.
std::string SensorDigest::finish_hex() {
  Impl& d = *impl_;
  if (d.used != 0) d.sha.update(std::span<const std::uint8_t>(d.block, d.used));
  d.used = 0;
  return ql_base::digest::to_hex(d.sha.finish());
}

// The row always carries the count; the digest is computed only when requested.
FloorCount count(std::string key, json::Value selector, std::optional<std::string> building,
                 std::span<const Sensor> sensors, bool digest) {
  FloorCount row;
  row.key = std::move(key);
  row.selector = std::move(selector);
  row.building = std::move(building);
  row.sensors = sensors.size();
  if (digest) {
    SensorDigest d;
    d.add(sensors);
    row.sensors_sha256 = d.finish_hex();
  }
  return row;
}

namespace {

// Null, false, zero, empty strings, empty lists and empty objects are false, and everything else
// is true. So a use_obb value of the string "false" is true, because it is non-empty.
bool truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.as_bool();
    case json::Kind::U64: return v.as_u64() != 0;
    case json::Kind::I64: return v.as_i64() != 0;
    case json::Kind::F64: return v.as_f64() != 0.0;
    case json::Kind::String: return !v.as_string().empty();
    case json::Kind::Array: return !v.as_array().empty();
    case json::Kind::Object: return !v.as_object().empty();
  }
  return true;
}

// Every point is checked before any is hashed, so one non-numeric coordinate refuses the whole
// list. The result is a single row keyed "sensor-points" whose selector is left
// default-constructed.
std::expected<std::vector<FloorCount>, PartsError> sensor_points(const json::Value& points, bool digest) {
  const char* bad = "sensor-points must be a non-empty list of [x, y, z] coordinates";
  if (!points.is_array() || points.as_array().empty()) return std::unexpected(PartsError(bad, "request"));
  const auto& list = points.as_array();
  for (const auto& p : list) {
    if (!p.is_array() || p.as_array().size() != 3) return std::unexpected(PartsError(bad, "request"));
    for (const auto& c : p.as_array())
      if (!c.is_number()) return std::unexpected(PartsError(bad, "request"));
  }
  FloorCount row;
  row.key = "sensor-points";
  row.sensors = list.size();
  if (digest) {
    SensorDigest d;
    std::array<Sensor, 256> run;
    std::size_t n = 0;
    for (const auto& p : list) {
      const auto& a = p.as_array();
      // Points are staged 256 at a time. Because the digest's byte stream does not depend on run
      // boundaries, the result is the same as adding all points in one call.
      run[n++] = {a[0].to_double(), a[1].to_double(), a[2].to_double()};
      if (n == run.size()) {
        d.add(std::span<const Sensor>(run.data(), n));
        n = 0;
      }
    }
    // Adds the leftover run, which can be empty when the count is a multiple of 256.
    d.add(std::span<const Sensor>(run.data(), n));
    row.sensors_sha256 = d.finish_hex();
  }
  std::vector<FloorCount> rows;
  rows.push_back(std::move(row));
  return rows;
}

std::expected<std::vector<FloorCount>, PartsError> sensor_surfaces(const json::Value& surfaces,
                                                                   const GridSettings& settings) {
  if (!surfaces.is_object() || surfaces.as_object().empty())
    return std::unexpected(PartsError("sensor-surfaces must be a non-empty object keyed by surface id", "request"));
  // Every surface read and laid out first, so the request's grid points are known before any
  // surface is walked.
  struct Surface {
    const std::string* id;
    std::vector<mesh::WorldMesh> meshes;
    grid::Layout layout;
  };
  std::vector<Surface> laid;
  std::uint64_t raw = 0;
  for (const auto& member : surfaces.as_object()) {
    auto prefixed = [&](PartsError e) {
      e.text = "sensor-surface '" + member.key + "': " + e.text;
      return e;
    };
    auto m = mesh::entity_world_arrays(member.value, settings.global_transform);
    if (!m) return std::unexpected(prefixed(std::move(m.error())));
    // A surface whose mesh read gives nothing is skipped and gets no row.
    if (!*m) continue;
    Surface surface{&member.key, {}, {}};
    surface.meshes.push_back(std::move(**m));
    auto layout = grid::layout(settings, surface.meshes);
    if (!layout) return std::unexpected(prefixed(std::move(layout.error())));
    surface.layout = *layout;
    raw += layout->raw();
    laid.push_back(std::move(surface));
  }
  // The limit applies to the sum over all surfaces, so several surfaces that each fit can still be
  // refused together.
  if (raw > kRequestGridPoints) return std::unexpected(too_many_grid_points(raw));
  std::vector<FloorCount> rows;
  rows.reserve(laid.size());
  for (Surface& surface : laid) {
    const auto buckets = grid::Buckets::build(surface.meshes, surface.layout.z);
    SensorDigest digest;
    std::uint64_t kept = 0;
    grid::for_each_kept(surface.layout, buckets, [&](std::span<const Sensor> run) {
      if (settings.digest) digest.add(run);
      kept += run.size();
    });
    // Swapping with an empty vector releases this surface's mesh memory before the next surface is
    // walked.
    std::vector<mesh::WorldMesh>().swap(surface.meshes);
    FloorCount row;
    row.key = *surface.id;
    row.selector = json::Value(*surface.id);
    row.sensors = kept;
    if (settings.digest) row.sensors_sha256 = digest.finish_hex();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Called only when the request has a buildings member, so the find result is not null here.
std::expected<std::vector<FloorCount>, PartsError> buildings_tier(const json::Value& request,
                                                                  const GridSettings& settings) {
  const json::Value* buildings = request.find("buildings");
  if (!buildings->is_object() || buildings->as_object().empty())
    return std::unexpected(PartsError("buildings must be a non-empty object keyed by building id", "request"));
  const json::Value* target = request.find("target");
  std::optional<std::string_view> only;
  // A null target means no target; a string target must equal one of the building keys, and only
  // that building is then counted.
  if (target != nullptr && !target->is_null()) {
    if (!target->is_string()) return std::unexpected(PartsError("target must be a building id (a string)", "request"));
    bool found = false;
    for (const auto& b : buildings->as_object()) found = found || b.key == target->as_string();
    if (!found)
      return std::unexpected(
          PartsError("target '" + target->as_string() + "' is not a building of this request", "request"));
    only = target->as_string();
  }
  // Every selected building's floors resolved and laid out first, so the request's grid points
  // are known before any floor is walked.
  std::vector<FloorWork> works;
  std::uint64_t raw = 0;
  for (const auto& b : buildings->as_object()) {
    if (only && b.key != *only) continue;
    // A building without a barriers object uses the shared empty map, which is built once on first
    // use.
    const json::Value* barriers = b.value.is_object() ? b.value.find("barriers") : nullptr;
    const json::Object& map_source =
        barriers != nullptr && barriers->is_object() ? barriers->as_object() : empty::EMPTY.get_or_init([] { return json::Object{}; });
    const auto map = storeys::BarrierMap::of(map_source, false);
    const std::string label = "building '" + b.key + "'";
    const json::Value* floors = b.value.is_object() ? b.value.find("floors") : nullptr;
    std::vector<json::Value> generated;
    std::span<const json::Value> selectors;
    // A floors list is used as given. Absent or null floors become the indices of the clustered
    // storeys, so three storeys give the selectors 0, 1 and 2. Any other floors value is refused.
    if (floors != nullptr && floors->is_array()) {
      selectors = floors->as_array();
    } else if (floors == nullptr || floors->is_null()) {
      auto st = storeys::cluster_storeys(map);
      if (!st) {
        PartsError e = std::move(st.error());
        e.text = label + ": " + e.text;
        return std::unexpected(std::move(e));
      }
      generated.reserve(st->size());
      for (std::size_t i = 0; i < st->size(); ++i) generated.emplace_back(static_cast<std::uint64_t>(i));
      selectors = generated;
    } else {
      return std::unexpected(PartsError(label + ": floors must be a list", "request"));
    }
    auto work = prepare_floors(map, selectors, settings, std::string_view(b.key));
    if (!work) return std::unexpected(std::move(work.error()));
    raw += work->raw_points();
    works.push_back(std::move(*work));
  }
  // Rows come out building by building in request order, each building's rows in the order its
  // walk gives them.
  if (raw > kRequestGridPoints) return std::unexpected(too_many_grid_points(raw));
  std::vector<FloorCount> rows;
  for (FloorWork& work : works)
    for (auto& r : work.walk()) rows.push_back(std::move(r));
  return rows;
}

// Reached for the floors tier, where floors is known to be present, and for the single-floor tier,
// which builds one selector.
std::expected<std::vector<FloorCount>, PartsError> floor_tiers(const json::Value& request, Tier tier,
                                                               const GridSettings& settings) {
  const json::Value* barriers = request.find("barriers");
  const auto map = barriers != nullptr && barriers->is_object() ? storeys::BarrierMap::of(barriers->as_object(), true)
                                                                : storeys::BarrierMap{};
  if (tier == Tier::Floors) {
    const json::Value* floors = request.find("floors");
    if (!floors->is_array() || floors->as_array().empty())
      return std::unexpected(
          PartsError("floors must be a non-empty list of floor-index integers or floor-uuid strings", "request"));
    return floor_counts(map, floors->as_array(), settings, std::nullopt);
  }
  json::Value selector;
  const json::Value* uuid = request.find("floor-uuid");
  const json::Value* index = request.find("floor-index");
  // A non-null floor-uuid wins over floor-index. With neither present, the selector stays
  // default-constructed and floor_counts handles it.
  if (uuid != nullptr && !uuid->is_null())
    selector = *uuid;
  else if (index != nullptr)
    selector = *index;
  return floor_counts(map, std::span<const json::Value>(&selector, 1), settings, std::nullopt);
}

}  // namespace

std::expected<SensorCounts, PartsError> sensor_counts(json::Value request, bool digest) {
  SensorCounts out;
  GridSettings settings;
  settings.digest = digest;
  // A bad grid-size does not refuse the request; it adds a note and keeps the default. A
  // non-numeric analysis-height, by contrast, is refused.
  if (const json::Value* g = request.find("grid-size")) {
    const double u = g->to_double();
    // to_double is read before the is_number check, but u is used only when the value is a number;
    // NaN and infinity fail isfinite.
    if (g->is_number() && u > 0 && std::isfinite(u)) {
      settings.grid_size = u;
    } else {
      out.notes.push_back("grid-size " + json::to_plain(*g) +
                          " is not a positive finite number in meters; using the default 0.5 m");
    }
  }
  if (const json::Value* h = request.find("analysis-height")) {
    if (!h->is_number()) return std::unexpected(PartsError("analysis-height is not a number", "request"));
    settings.analysis_height = h->to_double();
  }
  if (const json::Value* o = request.find("use_obb")) settings.use_obb = truthy(*o);
  settings.global_transform = request.find("global_transform");

  std::expected<std::vector<FloorCount>, PartsError> rows;
  // The first matching key decides the tier, so a request holding both sensor-points and buildings
  // is counted as sensor points.
  if (const json::Value* points = request.find("sensor-points")) {
    out.tier = Tier::SensorPoints;
    rows = sensor_points(*points, digest);
  } else if (const json::Value* surfaces = request.find("sensor-surfaces")) {
    out.tier = Tier::SensorSurfaces;
    rows = sensor_surfaces(*surfaces, settings);
  } else if (request.find("buildings") != nullptr) {
    out.tier = Tier::Buildings;
    rows = buildings_tier(request, settings);
  } else if (request.find("floors") != nullptr) {
    out.tier = Tier::Floors;
    rows = floor_tiers(request, out.tier, settings);
  } else {
    out.tier = Tier::Floor;
    rows = floor_tiers(request, out.tier, settings);
  }
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.floors = std::move(*rows);
  // The total is the sum of all row counts.
  for (const auto& r : out.floors) out.total += r.sensors;
  return out;
}

// The reservation is an estimate of about 128 bytes per row. Building and sensors_sha256 are
// written only when set, while notes is always written, even when empty.
std::string document(const SensorCounts& counts) {
  std::string out;
  out.reserve(64 + counts.floors.size() * 128);
  out += R"({"tier":")";
  out += tier_name(counts.tier);
  out += R"(","floors":[)";
  bool first = true;
  for (const auto& r : counts.floors) {
    if (!first) out += ',';
    first = false;
    out += R"({"key":)";
    json::push_string(out, r.key);
    out += R"(,"selector":)";
    json::write_plain(out, r.selector);
    if (r.building) {
      out += R"(,"building":)";
      json::push_string(out, *r.building);
    }
    out += R"(,"sensors":)";
    ql_base::numtext::push_u64(out, r.sensors);
    if (r.sensors_sha256) {
      // The digest is hex text, so it is written between quotes without escaping.
      out += R"(,"sensors_sha256":")";
      out += *r.sensors_sha256;
      out += '"';
    }
    out += '}';
  }
  out += R"(],"total":)";
  ql_base::numtext::push_u64(out, counts.total);
  out += R"(,"notes":[)";
  for (std::size_t i = 0; i < counts.notes.size(); ++i) {
    if (i != 0) out += ',';
    json::push_string(out, counts.notes[i]);
  }
  out += "]}";
  return out;
}

}  // namespace ql_simprep::interior_parts::counts
