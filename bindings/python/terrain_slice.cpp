// The TerrainSlicer class: terrain prepared once from flat buffers (a host that holds its terrain
// in arrays never writes it out as JSON), then sliced per tile on demand; each slice comes back as
// a small JSON index document and two flat little-endian buffers. Arguments and the two JSON
// texts are read with the lock held; entries are prepared and slices cut without it.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::terrain_slice {
namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace json = ql_base::json;
using ql_geo::tiling::terrain_prepare::TerrainSlicer;
using ql_geo::tiling::tiles::TileEntry;

// Object layout of a Python TerrainSlicer instance. `slicer` is owned by the instance: it is set
// in slicer_new once preparation succeeds and deleted in slicer_dealloc. PyType_GenericAlloc
// zero-fills the object, so `slicer` is null until it is assigned.
struct PySlicer {
  PyObject_HEAD
  TerrainSlicer* slicer;
};

// A JSON array of values; with `objects`, every element must be an object. A shape fault is
// reported by the reader's typed text at its position.
std::expected<std::vector<json::Value>, json::Error> array_of(std::string_view text, bool objects) {
  // The whole text is parsed as a tree first. When it has the right shape, the array is moved out
  // and returned, so the pull reader below runs only on bad input.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  bool ok = doc->is_array();
  if (ok && objects)
    for (const auto& e : doc->as_array()) ok = ok && e.is_object();
  if (ok) return std::move(doc->as_array());
  // Walks the text again only to get an error that carries a position. begin_array fails on a
  // non-array, and begin_object fails on the first element that is not an object. This path is
  // reached only with `objects` set, because an array without `objects` has already been returned.
  json::PullReader r(text);
  if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto e = r.begin_object(); !e) return std::unexpected(e.error());
    if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
  }
  // Reached only if the positional walk found nothing to report; it keeps the generic typed text.
  return std::unexpected(json::Error{"invalid type, expected a sequence of maps"});
}

// The slicer's own tile records: {"row", "col", "tileId"} (other members skipped, a repeated
// member refused) or [row, col, tileId].
std::expected<std::vector<TileEntry>, json::Error> parse_tiles(std::string_view text) {
  // rec.next yields an index into this table, so 0 is row, 1 is col and 2 is tileId. That index
  // also names the bit that rec.require(0b111) checks, so a record missing tileId fails because
  // bit 2 is unset.
  static constexpr std::string_view kFields[] = {"row", "col", "tileId"};
  json::PullReader r(text);
  std::vector<TileEntry> out;
  if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto next = r.peek();
    if (!next) return std::unexpected(next.error());
    TileEntry t{};
    // Positional form: the three elements are read in order as row, col and tileId, and pos.end
    // closes the array.
    if (*next == json::Next::Array) {
      json::PositionalReader pos(r, "struct Tile with 3 elements");
      if (auto e = pos.begin(); !e) return std::unexpected(e.error());
      if (auto e = pos.element(0); !e) return std::unexpected(e.error());
      auto row = json::read_u64(r);
      if (!row) return std::unexpected(row.error());
      if (auto e = pos.element(1); !e) return std::unexpected(e.error());
      auto col = json::read_u64(r);
      if (!col) return std::unexpected(col.error());
      if (auto e = pos.element(2); !e) return std::unexpected(e.error());
      auto id = r.read_string();
      if (!id) return std::unexpected(id.error());
      t = TileEntry{*row, *col, std::string(*id)};
      if (auto e = pos.end(); !e) return std::unexpected(e.error());
    } else {
      json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
      if (auto e = rec.begin("struct Tile"); !e) return std::unexpected(e.error());
      for (;;) {
        auto f = rec.next();
        if (!f) return std::unexpected(f.error());
        if (!*f) break;
        if (**f == 2) {
          auto id = r.read_string();
          if (!id) return std::unexpected(id.error());
          t.tile_id = std::string(*id);
        } else {
          // Indices 0 and 1 are both u64 fields, so the ternary below picks row or col as the
          // destination of the same read.
          auto v = json::read_u64(r);
          if (!v) return std::unexpected(v.error());
          (**f == 0 ? t.row : t.col) = *v;
        }
      }
      if (auto e = rec.require(0b111); !e) return std::unexpected(e.error());
    }
    out.push_back(std::move(t));
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return out;
}

