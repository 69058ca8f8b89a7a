// The Site class: one area site read once (packed groups, tile grid, group documents, terrain)
// and answering per tile range. The constructor reads its arguments with the interpreter lock
// held and does the whole-site work without it, twice: the tiling decision, then the documents
// and the per-tile layers. A built site is read-only, so any number of threads may query it.
#include <cmath>
#include <memory>
#include <unordered_set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"
#include "ql_simprep/site_handle/site_handle.hpp"
#include "site.hpp"
#include "site_assign_io.hpp"
#include "site_terrain.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/registry.hpp"

namespace quenlor_core::site {
namespace {

namespace json = ql_base::json;
namespace site_handle = ql_simprep::site_handle;
using site_handle::Site;

// The instance is plain memory given out by the type's allocator, so it holds a pointer to a
// heap-allocated shared_ptr rather than a shared_ptr member. site_of copies that shared_ptr, so a
// running query keeps the Site alive even if the Python object is freed meanwhile.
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
  // The prepared mesh group, or its refusal, which is reported later when Site::build runs.
  site_handle::MeshGroupRead meshes;
  // The group document with its packed geometry taken out; empty when no document was given.
  std::optional<site_handle::IdMap> document;
};

// An absent document gives an empty GroupRead with default meshes and no document, so a group the
// run does not carry needs no special case. Otherwise the slim reader's string error is passed on
// unchanged.
std::expected<GroupRead, std::string> read_group(const site_handle::SiteAssignment& assignment, bool context,
                                                 const std::optional<json_arg::JsonArg>& document, const char* name) {
  if (!document) return GroupRead{};
  auto read = ql_geo::tiling::site_assign::layers::slim::read_mesh_group(assignment, context, document->view(), name);
  if (!read) return std::unexpected(std::move(read.error()));
  return GroupRead{std::move(read->meshes), std::move(read->slim_document)};
}

// The converted constructor arguments. The two coordinate views point into the caller's bytes
// objects and are valid only for the duration of this call.
struct Arguments {
  std::vector<std::string> building_ids, context_ids, tile_ids;
  std::string_view building_coordinates, context_coordinates;
  std::vector<std::uint32_t> building_offsets, context_offsets;
  std::vector<std::uint64_t> rows, cols;
  double inference_size_m = 0, context_size_m = 0, step_m = 0, site_lon = 0, site_lat = 0;
  std::optional<double> terrain_margin_m;
  // Null when no terrain handle was given.
  std::shared_ptr<ql_geo::tiling::terrain_handle::SiteTerrain> terrain;
};

// A whole site is many small pieces in three large parts (documents, layers, assignment): the
// parts are freed side by side, then the record (whatever is left of it, should a task not start).
// `site` was made non-const by site_new.
void free_site(const Site* site) noexcept {
  // The Site is built mutable in site_new and is only seen as const by queries, so casting away
  // const here is what lets its parts be reset.
  auto* owned = const_cast<Site*>(site);
  try {
    // Documents and layers are reset on pool tasks while this thread resets the assignment, and
    // parts.wait() joins the tasks before the record itself is deleted.
    ql_base::parallel::TaskGroup parts;
    parts.spawn([owned] { owned->documents = site_handle::SiteDocuments{}; });
    parts.spawn([owned] { owned->layers = ql_geo::tiling::site_assign::layers::SiteLayers{}; });
    owned->assignment = site_handle::SiteAssignment{};
    parts.wait();
  } catch (...) {
  }
  delete owned;
}

// Runs in four steps: convert and check the arguments with the lock held; build the tile
// assignment with the lock released; convert the five documents and the polygon with the lock
// held; then read the documents and build the Site with the lock released again. Any failure
// returns null with a Python error set.
PyObject* site_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"building_ids", "building_coordinates", "building_offsets", "context_ids",
                                   "context_coordinates", "context_offsets", "rows", "cols", "tile_ids",
                                   "inference_size_m", "context_size_m", "step_m", "site_lon", "site_lat",
                                   "geometries", "context_geometry", "ground_geometry", "vegetation",
                                   "ground_materials", "polygon", "terrain_margin_m", "terrain", nullptr};
    // The last two arguments are optional, and PyArg leaves omitted optionals untouched, so they
    // start as None. The `!= Py_None` tests below then treat "omitted" and "passed None" the same
    // way.
    PyObject* o[22] = {};
    o[20] = Py_None;
    o[21] = Py_None;
    // The format has twenty required objects and, after `|`, two optional ones. The `:Site` suffix
    // names the type in argument errors.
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
      // The pointers follow kwlist positions 9 to 13, so each value is read and reported under its
      // own keyword name.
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
        // handle_of gives a null pointer for anything that is not a SiteTerrain, and that case is
        // turned into a conversion error naming the expected type.
        a.terrain = site_terrain::handle_of(o[21]);
        if (!a.terrain) {
          arg::set_conversion_error(o[21], "terrain", "SiteTerrain");
          return nullptr;
        }
      }
    }

    // Entry i of the three lists describes tile i, so all three must have the same length.
    if (a.rows.size() != a.cols.size() || a.rows.size() != a.tile_ids.size()) {
      return errors::value_error("rows, cols and tile_ids must be the same length (" + std::to_string(a.rows.size()) +
                                 ", " + std::to_string(a.cols.size()) + ", " + std::to_string(a.tile_ids.size()) + ")");
    }
    // A step that is not a positive length puts every tile at one place (or none): the tiles
    // would overlap entirely and their frames coincide.
    if (!(std::isfinite(a.step_m) && a.step_m > 0.0))
      return errors::value_error("step_m must be finite and greater than 0 (got " +
                                 ql_base::numtext::plain_decimal(a.step_m) + ")");
    // Every per-tile answer is keyed by the tile id: two tiles of one id could not be told apart.
    {
      // The set holds views into the strings of `a.tile_ids`. The set goes out of scope before
      // those strings are moved into `tiles`, so no view outlives its string.
      std::unordered_set<std::string_view> seen;
      seen.reserve(a.tile_ids.size());
      for (const std::string& id : a.tile_ids)
        if (!seen.insert(id).second) return errors::value_error("tile id '" + id + "' is listed more than once");
    }
    // The buildings group takes over the building ids. Coordinates and offsets are checked by
    // site_assign_io::group, whose string error becomes a ValueError.
    auto buildings = site_assign_io::group("buildings", std::move(a.building_ids), a.building_coordinates,
                                           a.building_offsets);
    if (!buildings) return errors::value_error(buildings.error());
    auto context = site_assign_io::group("context_geometry", std::move(a.context_ids), a.context_coordinates,
                                         a.context_offsets);
    if (!context) return errors::value_error(context.error());
    std::vector<site_handle::TileEntry> tiles;
    tiles.reserve(a.rows.size());
    // Each tile id is moved into its entry, leaving `a.tile_ids` holding moved-from strings that
    // are not read again.
    for (std::size_t i = 0; i < a.rows.size(); ++i) tiles.push_back({a.rows[i], a.cols[i], std::move(a.tile_ids[i])});

    // First release of the interpreter lock: the tile assignment is built from the two groups, and
    // buildings with non-finite positions are refused.
    auto assignment = without_gil([&]() -> std::expected<site_handle::SiteAssignment, std::string> {
      auto built = site_handle::SiteAssignment::build(tiles, a.inference_size_m, a.context_size_m, a.step_m,
                                                      a.site_lon, a.site_lat, std::move(*buildings), std::move(*context));
      if (!built) return built;
      // A building whose plan position is not finite overlaps no tile: it would vanish from every
      // tile, from `unowned` and from `undecidable_context` alike. Refused instead.
      const auto& g = built->buildings;
      for (std::size_t i = 0; i < g.ids.size(); ++i) {
        // `offsets[i]` and `offsets[i + 1]` bound building i, so the check relies on offsets
        // having one more entry than ids. For example, offsets 0 and 9 give three x, y, z points;
        // x and y are checked at 0, 1, then 3, 4, then 6, 7, and z is not checked.
        const std::uint64_t lo = g.offsets[i], hi = g.offsets[i + 1];
        // Buildings whose span is empty or is not whole x, y, z triples are skipped by this
        // finiteness check.
        if (hi <= lo || (hi - lo) % 3 != 0) continue;
        for (std::uint64_t k = lo; k < hi; k += 3)
          if (!std::isfinite(g.coordinates[k]) || !std::isfinite(g.coordinates[k + 1]))
            return std::unexpected("buildings: building '" + g.ids[i] +
                                   "' has an x or y coordinate that is not finite, so no tile can hold it");
      }
      return built;
    });
    if (!assignment) return errors::value_error(assignment.error());
    // Computed once here and passed to Site::build.
    const auto config = site_handle::site_config(a.inference_size_m, a.context_size_m, a.step_m);

    // All five documents are converted before the first failing one is raised.
    std::optional<json_arg::JsonArg> documents[5];
    int first_bad = -1;
    PyObject *bad_type = nullptr, *bad_value = nullptr, *bad_tb = nullptr;
    for (int i = 0; i < 5; ++i) {
      if (o[14 + i] == Py_None) continue;
      // json_arg returns an empty optional and sets the Python error when the value is not usable
      // JSON text.
      documents[i] = json_arg::json_arg(o[14 + i]);
      if (documents[i]) continue;
      if (first_bad < 0) {
        first_bad = i;
        // PyErr_Fetch takes the first error out of the error indicator, so the remaining documents
        // are converted with no error pending. Each later failure is cleared, so only the first
        // one is raised.
        PyErr_Fetch(&bad_type, &bad_value, &bad_tb);
      } else {
        PyErr_Clear();
      }
    }
    if (first_bad >= 0) {
      // PyErr_Restore hands the saved references back to the error indicator, so nothing is leaked
      // or released twice.
      PyErr_Restore(bad_type, bad_value, bad_tb);
      return nullptr;
    }
    // The polygon is required and is converted only after all five documents are known to be good.
    auto polygon = json_arg::json_arg(o[19]);
    if (!polygon) return nullptr;

    // The second release: documents read in place (the call keeps its `bytes` references), the
    // layers built. Everything large is freed before the lock is taken back.
    std::expected<Site, std::string> built = without_gil([&]() -> std::expected<Site, std::string> {
      // The conflict between a ground_geometry document and a terrain handle is checked before any
      // reading work starts.
      if (documents[2] && a.terrain)
        return std::unexpected(std::string("ground_geometry: give the document or the terrain handle, not both"));
      // The documents are independent: the small ones are read on the pool while this thread
      // reads the largest, and the first failure in argument order is reported.
      std::expected<GroupRead, std::string> geometries, context_geometry;
      // `parsed[i - 2]` holds document i, for i from 2 to 4: ground_geometry, vegetation and
      // ground_materials.
      std::expected<std::optional<json::Object>, std::string> parsed[3];
      std::expected<json::Value, json::Error> polygon_value;
      {
        ql_base::parallel::TaskGroup tasks;
        // The context group is read with `context = true`; the geometries group is read on this
        // thread with `false`.
        tasks.spawn([&] { context_geometry = read_group(*assignment, true, documents[1], kDocumentNames[1]); });
        for (int i = 2; i < 5; ++i)
          tasks.spawn([&, i] {
            parsed[i - 2] = site_handle::parse_group(
                documents[i] ? std::optional<std::string_view>(documents[i]->view()) : std::nullopt,
                kDocumentNames[i]);
          });
        tasks.spawn([&] { polygon_value = json::parse(polygon->view()); });
        geometries = read_group(*assignment, false, documents[0], kDocumentNames[0]);
        // Every task is joined here before any result is read. The braces end the TaskGroup's
        // scope right after.
        tasks.wait();
      }
      site_handle::SiteDocuments kept;
      // Results are checked in argument order (geometries, context_geometry, the three parsed
      // groups, then the polygon), so the reported failure does not depend on which task finished
      // first.
      if (!geometries) return std::unexpected(std::move(geometries.error()));
      kept.geometries = std::move(geometries->document);
      if (!context_geometry) return std::unexpected(std::move(context_geometry.error()));
      kept.context_geometry = std::move(context_geometry->document);
      std::optional<json::Object>* rest[3] = {&kept.ground_geometry, &kept.vegetation, &kept.ground_materials};
      for (int i = 0; i < 3; ++i) {
        if (!parsed[i]) return std::unexpected(std::move(parsed[i].error()));
        *rest[i] = std::move(*parsed[i]);
      }
      if (!polygon_value) return std::unexpected("polygon: " + polygon_value.error().message());
      // The assignment, tiles, documents and mesh groups are moved into the Site. The terrain is
      // passed as a raw pointer, which `a.terrain` keeps alive until after this call returns.
      return Site::build(std::move(*assignment), std::move(tiles), config, std::move(kept), *polygon_value,
                         a.terrain_margin_m, std::move(geometries->meshes), std::move(context_geometry->meshes),
                         a.terrain.get());
    });
    // Drops this call's reference to the terrain handle once the lock is held again.
    a.terrain.reset();
    if (!built) return errors::value_error(built.error());

    // Allocation goes through the type's own tp_alloc slot, which works for the heap type that
    // PyType_FromSpec creates.
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    // The site origin is stored on the finished record after building, just before it becomes
    // const.
    built->site_lon = a.site_lon;
    built->site_lat = a.site_lat;
    // The custom deleter sends the release of the last shared reference through free_site, so the
    // large parts are freed in parallel.
    reinterpret_cast<PySite*>(self)->site =
        new std::shared_ptr<const Site>(new Site(std::move(*built)), [](const Site* site) { free_site(site); });
    return self;
  });
}

