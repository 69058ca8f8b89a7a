/*
 * Reads a facade layout request from JSON text and synthesises it job by job. The helpers read
 * optional keys and treat null as absent; some refuse a wrong type, while others fall back to a
 * default. synthesize_facade_layout_from_json first validates the whole request: object shapes,
 * non-overlapping jobs, site and tile origins given together, and the surfgrid version and
 * parameters. Then, for each job, it selects the buildings, moves them and the ground into the
 * tile frame when tiled, seats the targets on the single-precision terrain, synthesises on the
 * precise terrain and builds the buffers. Last, it refuses duplicate frame keys across jobs and
 * derives the layout key.
 */
#include "ql_simprep/facade_layout_wire/facade_layout_wire.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_simprep/surface_batch/surface_batch.hpp"
#include "ql_simprep/surface_capture_terrain/surface_capture_terrain.hpp"

namespace ql_simprep::facade_layout_wire {

namespace {

namespace json = ql_base::json;
namespace sg = ql_geo::surfgrid;
using ql_base::debug_quote::quoted;
using ql_geo::terrain_sample::TerrainMesh;
using MergedTerrain = ql_geo::geo_hash_terrain::MergedTerrain;

// Every refusal built by refusal and key_refusal starts with this prefix; errors passed on from
// other stages keep their own text.
constexpr std::string_view kPrefix = "facade layout request: ";
// Used when maxSensors is absent, null or not read as an unsigned integer.
constexpr std::uint64_t kDefaultMaxSensors = 262144;

std::string refusal(std::string_view text) { return std::string(kPrefix) + std::string(text); }
// Appended rather than written as `"'" + std::string(key) + ...`: GCC 12 at -O3 reports that
// insertion in front of a temporary as a copy longer than any object can be (-Wstringop-overflow,
// and -Wrestrict once that one is off), a length no key can have.
std::string key_refusal(std::string_view key, std::string_view what) {
  // Gives text such as "facade layout request: 'gridSize' must be a number".
  std::string text = "'";
  text += key;
  text += "' ";
  text += what;
  return refusal(text);
}

// Absent and null alike.
const json::Value* present(const json::Value& map, std::string_view key) {
  const json::Value* v = map.find(key);
  // A key present as null gives nullptr, so callers treat an explicit null as the key's default.
  return v && !v->is_null() ? v : nullptr;
}

std::expected<std::string, std::string> string_or(const json::Value& map, std::string_view key, std::string dflt) {
  const json::Value* v = present(map, key);
  if (!v) return dflt;
  // A present non-string is refused, unlike number_or and bool_or, which fall back to the default
  // on a wrong type.
  if (!v->is_string()) return std::unexpected(key_refusal(key, "must be a string"));
  return v->as_string();
}

double number_or(const json::Value& map, std::string_view key, double dflt) {
  const json::Value* v = present(map, key);
  // A string or any other non-number value silently gives dflt.
  return v && v->is_number() ? v->to_double() : dflt;
}

bool bool_or(const json::Value& map, std::string_view key, bool dflt) {
  const json::Value* v = present(map, key);
  return v && v->is_bool() ? v->as_bool() : dflt;
}

std::string quoted_job(std::string_view id) { return quoted(id); }

}  // namespace

std::expected<FacadeLayoutParams, std::string> parse_params(const json::Value& request) {
  FacadeLayoutParams p;
  auto mode = string_or(request, "mode", "facades");
  if (!mode) return std::unexpected(std::move(mode.error()));
  p.mode = std::move(*mode);
  const json::Value* grid = present(request, "gridSize");
  // gridSize is the only parameter without a default: absent, null or non-numeric, it is refused.
  if (!grid || !grid->is_number()) return std::unexpected(key_refusal("gridSize", "must be a number"));
  p.grid_size = grid->to_double();
  p.offset = number_or(request, "offset", 0.0);
  const json::Value* cap = present(request, "maxSensors");
  // Only a value of kind U64 is taken; any other value falls back to 262144 instead of being
  // refused.
  p.max_sensors = cap && cap->kind() == json::Kind::U64 ? cap->as_u64() : kDefaultMaxSensors;
  p.partial_cells = bool_or(request, "partialCells", true);
  p.min_coverage = number_or(request, "minCoverage", 0.05);
  auto cleaning = string_or(request, "meshCleaning", "auto");
  if (!cleaning) return std::unexpected(std::move(cleaning.error()));
  p.mesh_cleaning = std::move(*cleaning);
  // emitCellTris is checked strictly. When it is absent or null, the FacadeLayoutParams default
  // stays.
  if (const json::Value* emit = present(request, "emitCellTris")) {
    if (!emit->is_bool()) return std::unexpected(key_refusal("emitCellTris", "must be a boolean"));
    p.emit_cell_tris = emit->as_bool();
  }
  if (const json::Value* version = present(request, "surfgridVersion")) {
    // The refusal shows the value as write_plain writes it back, so a string or a fraction appears
    // as it was sent.
    if (version->kind() != json::Kind::U64) {
      std::string text;
      json::write_plain(text, *version);
      return std::unexpected(key_refusal("surfgridVersion", "must be a non-negative integer, got " + text));
    }
    // Example: 4294967296 is refused, while 4294967295 is the largest version kept.
    if (version->as_u64() > 0xFFFFFFFFull)
      return std::unexpected(key_refusal("surfgridVersion", std::to_string(version->as_u64()) + " exceeds 2**32-1"));
    p.surfgrid_version = static_cast<std::uint32_t>(version->as_u64());
  }
  return p;
}

std::expected<std::optional<Origin>, std::string> parse_origin(const json::Value& map, std::string_view key) {
  const json::Value* v = present(map, key);
  // Absent or null gives an empty optional rather than a refusal; any other value must be an array
  // of two numbers.
  if (!v) return std::optional<Origin>();
  if (!v->is_array()) return std::unexpected(key_refusal(key, "must be [lon, lat] or null"));
  const json::Array& a = v->as_array();
  if (a.size() != 2) return std::unexpected(key_refusal(key, "must be [lon, lat]"));
  // The element index goes into the key text, as in "'tileOrigin[0]' must be a number".
  if (!a[0].is_number()) return std::unexpected(key_refusal(std::string(key) + "[0]", "must be a number"));
  if (!a[1].is_number()) return std::unexpected(key_refusal(std::string(key) + "[1]", "must be a number"));
  return std::optional<Origin>(Origin{a[0].to_double(), a[1].to_double()});
}

std::expected<std::vector<FacadeLayoutJobSpec>, std::string> parse_jobs(const json::Value& request) {
  std::vector<FacadeLayoutJobSpec> out;
  // This uses find rather than present, so an explicit null for jobs is not absent and is refused
  // as not an array.
  const json::Value* jobs = request.find("jobs");
  if (!jobs) {
    // With no jobs key, the request is one job, job-0, which takes every building and has no tile
    // origin.
    out.push_back({std::nullopt, "job-0", std::nullopt});
    return out;
  }
  if (!jobs->is_array()) return std::unexpected(refusal("'jobs' must be an array"));
  for (const json::Value& job : jobs->as_array()) {
    if (!job.is_object()) return std::unexpected(refusal("each job must be an object"));
    FacadeLayoutJobSpec spec;
    const json::Value* id = job.find("jobId");
    // Every job needs a jobId, and null is refused here too.
    if (!id || !id->is_string()) return std::unexpected(refusal("each job needs a 'jobId' string"));
    spec.job_id = id->as_string();
    // Without activeIds the job takes every building; an empty list selects none.
    if (const json::Value* active = present(job, "activeIds")) {
      if (!active->is_array()) return std::unexpected(refusal("'activeIds' must be an array"));
      std::vector<std::string> ids;
      ids.reserve(active->as_array().size());
      for (const json::Value& a : active->as_array()) {
        if (!a.is_string()) return std::unexpected(refusal("'activeIds' must be strings"));
        ids.push_back(a.as_string());
      }
      spec.active_ids = std::move(ids);
    }
    auto origin = parse_origin(job, "tileOrigin");
    if (!origin) return std::unexpected(std::move(origin.error()));
    spec.tile_origin = *origin;
    out.push_back(std::move(spec));
  }
  return out;
}

namespace {

// The terrain of one job (or of the whole untiled request): the precise merge that culls and
// enters the hash, and the single-precision merge that seats.
struct Terrain {
  std::optional<MergedTerrain> precise;
  std::optional<MergedTerrain> seat;
};

std::expected<Terrain, std::string> prepare_ground(const json::Value* ground) {
  Terrain t;
  // The precise merge is built from the JSON ground value itself. The seat merge gets the ground's
  // object, or nullptr when there is no ground. On success both are engaged.
  auto precise = surface_capture_terrain::prepare_terrain_preserving_json_precision(ground);
  if (!precise) return std::unexpected(std::move(precise.error()));
  t.precise = std::move(*precise);
  auto seat = surface_batch::prepare_terrain(ground && ground->is_object() ? &ground->as_object() : nullptr);
  if (!seat) return std::unexpected(seat.error().message());
  t.seat = std::move(*seat);
  return t;
}

std::optional<TerrainMesh> mesh_of(const std::optional<MergedTerrain>& m) {
  // An empty merge, with no coordinates or no indices, gives no mesh, so seating, sampling and
  // hashing all go without terrain.
  if (!m || m->coordinates.empty() || m->indices.empty()) return std::nullopt;
  return TerrainMesh::create(m->coordinates, m->indices);
}

}  // namespace

std::expected<FacadeLayout, std::string> synthesize_facade_layout_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  // A parse failure keeps the reader's message behind the request prefix.
  if (!parsed) return std::unexpected(refusal(parsed.error().message()));
  const json::Value& request = *parsed;
  if (!request.is_object()) return std::unexpected(refusal("must be a JSON object"));

