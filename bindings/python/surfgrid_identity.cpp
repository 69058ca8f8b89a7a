// The mask and sensor-layout identities and the behaviour version they mix in, so hosts key
// cached masks and layouts without running a synthesis. Both hashes hold the interpreter lock:
// each is one short digest over arguments the call has just converted.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"
#include "ql_geo/surfgrid/mask_hash.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "surfgrid.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace sgk = ql_geo::surfgrid;
using quenlor_core::surfgrid::sg;

// The UTF-8 bytes of a `str` argument, read in place: the call is short and holds the lock, so
// no owned copy is made.
class Utf8 {
 public:
  // The view points into the owned bytes object and is valid only while this Utf8 lives.
  Utf8() = default;
  // Copying is deleted so the owned reference is released exactly once, by the destructor.
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  ~Utf8() { Py_XDECREF(bytes_); }

  bool read(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) {
      arg::set_conversion_error(o, name, "PyString");
      return false;
    }
    bytes_ = PyUnicode_AsUTF8String(o);  // a lone surrogate raises the interpreter's error
    if (!bytes_) return false;
    char* p = nullptr;
    Py_ssize_t n = 0;
    // On failure bytes_ stays set and is released by the destructor.
    if (PyBytes_AsStringAndSize(bytes_, &p, &n) != 0) return false;
    view_ = std::string_view(p, static_cast<std::size_t>(n));
    return true;
  }
  // None (or an omitted argument) stays absent.
  bool read_optional(PyObject* o, const char* name) {
    // A null object means the parser or the positional fast path left the argument unfilled.
    if (o == nullptr || o == Py_None) return true;
    return read(o, name);
  }
  bool present() const { return bytes_ != nullptr; }
  std::string_view view() const { return view_; }
  std::optional<std::string_view> optional() const {
    if (!present()) return std::nullopt;
    return view_;
  }

 private:
  PyObject* bytes_ = nullptr;
  std::string_view view_;
};

// The arguments both identities share, converted in signature order.
struct Shared {
  // The defaults match the signature defaults (partial_cells True, min_coverage 0.05,
  // emit_cell_tris True), so an omitted argument keeps them.
  Utf8 mode;
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint64_t max_sensors = 0;
  Utf8 terrain_hash;
  bool partial_cells = true;
  double min_coverage = 0.05;
  bool emit_cell_tris = true;
  Utf8 mesh_cleaning;
  std::optional<std::uint32_t> surfgrid_version;
};

struct SharedObjects {
  PyObject* mode = nullptr;
  PyObject* grid_size = nullptr;
  PyObject* offset = nullptr;
  PyObject* max_sensors = nullptr;
  PyObject* terrain_hash = nullptr;
  PyObject* partial_cells = nullptr;
  PyObject* min_coverage = nullptr;
  PyObject* emit_cell_tris = nullptr;  // absent for the layout identity
  PyObject* mesh_cleaning = nullptr;
  PyObject* surfgrid_version = nullptr;
};

// Conversion follows signature order, so the first bad argument is the one reported. The five
// required objects are always non-null here, and every optional one is skipped when null.
bool convert(const SharedObjects& o, Shared& out) {
  if (!out.mode.read(o.mode, "mode")) return false;
  auto grid = arg::f64(o.grid_size, "grid_size");
  if (!grid) return false;
  out.grid_size = *grid;
  auto offset = arg::f64(o.offset, "offset");
  if (!offset) return false;
  out.offset = *offset;
  auto cap = arg::u64(o.max_sensors, "max_sensors");
  if (!cap) return false;
  out.max_sensors = *cap;
  if (!out.terrain_hash.read_optional(o.terrain_hash, "terrain_hash")) return false;
  if (o.partial_cells) {
    auto v = arg::boolean(o.partial_cells, "partial_cells");
    if (!v) return false;
    out.partial_cells = *v;
  }
  if (o.min_coverage) {
    auto v = arg::f64(o.min_coverage, "min_coverage");
    if (!v) return false;
    out.min_coverage = *v;
  }
  if (o.emit_cell_tris) {
    auto v = arg::boolean(o.emit_cell_tris, "emit_cell_tris");
    if (!v) return false;
    out.emit_cell_tris = *v;
  }
  if (!out.mesh_cleaning.read_optional(o.mesh_cleaning, "mesh_cleaning")) return false;
  // A None version counts as absent, leaving surfgrid_version empty for check_params.
  if (o.surfgrid_version && o.surfgrid_version != Py_None) {
    auto v = arg::u32(o.surfgrid_version, "surfgrid_version");
    if (!v) return false;
    out.surfgrid_version = *v;
  }
  return true;
}

// Mode, sensor cap, mesh cleaning and version, in this order; the floats and flags as given.
std::optional<sgk::SynthesisParams> params(const Shared& a) {
  // On failure sg sets the ValueError. Its null return is dropped and nullopt tells the caller to
  // return null.
  auto p = sgk::check_params(a.mode.view(), a.max_sensors, a.mesh_cleaning.optional(), a.surfgrid_version);
  if (!p) {
    sg(std::move(p.error()));
    return std::nullopt;
  }
  p->grid_size = a.grid_size;
  p->offset = a.offset;
  p->min_coverage = a.min_coverage;
  p->partial_cells = a.partial_cells;
  p->emit_cell_tris = a.emit_cell_tris;
  return *p;
}