// One element per tile: null or [lo_x, lo_y, hi_x, hi_y].
std::expected<std::vector<std::optional<std::array<double, 4>>>, json::Error> parse_solids(std::string_view text) {
  json::PullReader r(text);
  std::vector<std::optional<std::array<double, 4>>> out;
  if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto next = r.peek();
    if (!next) return std::unexpected(next.error());
    // A null becomes an empty optional rather than being skipped, so the output keeps one element
    // per tile, in input order.
    if (*next == json::Next::Null) {
      if (auto e = r.read_null(); !e) return std::unexpected(e.error());
      out.emplace_back();
      continue;
    }
    json::PositionalReader pos(r, "an array of length 4");
    if (auto e = pos.begin(); !e) return std::unexpected(e.error());
    std::array<double, 4> box{};
    // The four numbers are read in the order lo_x, lo_y, hi_x, hi_y. Nothing here checks that lo
    // is at most hi.
    for (std::size_t k = 0; k < 4; ++k) {
      if (auto e = pos.element(k); !e) return std::unexpected(e.error());
      auto v = json::read_f64(r);
      if (!v) return std::unexpected(v.error());
      box[k] = *v;
    }
    if (auto e = pos.end(); !e) return std::unexpected(e.error());
    out.emplace_back(box);
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return out;
}

// Truncation toward zero into cells: NaN and negatives give 0, 2^64 and above the maximum.
std::uint64_t cells(double m) {
  // `!(m > 0.0)` is also true for NaN, because every comparison with NaN is false. For example,
  // 2.9 gives 2, -1 gives 0, and NaN gives 0.
  if (!(m > 0.0)) return 0;
  // Values at or above 2^64 are caught before the cast, because converting an out-of-range double
  // to an integer is undefined behaviour. For example, 1e20 gives the maximum.
  if (m >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(m);
}

// Writes a half-open element range such as "[10,16]" for six elements starting at element 10.
void push_range(std::string& out, std::size_t a, std::size_t b) {
  out.push_back('[');
  ql_base::numtext::push_u64(out, a);
  out.push_back(',');
  ql_base::numtext::push_u64(out, b);
  out.push_back(']');
}

PyObject* slicer_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"keys",          "coordinates",   "coordinate_offsets", "indices",
                                 "index_offsets", "siblings_json", "verbatim_json",      nullptr};
  PyObject* o[7];
  // The seven "O" units make every constructor argument required. Each one is converted and
  // type-checked in turn below.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOO:TerrainSlicer", const_cast<char**>(kwlist), &o[0], &o[1], &o[2],
                                   &o[3], &o[4], &o[5], &o[6]))
    return nullptr;
  return registry::guarded([&]() -> PyObject* {
    auto keys = arg::str_seq(o[0], "keys");
    if (!keys) return nullptr;
    auto coords = arg::bytes(o[1], "coordinates");
    if (!coords) return nullptr;
    auto coord_offsets = arg::u32_seq(o[2], "coordinate_offsets");
    if (!coord_offsets) return nullptr;
    auto idx = arg::bytes(o[3], "indices");
    if (!idx) return nullptr;
    auto idx_offsets = arg::u32_seq(o[4], "index_offsets");
    if (!idx_offsets) return nullptr;
    auto siblings_text = arg::str(o[5], "siblings_json");
    if (!siblings_text) return nullptr;
    auto verbatim_text = arg::str(o[6], "verbatim_json");
    if (!verbatim_text) return nullptr;
    // siblings_json must be an array of objects. verbatim_json may hold values of any kind.
    auto siblings = array_of(*siblings_text, true);
    if (!siblings) return errors::raise(siblings.error());
    auto verbatim = array_of(*verbatim_text, false);
    if (!verbatim) return errors::raise(verbatim.error());
    auto entries = TerrainSlicer::buffer_entries(*keys, *coords, *coord_offsets, *idx, *idx_offsets,
                                                 std::move(*siblings), std::move(*verbatim));
    // A preparation failure from buffer_entries is raised as ValueError, while JSON faults go
    // through errors::raise.
    if (!entries) return errors::value_error(entries.error());
    auto slicer = without_gil([&] { return std::make_unique<TerrainSlicer>(TerrainSlicer::from_entries(std::move(*entries))); });
    // The Python object is allocated only after the slicer is built. If allocation fails, the
    // unique_ptr still owns the slicer and frees it on return, so nothing leaks.
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<PySlicer*>(self)->slicer = slicer.release();
    return self;
  });
}