// Deleting the heap shared_ptr frees the Site only if no running query still holds a copy.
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
  // Instances of a heap type hold a reference to their type, so dealloc releases it last.
  Py_DECREF(type);
}

// Same as new_str in the registries bindings: exactly `t.size()` bytes, so no terminating NUL is
// needed.
PyObject* text(std::string_view t) { return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())); }

// Builds a list of str in item order. If any string fails, the partly filled list is released and
// null is returned.
PyObject* text_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = text(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

// One u64 argument by position or keyword.
std::optional<std::uint64_t> one_u64(PyObject* args, PyObject* kw, const char* format, const char* name) {
  // This kwlist is not static because the keyword name changes from call to call.
  const char* kwlist[] = {name, nullptr};
  PyObject* o = nullptr;
  // `format` carries the method name, so parse errors name the method that was called.
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &o)) return std::nullopt;
  return arg::u64(o, name);
}

// The tile range arguments `start` and `end`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_args(PyObject* args, PyObject* kw, const char* format) {
  // The start and end values are passed on as given; any range check is left to the Site method
  // that receives them.
  static const char* kwlist[] = {"start", "end", nullptr};
  PyObject *start_obj = nullptr, *end_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &start_obj, &end_obj))
    return std::nullopt;
  auto start = arg::u64(start_obj, "start");
  if (!start) return std::nullopt;
  auto end = arg::u64(end_obj, "end");
  if (!end) return std::nullopt;
  return std::pair{*start, *end};
}