  const json::Value* buildings = request.find("buildings");
  if (!buildings || !buildings->is_object()) return std::unexpected(key_refusal("buildings", "must be an object"));
  const json::Value* ground = present(request, "ground");
  // ground and terrainAlignment may each be absent or null. The alignment then reaches from_wire
  // as nullptr.
  if (ground && !ground->is_object()) return std::unexpected(key_refusal("ground", "must be an object or null"));
  const json::Value* alignment = present(request, "terrainAlignment");
  if (alignment && !alignment->is_string())
    return std::unexpected(key_refusal("terrainAlignment", "must be a string or null"));
  auto params = parse_params(request);
  if (!params) return std::unexpected(std::move(params.error()));
  auto site_origin = parse_origin(request, "siteOrigin");
  if (!site_origin) return std::unexpected(std::move(site_origin.error()));
  auto jobs = parse_jobs(request);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // Only an explicit empty jobs array reaches this point, since an absent one yields job-0.
  if (jobs->empty()) return std::unexpected(std::string("synthesize_facade_layout: at least one job is required"));

  const json::Object& all = buildings->as_object();
  // Overlap is checked only when there are two or more jobs. A job without activeIds claims every
  // building, so it overlaps any other job. Example: job A lists x and job B has no activeIds, so
  // x is claimed by both and refused. A building repeated in one job's own list is also refused,
  // naming that job twice.
  if (jobs->size() >= 2) {
    std::unordered_map<std::string_view, std::size_t> claimed;
    for (std::size_t j = 0; j < jobs->size(); ++j) {
      const auto& spec = (*jobs)[j];
      auto claim = [&](std::string_view id) -> std::expected<void, std::string> {
        // The views point into the job specs and the buildings object, both alive for this whole
        // function.
        auto [it, fresh] = claimed.emplace(id, j);
        if (fresh) return {};
        return std::unexpected("synthesize_facade_layout: building " + quoted(id) + " is claimed by both job " +
                               quoted((*jobs)[it->second].job_id) + " and job " + quoted(spec.job_id) +
                               " -- jobs' active_ids must not overlap");
      };
      if (spec.active_ids) {
        for (const auto& id : *spec.active_ids)
          if (auto c = claim(id); !c) return std::unexpected(std::move(c.error()));
      } else {
        for (const auto& m : all)
          if (auto c = claim(m.key); !c) return std::unexpected(std::move(c.error()));
      }
    }
  }
  // Every job is checked before any synthesis, so a mismatched job is refused even if it comes
  // last.
  for (const auto& spec : *jobs) {
    if (*site_origin && !spec.tile_origin)
      return std::unexpected("synthesize_facade_layout: job " + quoted_job(spec.job_id) +
                             " has no tile_origin but the request gives site_origin -- both are required together "
                             "for a tiled rebuild, or neither for the untiled case");
    if (!*site_origin && spec.tile_origin)
      return std::unexpected("synthesize_facade_layout: job " + quoted_job(spec.job_id) +
                             " gives a tile_origin but the request has no site_origin -- both are required together "
                             "for a tiled rebuild, or neither for the untiled case");
  }
  // The version is checked first because check_params takes the checked version.
  auto version = sg::check_version(params->surfgrid_version);
  if (!version) return std::unexpected(version.error().message());
  auto checked = sg::check_params(params->mode, params->max_sensors, params->mesh_cleaning, *version);
  if (!checked) return std::unexpected(checked.error().message());
  // sp starts from the checked values and takes the other five parameters as read, without further
  // checks.
  sg::SynthesisParams sp = *checked;
  sp.grid_size = params->grid_size;
  sp.offset = params->offset;
  sp.partial_cells = params->partial_cells;
  sp.min_coverage = params->min_coverage;
  sp.emit_cell_tris = params->emit_cell_tris;