// `delete` on a null `slicer` does nothing. The memory is freed through the type's own tp_free
// slot. The type reference is then dropped, because each instance of a heap type created by
// PyType_FromSpec holds a reference to its type.
void slicer_dealloc(PyObject* self) {
  delete reinterpret_cast<PySlicer*>(self)->slicer;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* slicer_slice(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"tiles_json", "solids_json", "inference_size_m", "context_size_m",
                                   "step_m",     "margin_m",    "site_origin",      nullptr};
    // margin_m and site_origin are optional. Passing None for either is treated the same as
    // leaving it out.
    PyObject *o[5], *margin_obj = nullptr, *origin_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OO:slice", const_cast<char**>(kwlist), &o[0], &o[1], &o[2],
                                     &o[3], &o[4], &margin_obj, &origin_obj))
      return nullptr;
    auto tiles_text = arg::str(o[0], "tiles_json");
    if (!tiles_text) return nullptr;
    auto solids_text = arg::str(o[1], "solids_json");
    if (!solids_text) return nullptr;
    auto inference = arg::f64(o[2], "inference_size_m");
    if (!inference) return nullptr;
    auto context = arg::f64(o[3], "context_size_m");
    if (!context) return nullptr;
    auto step = arg::f64(o[4], "step_m");
    if (!step) return nullptr;
    std::optional<double> margin;
    if (margin_obj && margin_obj != Py_None) {
      margin = arg::f64(margin_obj, "margin_m");
      if (!margin) return nullptr;
    }
    std::optional<std::pair<double, double>> origin;
    if (origin_obj && origin_obj != Py_None) {
      origin = arg::f64_pair(origin_obj, "site_origin");
      if (!origin) return nullptr;
    }
    auto tiles = parse_tiles(*tiles_text);
    if (!tiles) return errors::raise(tiles.error());
    auto solids = parse_solids(*solids_text);
    if (!solids) return errors::raise(solids.error());
    // Both cell counts are truncated from meters by cells(). For example, inference 10.5 m gives
    // 10 cells and step 2.5 m gives 2 cells, which passes. A step of 0.5 m gives 0 cells and a
    // step of 12 m gives 12 cells, and both are refused below.
    const ql_geo::tiling::config::TilingConfig config{*inference, cells(*inference), *context, *step, cells(*step), 1.0};
    if (config.inference_size_cells == 0) return errors::value_error("inference_size_cells must be > 0");
    if (config.step_cells == 0 || config.step_cells > config.inference_size_cells) {
      std::string m = "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=";
      ql_base::numtext::push_u64(m, config.step_cells);
      m += " > inference_size_cells=";
      ql_base::numtext::push_u64(m, config.inference_size_cells);
      return errors::value_error(m);
    }
    // The slicer is used only through a const reference for the slice call.
    const TerrainSlicer& slicer = *reinterpret_cast<PySlicer*>(self)->slicer;
    auto sliced = without_gil([&] { return slicer.slice(*tiles, config, margin, *solids, origin); });
    if (!sliced) return errors::raise(sliced.error());

    // The first pass counts elements across all meshes, so each output buffer is allocated once at
    // its exact size.
    std::size_t nc = 0, ni = 0;
    for (const auto& tile : sliced->tiles)
      for (const auto& m : tile) {
        nc += m.coordinates.size();
        ni += m.indices.size();
      }
    // The size is 8 bytes per f64 coordinate and 4 bytes per u32 index. With a null source, the
    // bytes object is created uninitialized and is filled completely by the memcpy calls below.
    PyObject* coords_out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(nc * 8));
    if (!coords_out) return nullptr;
    PyObject* idx_out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(ni * 4));
    if (!idx_out) {
      Py_DECREF(coords_out);
      return nullptr;
    }
    char* cp = PyBytes_AsString(coords_out);
    char* ip = PyBytes_AsString(idx_out);
    std::string doc = "{\"tiles\":[";
    // Running offsets are counted in elements, not bytes, and run across the whole buffers. For
    // example, a first mesh with 6 coordinates gets [0,6]. A next mesh with 3 coordinates gets
    // [6,9], which occupies bytes 48 to 72 of the coordinates buffer.
    std::size_t at_c = 0, at_i = 0;
    for (std::size_t k = 0; k < sliced->tiles.size(); ++k) {
      if (k) doc.push_back(',');
      doc.push_back('[');
      bool first = true;
      for (const auto& m : sliced->tiles[k]) {
        if (!first) doc.push_back(',');
        first = false;
        doc += "{\"key\":";
        json::push_string(doc, m.key);
        doc += ",\"coordinates\":";
        push_range(doc, at_c, at_c + m.coordinates.size());
        doc += ",\"indices\":";
        push_range(doc, at_i, at_i + m.indices.size());
        doc += ",\"siblings\":";
        json::write_plain(doc, json::Value(m.siblings));
        doc += ",\"verbatim\":";
        if (m.verbatim)
          json::write_plain(doc, *m.verbatim);
        else
          doc += "null";
        doc += m.whole ? ",\"whole\":true}" : ",\"whole\":false}";
        // The memcpy calls are skipped for empty meshes, because data() of an empty vector may be
        // null and passing null to memcpy is undefined even for zero bytes. memcpy copies the
        // values exactly as they are held in memory.
        if (!m.coordinates.empty()) std::memcpy(cp + 8 * at_c, m.coordinates.data(), 8 * m.coordinates.size());
        if (!m.indices.empty()) std::memcpy(ip + 4 * at_i, m.indices.data(), 4 * m.indices.size());
        at_c += m.coordinates.size();
        at_i += m.indices.size();
      }
      doc.push_back(']');
    }
    // tile_ids and fallback_tile_ids are written as arrays of JSON strings, in the order the slice
    // result holds them.
    doc += "],\"tile_ids\":[";
    for (std::size_t k = 0; k < sliced->tile_ids.size(); ++k) {
      if (k) doc.push_back(',');
      json::push_string(doc, sliced->tile_ids[k]);
    }
    doc += "],\"fallback_tile_ids\":[";
    for (std::size_t k = 0; k < sliced->fallback_tile_ids.size(); ++k) {
      if (k) doc.push_back(',');
      json::push_string(doc, sliced->fallback_tile_ids[k]);
    }
    doc += "]}";
    PyObject* doc_out = PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
    // Each failure path releases every object created so far, because nothing has been handed to a
    // container yet.
    if (!doc_out) {
      Py_DECREF(coords_out);
      Py_DECREF(idx_out);
      return nullptr;
    }
    PyObject* out = PyTuple_New(3);
    if (!out) {
      Py_DECREF(doc_out);
      Py_DECREF(coords_out);
      Py_DECREF(idx_out);
      return nullptr;
    }
    // PyTuple_SetItem steals each reference, so the three objects need no decref once they are
    // stored.
    PyTuple_SetItem(out, 0, doc_out);
    PyTuple_SetItem(out, 1, coords_out);
    PyTuple_SetItem(out, 2, idx_out);
    return out;
  });
}

