// The Site class: one area site read once (packed groups, tile grid, group documents, terrain)
// and answering per tile range. The constructor reads its arguments with the interpreter lock
// held and does the whole-site work without it, twice: the tiling decision, then the documents
// and the per-tile layers. A built site is read-only, so any number of threads may query it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"
#include "ql_simprep/site_handle/site_handle.hpp"
#include "site.hpp"
#include "site_assign_io.hpp"
#include "site_terrain.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/registry.hpp"

namespace quenlor_core::site {
namespace {

namespace json = ql_base::json;
namespace site_handle = ql_simprep::site_handle;
using site_handle::Site;

struct PySite {
  PyObject_HEAD
  std::shared_ptr<const Site>* site;  // owned; null only while construction fails
};

// The five group documents in argument order, and their names in messages.
constexpr const char* kDocumentNames[5] = {"geometries", "context_geometry", "ground_geometry", "vegetation",
                                           "ground_materials"};

// One mesh group document read against the site's packed group: absent, or the prepared group
// (or its refusal, which the build reports) with the document kept without packed geometry.
struct GroupRead {
  site_handle::MeshGroupRead meshes;
  std::optional<site_handle::IdMap> document;
};

std::expected<GroupRead, std::string> read_group(const site_handle::SiteAssignment& assignment, bool context,
                                                 const std::optional<json_arg::JsonArg>& document, const char* name) {
  if (!document) return GroupRead{};
  auto read = ql_geo::tiling::site_assign::layers::slim::read_mesh_group(assignment, context, document->view(), name);
  if (!read) return std::unexpected(std::move(read.error()));
  return GroupRead{std::move(read->meshes), std::move(read->slim_document)};
}

struct Arguments {
  std::vector<std::string> building_ids, context_ids, tile_ids;
  std::string_view building_coordinates, context_coordinates;
  std::vector<std::uint32_t> building_offsets, context_offsets;
  std::vector<std::uint64_t> rows, cols;
  double inference_size_m = 0, context_size_m = 0, step_m = 0, site_lon = 0, site_lat = 0;
  std::optional<double> terrain_margin_m;
  std::shared_ptr<ql_geo::tiling::terrain_handle::SiteTerrain> terrain;
};

PyObject* site_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"building_ids", "building_coordinates", "building_offsets", "context_ids",
                                   "context_coordinates", "context_offsets", "rows", "cols", "tile_ids",
                                   "inference_size_m", "context_size_m", "step_m", "site_lon", "site_lat",
                                   "geometries", "context_geometry", "ground_geometry", "vegetation",
                                   "ground_materials", "polygon", "terrain_margin_m", "terrain", nullptr};
    PyObject* o[22] = {};
    o[20] = Py_None;
    o[21] = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOOOOOOOOOOOOOO|OO:Site", const_cast<char**>(kwlist), &o[0],
                                     &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11],
                                     &o[12], &o[13], &o[14], &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21]))
      return nullptr;

    // Every argument in signature order; the documents and the polygon wait for their step.
    Arguments a;
    {
      auto building_ids = arg::str_seq(o[0], "building_ids");
      if (!building_ids) return nullptr;
      a.building_ids = std::move(*building_ids);
      auto building_coordinates = arg::bytes(o[1], "building_coordinates");
      if (!building_coordinates) return nullptr;
      a.building_coordinates = *building_coordinates;
      auto building_offsets = arg::u32_seq(o[2], "building_offsets");
      if (!building_offsets) return nullptr;
      a.building_offsets = std::move(*building_offsets);
      auto context_ids = arg::str_seq(o[3], "context_ids");
      if (!context_ids) return nullptr;
      a.context_ids = std::move(*context_ids);
      auto context_coordinates = arg::bytes(o[4], "context_coordinates");
      if (!context_coordinates) return nullptr;
      a.context_coordinates = *context_coordinates;
      auto context_offsets = arg::u32_seq(o[5], "context_offsets");
      if (!context_offsets) return nullptr;
      a.context_offsets = std::move(*context_offsets);
      auto rows = arg::u64_seq(o[6], "rows");
      if (!rows) return nullptr;
      a.rows = std::move(*rows);
      auto cols = arg::u64_seq(o[7], "cols");
      if (!cols) return nullptr;
      a.cols = std::move(*cols);
      auto tile_ids = arg::str_seq(o[8], "tile_ids");
      if (!tile_ids) return nullptr;
      a.tile_ids = std::move(*tile_ids);
      double* sizes[5] = {&a.inference_size_m, &a.context_size_m, &a.step_m, &a.site_lon, &a.site_lat};
      for (int i = 0; i < 5; ++i) {
        auto v = arg::f64(o[9 + i], kwlist[9 + i]);
        if (!v) return nullptr;
        *sizes[i] = *v;
      }
      if (o[20] != Py_None) {
        auto margin = arg::f64(o[20], "terrain_margin_m");
        if (!margin) return nullptr;
        a.terrain_margin_m = *margin;
      }
      if (o[21] != Py_None) {
        a.terrain = site_terrain::handle_of(o[21]);
        if (!a.terrain) {
          arg::set_conversion_error(o[21], "terrain", "SiteTerrain");
          return nullptr;
        }
      }
    }

    if (a.rows.size() != a.cols.size() || a.rows.size() != a.tile_ids.size()) {
      return errors::value_error("rows, cols and tile_ids must be the same length (" + std::to_string(a.rows.size()) +
                                 ", " + std::to_string(a.cols.size()) + ", " + std::to_string(a.tile_ids.size()) + ")");
    }
    auto buildings = site_assign_io::group("buildings", std::move(a.building_ids), a.building_coordinates,
                                           a.building_offsets);
    if (!buildings) return errors::value_error(buildings.error());
    auto context = site_assign_io::group("context_geometry", std::move(a.context_ids), a.context_coordinates,
                                         a.context_offsets);
    if (!context) return errors::value_error(context.error());
    std::vector<site_handle::TileEntry> tiles;
    tiles.reserve(a.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) tiles.push_back({a.rows[i], a.cols[i], std::move(a.tile_ids[i])});

    auto assignment = without_gil([&] {
      return site_handle::SiteAssignment::build(tiles, a.inference_size_m, a.context_size_m, a.step_m, a.site_lon,
                                                a.site_lat, std::move(*buildings), std::move(*context));
    });
    if (!assignment) return errors::value_error(assignment.error());
    const auto config = site_handle::site_config(a.inference_size_m, a.context_size_m, a.step_m);

    // All five documents are converted before the first failing one is raised.
    std::optional<json_arg::JsonArg> documents[5];
    int first_bad = -1;
    PyObject *bad_type = nullptr, *bad_value = nullptr, *bad_tb = nullptr;
    for (int i = 0; i < 5; ++i) {
      if (o[14 + i] == Py_None) continue;
      documents[i] = json_arg::json_arg(o[14 + i]);
      if (documents[i]) continue;
      if (first_bad < 0) {
        first_bad = i;
        PyErr_Fetch(&bad_type, &bad_value, &bad_tb);
      } else {
        PyErr_Clear();
      }
    }
    if (first_bad >= 0) {
      PyErr_Restore(bad_type, bad_value, bad_tb);
      return nullptr;
    }
    auto polygon = json_arg::json_arg(o[19]);
    if (!polygon) return nullptr;

    // The second release: documents read in place (the call keeps its `bytes` references), the
    // layers built. Everything large is freed before the lock is taken back.
    std::expected<Site, std::string> built = without_gil([&]() -> std::expected<Site, std::string> {
      if (documents[2] && a.terrain)
        return std::unexpected(std::string("ground_geometry: give the document or the terrain handle, not both"));
      site_handle::SiteDocuments kept;
      auto geometries = read_group(*assignment, false, documents[0], kDocumentNames[0]);
      if (!geometries) return std::unexpected(std::move(geometries.error()));
      kept.geometries = std::move(geometries->document);
      auto context_geometry = read_group(*assignment, true, documents[1], kDocumentNames[1]);
      if (!context_geometry) return std::unexpected(std::move(context_geometry.error()));
      kept.context_geometry = std::move(context_geometry->document);
      std::optional<json::Object>* rest[3] = {&kept.ground_geometry, &kept.vegetation, &kept.ground_materials};
      for (int i = 2; i < 5; ++i) {
        auto parsed = site_handle::parse_group(
            documents[i] ? std::optional<std::string_view>(documents[i]->view()) : std::nullopt, kDocumentNames[i]);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        *rest[i - 2] = std::move(*parsed);
      }
      auto polygon_value = json::parse(polygon->view());
      if (!polygon_value) return std::unexpected("polygon: " + polygon_value.error().message());
      return Site::build(std::move(*assignment), std::move(tiles), config, std::move(kept), *polygon_value,
                         a.terrain_margin_m, std::move(geometries->meshes), std::move(context_geometry->meshes),
                         a.terrain.get());
    });
    a.terrain.reset();
    if (!built) return errors::value_error(built.error());

    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    built->site_lon = a.site_lon;
    built->site_lat = a.site_lat;
    reinterpret_cast<PySite*>(self)->site = new std::shared_ptr<const Site>(std::make_shared<const Site>(std::move(*built)));
    return self;
  });
}