PyObject* py_tile_count(PyObject* self, PyObject*) {
  // Only counts the tiles, so the lock is kept.
  return registry::guarded([&] { return PyLong_FromSize_t(site_of(self)->tile_count()); });
}

PyObject* py_tile_ids(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    auto tile = one_u64(args, kw, "O:tile_ids", "tile");
    if (!tile) return nullptr;
    const auto site = site_of(self);
    // The index is checked against the tile count before it is narrowed to size_t. For example,
    // tile 5 of a 5-tile site gives "tile index 5 is outside the 5 tiles".
    if (*tile >= site->assignment.tile_count())
      return errors::value_error("tile index " + std::to_string(*tile) + " is outside the " +
                                 std::to_string(site->assignment.tile_count()) + " tiles");
    auto document = site->tile_ids_document(static_cast<std::size_t>(*tile));
    if (!document) return errors::value_error(document.error());
    return text(*document);
  });
}

PyObject* py_all_tile_ids(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    auto document = site_of(self)->all_tile_ids_document();
    if (!document) return errors::value_error(document.error());
    return text(*document);
  });
}

PyObject* py_tile_coords(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    auto tile = one_u64(args, kw, "O:tile_coords", "tile");
    if (!tile) return nullptr;
    const auto site = site_of(self);
    // The site is a local shared_ptr copy, so it stays alive while the lock is released.
    auto coords = without_gil([&] { return site->tile_coords(*tile); });
    if (!coords) return errors::value_error(coords.error());
    std::vector<std::uint32_t> offsets;
    offsets.reserve(coords->offsets.size());
    // Offsets are returned as u32 bytes, so any offset above 0xFFFFFFFF (4294967295) is refused
    // instead of being truncated.
    for (std::uint64_t o : coords->offsets) {
      if (o > 0xFFFFFFFFull) return errors::value_error("a tile's coordinate buffer exceeds 2^32 f64 values");
      offsets.push_back(static_cast<std::uint32_t>(o));
    }
    // The coordinate vector is moved into the bytes object rather than copied.
    PyObject* c = owned_bytes::f64(std::move(coords->coordinates));
    if (!c) return nullptr;
    PyObject* o = owned_bytes::u32(std::move(offsets));
    if (!o) {
      Py_DECREF(c);
      return nullptr;
    }
    // `N` passes both new references into the tuple without adding another, so c and o need no
    // release here.
    return Py_BuildValue("(NN)", c, o);
  });
}