  // tiled depends on siteOrigin alone; the loop above has ensured that every job then has a tile
  // origin.
  const bool tiled = site_origin->has_value();
  Terrain shared;
  // Untiled, the ground is prepared once and every job shares it. Tiled, shared stays empty and
  // each job prepares its own.
  if (!tiled) {
    auto t = prepare_ground(ground);
    if (!t) return std::unexpected(std::move(t.error()));
    shared = std::move(*t);
  }
  auto seat = surface_batch::SurfaceAlignment::from_wire(alignment);
  if (!seat) return std::unexpected(std::move(seat.error()));

  FacadeLayout layout;
  layout.jobs.reserve(jobs->size());
  for (const auto& spec : *jobs) {
    auto job_error = [&](std::string text) { return std::unexpected("job " + quoted(spec.job_id) + ": " + text); };
    // 1. The job's targets, in the order of "buildings".
    std::optional<json::Value> selected;
    // The subset keeps the order of buildings, not the order of activeIds, and an active id with
    // no matching building is passed over.
    if (spec.active_ids) {
      std::unordered_set<std::string_view> active(spec.active_ids->begin(), spec.active_ids->end());
      json::Object subset;
      for (const auto& m : all)
        if (active.contains(m.key)) subset.push_back(m);
      selected.emplace(std::move(subset));
    }
    const json::Value* targets = selected ? &*selected : buildings;
    // 2. Into the tile frame.
    auto moved = facade_layout::reanchor_job_targets(*targets, *site_origin, spec.tile_origin);
    if (!moved) return job_error(std::move(moved.error()));
    // An engaged result is a reanchored copy that replaces the targets; an empty one leaves the
    // targets as they are.
    if (*moved) targets = &**moved;
    // 3. The terrain.
    Terrain own;
    const Terrain* terrain = &shared;
    // When tiled with no ground, terrain stays the empty shared value, so both meshes below are
    // absent.
    if (tiled && ground && spec.tile_origin) {
      auto moved_ground = facade_layout::reanchor_job_targets(*ground, *site_origin, spec.tile_origin);
      if (!moved_ground) return job_error(std::move(moved_ground.error()));
      // The ground is reanchored with the same origins as the targets, so both meet in the tile
      // frame.
      auto t = prepare_ground(*moved_ground ? &**moved_ground : ground);
      if (!t) return job_error(std::move(t.error()));
      own = std::move(*t);
      terrain = &own;
    }
    // 4. Sampling meshes.
    const std::optional<TerrainMesh> precise_mesh = mesh_of(terrain->precise);
    const std::optional<TerrainMesh> seat_mesh = mesh_of(terrain->seat);
    // 5. Seating.
    json::Object storage;
    // storage is declared in this loop body and handed to prepare_targets, so it stays alive
    // through this job's synthesis and buffering.
    auto prepared = surface_batch::prepare_targets(targets->as_object(), seat_mesh ? &*seat_mesh : nullptr, *seat,
                                                   storage);
    if (!prepared) return job_error(prepared.error().message());
    // 6, 7. Synthesis and buffers; the terrain enters the hash exactly when it was sampled.
    auto synthesized = sg::synthesize_with_terrain(**prepared, precise_mesh ? &*precise_mesh : nullptr, sp);
    if (!synthesized) return job_error(synthesized.error().message());
    std::optional<sg::TerrainInput> input;
    // The hash input is the precise merge, present exactly when the precise mesh exists, which is
    // the mesh that synthesis sampled.
    if (precise_mesh) input = sg::TerrainInput{terrain->precise->coordinates, terrain->precise->indices};
    auto buffers = sg::into_buffers(std::move(*synthesized), sp, input ? &*input : nullptr);
    if (!buffers) return job_error(buffers.error().message());
    // The last field records whether the job was synthesised on terrain.
    layout.jobs.push_back({spec.job_id, std::move(*buffers), precise_mesh.has_value()});
  }
  // Frame keys are compared across all jobs only once every job is built, so a clash between two
  // jobs is found here.
  if (auto dup = facade_layout::refuse_duplicate_frame_keys(layout.jobs); !dup)
    return std::unexpected(std::move(dup.error()));
  // The checked version is written into the parameters before they are moved into the layout.
  params->surfgrid_version = *version;
  layout.core_version = std::string(facade_layout::ql_core_version());
  layout.surfgrid_version = *version;
  layout.synth_params = std::move(*params);
  // Computed last, from the version, the core version and every job's buffers.
  layout.layout_key = facade_layout::layout_key(layout.surfgrid_version, layout.core_version, layout.jobs);
  return layout;
}

}  // namespace ql_simprep::facade_layout_wire