// slicer_slice takes keyword arguments, so its three-parameter signature is cast through a generic
// function pointer to fit PyCFunction. METH_KEYWORDS tells Python to call it with kwargs.
PyMethodDef kMethods[] = {
    {"slice", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(slicer_slice)), METH_VARARGS | METH_KEYWORDS,
     "slice($self, tiles_json, solids_json, inference_size_m, context_size_m, step_m, margin_m=None, site_origin=None)\n"
     "--\n\n"
     "Slice for the given tiles. Returns (index document as str, coordinates as bytes of\n"
     "little-endian f64, indices as bytes of little-endian u32); the document's ranges count\n"
     "elements of the whole buffers."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(slicer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(slicer_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "TerrainSlicer(keys, coordinates, coordinate_offsets, indices, index_offsets, siblings_json, "
                    "verbatim_json)\n--\n\n"
                    "Terrain entries prepared from flat little-endian buffers (f64 coordinates, u32 indices)\n"
                    "cut by value offsets, with one siblings object and one verbatim value per entry.")},
    {0, nullptr},
};

// The basic size is sizeof(PySlicer). The flags do not include Py_TPFLAGS_BASETYPE, so Python code
// cannot subclass the type.
PyType_Spec kSpec = {"quenlor_core.TerrainSlicer", sizeof(PySlicer), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyObject* slicer_type() {
  // A failed creation leaves the static null, and every later call then returns null too. Each
  // successful call returns a new reference to the same type object.
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

}  // namespace
}  // namespace quenlor_core::terrain_slice

QL_PY_CLASS(TerrainSlicer, quenlor_core::terrain_slice::slicer_type);