// Hashes are often computed in loops with positional arguments only: such a call takes its
// arguments straight from the tuple. Any other form (keywords, a wrong count) goes through the
// interpreter's parser, which also raises its usual TypeError texts.
bool positional(PyObject* args, PyObject* kw, std::size_t required, std::initializer_list<PyObject**> out) {
  // Returning false does not raise; it routes the call to PyArg_ParseTupleAndKeywords. An empty
  // keyword dict still takes the fast path.
  if (kw != nullptr && PyDict_Size(kw) != 0) return false;
  const Py_ssize_t n = PyTuple_Size(args);
  // The positional count must lie between required and the number of slots. For example, 11 slots
  // with 5 required accepts 5 to 11 items.
  if (n < static_cast<Py_ssize_t>(required) || n > static_cast<Py_ssize_t>(out.size())) return false;
  Py_ssize_t i = 0;
  for (PyObject** slot : out) {
    // Slots beyond the given count stay null, which convert treats as omitted. The items are
    // borrowed references, kept alive by the args tuple for the call.
    if (i == n) break;
    *slot = PyTuple_GetItem(args, i++);
  }
  return true;
}

// A GeoError raises through errors::raise. Otherwise the digest text becomes a new str.
PyObject* text_or_raise(const std::expected<std::string, ql_geo::GeoError>& r) {
  if (!r) return errors::raise(r.error());
  return PyUnicode_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()));
}

PyObject* py_surfgrid_version(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(sgk::SURFGRID_VERSION); }

PyObject* py_mask_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"geo_hash",      "mode",         "grid_size",      "offset",
                                 "max_sensors",   "terrain_hash", "partial_cells",  "min_coverage",
                                 "emit_cell_tris", "mesh_cleaning", "surfgrid_version", nullptr};
  PyObject* geo_obj = nullptr;
  SharedObjects o;
  // The fast path runs first, and the parser runs only when it declines.
  if (!positional(args, kw, 5,
                  {&geo_obj, &o.mode, &o.grid_size, &o.offset, &o.max_sensors, &o.terrain_hash, &o.partial_cells,
                   &o.min_coverage, &o.emit_cell_tris, &o.mesh_cleaning, &o.surfgrid_version}) &&
      !PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOOO:mask_hash", const_cast<char**>(kwlist), &geo_obj, &o.mode,
                                   &o.grid_size, &o.offset, &o.max_sensors, &o.terrain_hash, &o.partial_cells,
                                   &o.min_coverage, &o.emit_cell_tris, &o.mesh_cleaning, &o.surfgrid_version))
    return nullptr;
  // geo must outlive the mask_hash call, since its view points into the owned UTF-8 bytes.
  Utf8 geo;
  if (!geo.read(geo_obj, "geo_hash")) return nullptr;
  Shared a;
  if (!convert(o, a)) return nullptr;
  auto p = params(a);
  if (!p) return nullptr;
  return text_or_raise(sgk::mask_hash(geo.view(), a.terrain_hash.optional(), *p));
}

// The shape matches mask_hash, except that the first argument is a str sequence and there is no
// emit_cell_tris slot. So o.emit_cell_tris stays null and convert keeps its default.
PyObject* py_sensor_layout_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"entity_hashes", "mode",          "grid_size",    "offset",
                                 "max_sensors",   "terrain_hash",  "partial_cells", "min_coverage",
                                 "mesh_cleaning", "surfgrid_version", nullptr};
  PyObject* entities_obj = nullptr;
  SharedObjects o;
  if (!positional(args, kw, 5,
                  {&entities_obj, &o.mode, &o.grid_size, &o.offset, &o.max_sensors, &o.terrain_hash,
                   &o.partial_cells, &o.min_coverage, &o.mesh_cleaning, &o.surfgrid_version}) &&
      !PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOO:sensor_layout_hash", const_cast<char**>(kwlist),
                                   &entities_obj, &o.mode, &o.grid_size, &o.offset, &o.max_sensors, &o.terrain_hash,
                                   &o.partial_cells, &o.min_coverage, &o.mesh_cleaning, &o.surfgrid_version))
    return nullptr;
  auto entities = arg::str_seq(entities_obj, "entity_hashes");
  if (!entities) return nullptr;
  Shared a;
  if (!convert(o, a)) return nullptr;
  auto p = params(a);
  if (!p) return nullptr;
  // The layout identity ignores the cell-triangle flag; it is set as a synthesis would set it.
  p->emit_cell_tris = true;
  return text_or_raise(ql_geo::geo_hash_layout::sensor_layout_hash(std::span<const std::string>(*entities),
                                                                    a.terrain_hash.optional(), *p));
}

}  // namespace

QL_PY_FUNCTION_NOARGS(surfgrid_version, py_surfgrid_version,
                      "surfgrid_version()\n--\n\n"
                      "The behaviour version of surface synthesis that the mask and sensor-layout identities mix in.");
QL_PY_FUNCTION(mask_hash, py_mask_hash,
               "mask_hash(geo_hash, mode, grid_size, offset, max_sensors, terrain_hash=None, partial_cells=True, "
               "min_coverage=0.05, emit_cell_tris=True, mesh_cleaning=None, surfgrid_version=None)\n--\n\n"
               "The identity of a sensor mask as synthesize_surfaces ships it for one geometry hash, an optional\n"
               "terrain hash and one set of synthesis parameters: 64 lowercase hex characters.");
QL_PY_FUNCTION(sensor_layout_hash, py_sensor_layout_hash,
               "sensor_layout_hash(entity_hashes, mode, grid_size, offset, max_sensors, terrain_hash=None, "
               "partial_cells=True, min_coverage=0.05, mesh_cleaning=None, surfgrid_version=None)\n--\n\n"
               "The identity of a sensor layout from the entity leaf hashes of a synthesis output, in their\n"
               "order: 64 lowercase hex characters. Cell triangles never change a layout, so they are not an argument.");