PyObject* py_unowned(PyObject* self, PyObject*) {
  return registry::guarded([&] { return text_list(site_of(self)->assignment.unowned); });
}

PyObject* py_undecidable_context(PyObject* self, PyObject*) {
  return registry::guarded([&] { return text_list(site_of(self)->undecidable_context_ids()); });
}

PyObject* py_bodies(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    auto range = range_args(args, kw, "OO:bodies");
    if (!range) return nullptr;
    const auto site = site_of(self);
    auto bodies = without_gil([&] { return site->bodies(range->first, range->second); });
    if (!bodies) return errors::value_error(bodies.error());
    PyObject* b = owned_bytes::bytes(bodies->bytes.data(), bodies->bytes.size());
    if (!b) return nullptr;
    PyObject* o = owned_bytes::u32(std::move(bodies->offsets));
    // text_list is skipped if the offsets failed, so `h` is null when either step failed. `o` may
    // itself be null, hence Py_XDECREF.
    PyObject* h = o ? text_list(bodies->hashes) : nullptr;
    if (!h) {
      Py_DECREF(b);
      Py_XDECREF(o);
      return nullptr;
    }
    return Py_BuildValue("(NNN)", b, o, h);
  });
}

PyObject* py_identity(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    auto range = range_args(args, kw, "OO:identity");
    if (!range) return nullptr;
    const auto site = site_of(self);
    auto identity = without_gil([&] { return site->identity(range->first, range->second); });
    if (!identity) return errors::value_error(identity.error());
    // One presence-mask byte per tile, copied into a bytes object.
    PyObject* p = owned_bytes::bytes(identity->present.data(), identity->present.size());
    if (!p) return nullptr;
    PyObject* h = text_list(identity->hashes);
    if (!h) {
      Py_DECREF(p);
      return nullptr;
    }
    // As in py_bodies, `N` moves both references into the tuple.
    return Py_BuildValue("(NN)", p, h);
  });
}