void site_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* site = reinterpret_cast<PySite*>(self)->site;
  if (site) {
    // A whole site's layers may be large: freed without the lock.
    GilReleased released;
    delete site;
  }
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef kMethods[] = {
    {"facade_scenes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_scenes)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_scenes(jobs, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances)\n--\n\n"
     "Encodes the facade jobs of each tile as one frame (a scene) and gives every job a range of the\n"
     "scene's targets; returns (scenes, jobs), a refused tile's jobs as {\"error\": text}."},
    {"facade_frames", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_frames)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_frames(jobs, *, body=False, identity=False, capture=False, artifact=False, max_total_bytes=None, "
     "max_metadata_bytes=None, max_meshes=None, max_instances=None, **options)\n--\n\n"
     "Answers many (tile, active_ids) facade jobs in one call: per job, only the parts asked for (the\n"
     "body, the identity, the capture document, the encoded frame), or {\"error\": text} for a refused job.\n"
     "The one extra keyword is terrain_alignment (None or str), written into captures."},
    {"facade_batches", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_batches)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_batches(start, end, request_json)\n--\n\n"
     "Plans the facade jobs of tiles start..end from a JSON request (policy, its parameters and the\n"
     "saved records of an earlier plan) and returns the JSON array of job records."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "Site(building_ids, building_coordinates, building_offsets, context_ids, context_coordinates, "
    "context_offsets, rows, cols, tile_ids, inference_size_m, context_size_m, step_m, site_lon, site_lat, "
    "geometries, context_geometry, ground_geometry, vegetation, ground_materials, polygon, "
    "terrain_margin_m=None, terrain=None)\n--\n\n"
    "One area site, read once, answering per tile range.\n\n"
    "Built from the same packed site as SiteAssignment (the buildings and context-geometry groups as\n"
    "ids, little-endian f64 coordinate bytes and u32 offsets; the tile grid as rows, cols and tile ids;\n"
    "the tiling sizes and the site origin) plus the five group documents (JSON as str or bytes, None\n"
    "for a group the run does not carry), the source polygon and the terrain margin. `terrain=` is a\n"
    "SiteTerrain read once, given in place of the ground_geometry document. The tile list is always\n"
    "the whole grid: every per-tile answer is the whole-site answer cut at tile boundaries.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(site_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(site_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"quenlor_core.Site", sizeof(PySite), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

std::shared_ptr<const Site> site_of(PyObject* self) {
  auto* held = reinterpret_cast<PySite*>(self)->site;
  return held ? *held : nullptr;
}

PyObject* site_type() {
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

}  // namespace quenlor_core::site

QL_PY_CLASS(Site, quenlor_core::site::site_type);