// The cast goes through `void (*)(void)` so the compiler accepts three-argument functions in a
// PyCFunction slot. NAME is not used by the expansion.
#define QL_SITE_METHOD(NAME, FN) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(FN))

// Entries flagged METH_VARARGS | METH_KEYWORDS take (self, args, kw) and are stored through a
// cast. The all-null entry at the end marks the end of the table.
PyMethodDef kMethods[] = {
    {"tile_count", py_tile_count, METH_NOARGS,
     "tile_count($self, /)\n--\n\nHow many tiles the site has; every range is within `0..tile_count()`."},
    {"tile_ids", QL_SITE_METHOD(tile_ids, py_tile_ids), METH_VARARGS | METH_KEYWORDS,
     "tile_ids($self, tile)\n--\n\nOne tile's answer as a JSON document, as `SiteAssignment.tile_ids`."},
    {"all_tile_ids", py_all_tile_ids, METH_NOARGS,
     "all_tile_ids($self, /)\n--\n\nEvery tile's membership and ownership answer, as one JSON array of the\n"
     "`tile_ids` documents in tile order."},
    {"tile_coords", QL_SITE_METHOD(tile_coords, py_tile_coords), METH_VARARGS | METH_KEYWORDS,
     "tile_coords($self, tile)\n--\n\nOne tile's member coordinates in its own frame, as "
     "`SiteAssignment.tile_coords`:\n(little-endian f64 bytes, little-endian u32 offsets)."},
    {"unowned", py_unowned, METH_NOARGS,
     "unowned($self, /)\n--\n\nThe ids the shrink band gave up that no tile's core took."},
    {"undecidable_context", py_undecidable_context, METH_NOARGS,
     "undecidable_context($self, /)\n--\n\nThe `context_geometry` ids with no usable bbox, which every tile keeps."},
    {"bodies", QL_SITE_METHOD(bodies, py_bodies), METH_VARARGS | METH_KEYWORDS,
     "bodies($self, start, end)\n--\n\nThe wire bodies of tiles start..end (end excluded) in arena form: "
     "(bytes, offsets, hashes),\nfive group slots per tile cut by 5n+1 little-endian u32 offsets, one kernel "
     "group hash per slot\n(\"\" where none)."},
    {"identity", QL_SITE_METHOD(identity, py_identity), METH_VARARGS | METH_KEYWORDS,
     "identity($self, start, end)\n--\n\nPer tile of start..end (end excluded), without writing any body: "
     "(present, hashes), one\npresence-mask byte per tile (bits 1, 2, 4, 8, 16 for geometries, context-geometry,\n"
     "ground-geometry, vegetation, ground-materials) and the geometries and context-geometry group\nhashes "
     "(\"\" where none)."},
    {"facade_batches", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_batches)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_batches(start, end, request_json)\n--\n\n"
     "Plans the facade jobs of tiles start..end from a JSON request (policy, its parameters and the\n"
     "saved records of an earlier plan) and returns the JSON array of job records."},
    {"facade_frames", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_frames)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_frames(jobs, *, body=False, identity=False, capture=False, artifact=False, max_total_bytes=None, "
     "max_metadata_bytes=None, max_meshes=None, max_instances=None, **options)\n--\n\n"
     "Answers many (tile, active_ids) facade jobs in one call: per job, only the parts asked for (the\n"
     "body, the identity, the capture document, the encoded frame), or {\"error\": text} for a refused job.\n"
     "The one extra keyword is terrain_alignment (None or str), written into captures."},
    {"facade_scenes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(facade_scenes)),
     METH_VARARGS | METH_KEYWORDS,
     "facade_scenes(jobs, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances)\n--\n\n"
     "Encodes the facade jobs of each tile as one frame (a scene) and gives every job a range of the\n"
     "scene's targets; returns (scenes, jobs), a refused tile's jobs as {\"error\": text}."},
    {"artifacts", QL_SITE_METHOD(artifacts, artifacts), METH_VARARGS | METH_KEYWORDS,
     "artifacts($self, start, end, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances,\n"
     "          include_facts=False)\n--\n\n"
     "The upload artifacts of tiles start..end (end excluded), trees never boxed: (archives, offsets,\n"
     "artifact_digests, content_digests, encodings, present, mesh_group_hashes), every tile's one-entry\n"
     "ZIP \"geometry.qlbf\" joined in tile order and cut by n+1 little-endian u32 offsets; with\n"
     "include_facts also the frame byte lengths, metadata byte lengths, mesh and instance counts."},
    {"facade_archive", QL_SITE_METHOD(facade_archive, facade_archive), METH_VARARGS | METH_KEYWORDS,
     "facade_archive($self, frame, *, deflater=None)\n--\n\n"
     "One facade job's frame (bytes) as its one-entry ZIP artifact: {\"archive\", \"artifact_digest\",\n"
     "\"content_digest\", \"encoding\"}. Frames of 262,144 bytes or more are deflated, by `deflater(frame)`\n"
     "when given (a raw DEFLATE stream, checked to inflate to the frame) or by the kernel."},
    {nullptr, nullptr, 0, nullptr},
};

// The first line up to `--` is the constructor's text signature; the rest is its help text.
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

// The type defines only construction, deallocation, methods and the docstring. A `{0, nullptr}`
// entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(site_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(site_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The instance size is sizeof(PySite) with no variable-length items. The flags are only
// Py_TPFLAGS_DEFAULT, so the type cannot be subclassed.
PyType_Spec kSpec = {"quenlor_core.Site", sizeof(PySite), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Returns a copy of the held pointer, which keeps the Site alive for as long as the caller holds
// it, or null when the object holds no site.
std::shared_ptr<const Site> site_of(PyObject* self) {
  auto* held = reinterpret_cast<PySite*>(self)->site;
  return held ? *held : nullptr;
}

PyObject* site_type() {
  // The static is initialised once, even if several threads call this at the same time, and keeps
  // its own reference for the life of the process.
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  // Each caller receives a new reference of its own, separate from the one the static keeps.
  Py_INCREF(type);
  return type;
}

}  // namespace quenlor_core::site

// Registers the Site type under the name Site through its type factory.
QL_PY_CLASS(Site, quenlor_core::site::site_type);
