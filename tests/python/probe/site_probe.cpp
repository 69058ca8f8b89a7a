// A test-only extension that drives the site tile kernels (tree boxes, the per-tile artifact
// step, facade job frames) from Python over a tile written as JSON, before any site handle
// exists to reach them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/wire_index/wire_index.hpp"
#include "ql_simprep/site_artifacts/facade.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"
#include "ql_simprep/vegetation_box/vegetation_box.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"

namespace {

using namespace quenlor_core;
namespace json = ql_base::json;
namespace sa = ql_simprep::site_artifacts;
namespace layers = ql_geo::tiling::site_assign::layers;
namespace vb = ql_simprep::vegetation_box;

// Holds one strong reference to a Python object and drops it with Py_XDECREF when the scope ends,
// so every early `return nullptr` below frees whatever was built so far. Copying is deleted
// because two copies would release the same reference twice.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  // Hands the reference to the caller and leaves `p` null, so the destructor then does nothing; it
  // is used where a Python call steals the reference (set_item, the "N" format of Py_BuildValue).
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

// Takes ownership of `value`: PyDict_SetItemString adds its own reference, and this one is dropped
// whether or not the insert worked. A null `value` means the call that made it failed and left a
// Python error, so the result is false and callers can chain calls with `||` and return nullptr.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Decodes the bytes as UTF-8 with an explicit length, so embedded NULs are kept; bytes that are
// not valid UTF-8 give null with a Python error set.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Builds a dict with the `already_meshed` id list and four counters; on any failure it returns
// nullptr, and the Refs free the partly filled dict and list.
PyObject* report_dict(const vb::TreeBoxReport& r) {
  Ref d(PyDict_New());
  Ref ids(PyList_New(0));
  if (!d.p || !ids.p) return nullptr;
  for (const auto& id : r.already_meshed) {
    Ref t(text(id));
    if (!t.p || PyList_Append(ids.p, t.p) != 0) return nullptr;
  }
  // Because of the `||` short-circuit, each PyLong is created only when its set_item is reached,
  // so a failed earlier insert leaves no unowned counter behind. `ids.release()` moves the list
  // into the dict, which then holds its only reference.
  if (!set_item(d.p, "already_meshed", ids.release()) || !set_item(d.p, "trees", PyLong_FromUnsignedLongLong(r.trees)) ||
      !set_item(d.p, "boxed", PyLong_FromUnsignedLongLong(r.boxed)) ||
      !set_item(d.p, "seated", PyLong_FromUnsignedLongLong(r.seated)) ||
      !set_item(d.p, "outside_tile", PyLong_FromUnsignedLongLong(r.outside_tile)))
    return nullptr;
  return d.release();
}

// Maps an absent report to None (Py_RETURN_NONE returns a new reference to it) and a present one
// to the dict above.
PyObject* optional_report(const std::optional<vb::TreeBoxReport>& r) {
  if (!r) Py_RETURN_NONE;
  return report_dict(*r);
}

// tree_boxes(entries_json, sheets, present_ids, lon, lat) -> (boxes, report)
PyObject* tree_boxes(PyObject*, PyObject* args) {
  const char* entries_text = nullptr;
  PyObject* sheets_obj = nullptr;
  PyObject* present_obj = nullptr;
  double lon = 0, lat = 0;
  // "s" gives a pointer into the UTF-8 buffer of the argument string, valid while `args` lives; it
  // refuses strings with embedded NULs. "O" gives borrowed references.
  if (!PyArg_ParseTuple(args, "sOOdd", &entries_text, &sheets_obj, &present_obj, &lon, &lat)) return nullptr;
  auto entries_doc = json::parse(entries_text);
  if (!entries_doc) return errors::value_error(entries_doc.error().message());
  if (!entries_doc->is_object()) return errors::value_error("entries must be an object");
  std::vector<vb::TreeEntry> entries;
  // Each entry keeps a pointer to a member value inside `entries_doc`, so the document must
  // outlive trees_to_boxes; it is a local that lives to the end of the call.
  for (const json::Member& m : entries_doc->as_object()) entries.push_back({m.key, &m.value});

  // Owned copies of one Python sheet. They are all gathered in `held` first, and `sheets` is built
  // in a second loop once `held` has stopped growing, so no later push_back moves data that a
  // SheetIn refers to.
  struct Sheet {
    std::string name;
    std::vector<double> coordinates;
    std::optional<std::vector<std::uint32_t>> indices;
  };
  std::vector<Sheet> held;
  // Returns -1 with a Python error set when `sheets_obj` is not a sequence.
  const Py_ssize_t count = PySequence_Size(sheets_obj);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item(PySequence_GetItem(sheets_obj, i));
    if (!item.p) return nullptr;
    PyObject *name, *coords, *idx;
    // Each item must be a tuple (name, coordinates, indices or None); the three objects are
    // borrowed from the item, which `item` keeps alive.
    if (!PyArg_ParseTuple(item.p, "OOO", &name, &coords, &idx)) return nullptr;
    Sheet s;
    auto n = arg::str(name, "name");
    if (!n) return nullptr;
    s.name = std::move(*n);
    auto c = arg::f64_seq(coords, "coordinates");
    if (!c) return nullptr;
    s.coordinates = std::move(*c);
    // None leaves `indices` empty, and the SheetIn then gets no index span.
    if (idx != Py_None) {
      auto x = arg::u32_seq(idx, "indices");
      if (!x) return nullptr;
      s.indices = std::move(*x);
    }
    held.push_back(std::move(s));
  }
  std::vector<vb::terrain::SheetIn> sheets;
  for (const Sheet& s : held) {
    vb::terrain::SheetIn in{s.name, s.coordinates, std::nullopt};
    if (s.indices) in.indices = std::span<const std::uint32_t>(*s.indices);
    sheets.push_back(in);
  }
  // None for present_ids passes a null pointer to trees_to_boxes, which is not the same as an
  // empty list: an empty list passes a pointer to an empty set. The set holds views into
  // `present_held`, which lives to the end of the call.
  std::optional<std::vector<std::string>> present_held;
  if (present_obj != Py_None) {
    auto p = arg::str_seq(present_obj, "present_ids");
    if (!p) return nullptr;
    present_held = std::move(*p);
  }
  std::unordered_set<std::string_view> present;
  if (present_held)
    for (const auto& s : *present_held) present.insert(s);

  auto group = vb::terrain::TerrainGroup::from_sheets(sheets);
  if (!group) return errors::value_error(group.error().message());
  auto made = vb::trees_to_boxes(entries, *group, present_held ? &present : nullptr, lon, lat);
  if (!made) return errors::value_error(made.error().message());

  // Each box becomes (id, coordinates, faces, mesh_id), with 24 floats for 8 vertices × xyz and 36
  // ints for 12 triangles × 3 corners; e.g. vertex 2, axis 1 lands at slot 2*3+1 = 7.
  Ref boxes(PyList_New(0));
  if (!boxes.p) return nullptr;
  for (const auto& b : made->boxes) {
    Ref coords(PyTuple_New(24));
    Ref faces(PyTuple_New(36));
    if (!coords.p || !faces.p) return nullptr;
    // PyTuple_SetItem steals the new item's reference, so the loops leave nothing to release.
    for (std::size_t v = 0; v < 8; ++v)
      for (std::size_t a = 0; a < 3; ++a)
        PyTuple_SetItem(coords.p, static_cast<Py_ssize_t>(v * 3 + a), PyFloat_FromDouble(b.coordinates[v][a]));
    for (std::size_t f = 0; f < 12; ++f)
      for (std::size_t a = 0; a < 3; ++a)
        PyTuple_SetItem(faces.p, static_cast<Py_ssize_t>(f * 3 + a), PyLong_FromUnsignedLong(b.faces[f][a]));
    // "N" moves the `coords` and `faces` references into the new tuple, which is why they are
    // released from their Refs; "K" takes the mesh id as unsigned long long.
    Ref t(Py_BuildValue("(NNNK)", text(b.id), coords.release(), faces.release(),
                        static_cast<unsigned long long>(b.mesh_id)));
    if (!t.p || PyList_Append(boxes.p, t.p) != 0) return nullptr;
  }
  // Built after the box list, so a failure here returns nullptr while `boxes` still frees the
  // list.
  PyObject* report = report_dict(made->report);
  if (!report) return nullptr;
  return Py_BuildValue("(NN)", boxes.release(), report);
}

// A tile written as JSON, held for the length of one call: the views of its meshes and the
// entries of its two sources point into it.
struct HeldTile {
  // Owns the parsed tile. Mesh `entry` pointers and the vegetation and ground entries point into
  // this tree, so a HeldTile lives on the heap behind a unique_ptr and is never moved once read.
  json::Value doc;
  std::string tile_id;
  std::uint64_t row = 0, col = 0;
  double step_m = 0, lon = 0, lat = 0;
  // Indexed as in `names` in read_tile: 0 geometries, 1 context-geometry, 2 ground-geometry. Empty
  // when the key is absent, and an engaged empty list when the key is an empty object.
  std::optional<std::vector<layers::TileMesh>> groups[3];
  // Null when the tile has no "vegetation" or "ground-materials" key.
  std::unique_ptr<layers::text::TileEntries> vegetation, ground;

  // Copies the three optional mesh lists and wraps the two entry sets by raw pointer, so the
  // TileGeometry is only usable while this HeldTile lives.
  layers::TileGeometry geometry() const {
    layers::TileGeometry g;
    g.geometries = groups[0];
    g.context_geometry = groups[1];
    g.ground_geometry = groups[2];
    if (vegetation) g.vegetation.emplace(vegetation.get());
    if (ground) g.ground_materials.emplace(ground.get());
    return g;
  }
  sa::Centre centre() const { return sa::tile_centre(lon, lat, row, col, step_m); }
};

// Parses the text, checks the five required keys, then reads the three mesh groups and the two
// entry sources, stopping at the first error and returning its message.
std::expected<std::unique_ptr<HeldTile>, std::string> read_tile(std::string_view tile_text) {
  auto doc = json::parse(tile_text);
  if (!doc) return std::unexpected(doc.error().message());
  auto t = std::make_unique<HeldTile>();
  t->doc = std::move(*doc);
  const json::Value& d = t->doc;
  const json::Value* id = d.find("tile_id");
  const json::Value* row = d.find("row");
  const json::Value* col = d.find("col");
  const json::Value* step = d.find("step_m");
  const json::Value* origin = d.find("origin");
  // row and col must be JSON integers, step_m any number, and origin an array of exactly two
  // values, read as lon then lat.
  if (!id || !id->is_string() || !row || !row->is_integer() || !col || !col->is_integer() || !step ||
      !step->is_number() || !origin || !origin->is_array() || origin->as_array().size() != 2)
    return std::unexpected(std::string("the tile needs tile_id, row, col, step_m and origin"));
  t->tile_id = id->as_string();
  t->row = static_cast<std::uint64_t>(row->to_double());
  t->col = static_cast<std::uint64_t>(col->to_double());
  t->step_m = step->to_double();
  t->lon = origin->as_array()[0].to_double();
  t->lat = origin->as_array()[1].to_double();
  constexpr std::string_view names[3] = {"geometries", "context-geometry", "ground-geometry"};
  for (int g = 0; g < 3; ++g) {
    const json::Value* group = d.find(names[g]);
    // An absent group is skipped and stays disengaged.
    if (!group) continue;
    if (!group->is_object()) return std::unexpected(std::string(names[g]) + " must be an object");
    auto& list = t->groups[g].emplace();
    for (const json::Member& m : group->as_object()) {
      layers::TileMesh mesh;
      mesh.id = m.key;
      if (!m.value.is_object()) return std::unexpected(std::string("members must be objects"));
      mesh.entry = &m.value.as_object();
      // A missing or non-array "coordinates" gives an empty coordinate list, but one non-number
      // element fails the whole tile.
      if (const json::Value* c = m.value.find("coordinates"); c && c->is_array())
        for (const json::Value& x : c->as_array()) {
          if (!x.is_number()) return std::unexpected(std::string("coordinates must be numbers"));
          mesh.coordinates.push_back(x.to_double());
        }
      // Indices that indices_from_json refuses leave the mesh without indices; the tile is still
      // accepted.
      if (const json::Value* i = m.value.find("indices"); i && i->is_array())
        if (auto read = ql_geo::wire_index::indices_from_json(i->as_array())) mesh.indices = std::move(*read);
      list.push_back(std::move(mesh));
    }
  }
  // An absent layer counts as success with a null pointer. A non-object layer is an error.
  // Otherwise each member becomes one entry, in document order.
  auto source = [&](std::string_view name) -> std::expected<std::unique_ptr<layers::text::TileEntries>, std::string> {
    const json::Value* layer = d.find(name);
    if (!layer) return nullptr;
    if (!layer->is_object()) return std::unexpected(std::string(name) + " must be an object");
    auto e = std::make_unique<layers::text::TileEntries>();
    for (const json::Member& m : layer->as_object()) e->entries.push_back(layers::text::TileEntries::entry(m.key, m.value));
    return e;
  };
  // Vegetation is read before ground-materials, so when both are malformed the vegetation message
  // is the one returned.
  auto v = source("vegetation");
  if (!v) return std::unexpected(v.error());
  t->vegetation = std::move(*v);
  auto gm = source("ground-materials");
  if (!gm) return std::unexpected(gm.error());
  t->ground = std::move(*gm);
  return t;
}

// Reads the four limits in argument order but stores them in ArtifactLimits order (total, meshes,
// instances, metadata). On a false return `limits` is left as it was, and the callers return
// nullptr.
bool read_limits(PyObject* const* objs, sa::encode::ArtifactLimits& limits) {
  auto total = arg::u64(objs[0], "max_total_bytes");
  if (!total) return false;
  auto metadata = arg::u32(objs[1], "max_metadata_bytes");
  if (!metadata) return false;
  auto meshes = arg::u64(objs[2], "max_meshes");
  if (!meshes) return false;
  auto instances = arg::u64(objs[3], "max_instances");
  if (!instances) return false;
  limits = {*total, *meshes, *instances, *metadata};
  return true;
}

// PyCapsule_IsValid and PyCapsule_GetPointer only accept a capsule made with exactly this name.
constexpr const char* kCapsule = "_ql_site_probe.HeldTile";

// Runs when Python frees the capsule and deletes the tile that prepare_tile gave up.
void drop_tile(PyObject* capsule) { delete static_cast<HeldTile*>(PyCapsule_GetPointer(capsule, kCapsule)); }

// prepare_tile(tile_json) -> a handle that tile_artifact takes in place of the text, so that a
// tile is read once and stepped many times, as a site holds its tiles.
PyObject* prepare_tile(PyObject*, PyObject* args) {
  const char* tile_text = nullptr;
  if (!PyArg_ParseTuple(args, "s", &tile_text)) return nullptr;
  auto tile = read_tile(tile_text);
  if (!tile) return errors::value_error(tile.error());
  // The unique_ptr releases the tile only after the capsule exists; if PyCapsule_New fails, `tile`
  // still deletes it.
  PyObject* capsule = PyCapsule_New(tile->get(), kCapsule, drop_tile);
  if (capsule) tile->release();
  return capsule;
}

// Takes a prepare_tile capsule or the tile JSON text. A capsule is borrowed and stays alive
// through `args` for the call. Text is read into `owned` and freed when the call returns.
PyObject* tile_artifact(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_json",  "box_trees",     "max_total_bytes", "max_metadata_bytes",
                                 "max_meshes", "max_instances", nullptr};
  PyObject* tile_obj = nullptr;
  int box_trees = 0;
  PyObject* objs[4] = {};
  // tile_json is positional, and everything after `$` is keyword-only; "p" turns any truthy value
  // into 0 or 1.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O$pOOOO:tile_artifact", const_cast<char**>(kwlist), &tile_obj,
                                   &box_trees, &objs[0], &objs[1], &objs[2], &objs[3]))
    return nullptr;
  sa::encode::ArtifactLimits limits;
  if (!read_limits(objs, limits)) return nullptr;
  std::unique_ptr<HeldTile> owned;
  const HeldTile* held = nullptr;
  if (PyCapsule_IsValid(tile_obj, kCapsule)) {
    held = static_cast<const HeldTile*>(PyCapsule_GetPointer(tile_obj, kCapsule));
  } else {
    auto tile_text = arg::str(tile_obj, "tile_json");
    if (!tile_text) return nullptr;
    auto tile = read_tile(*tile_text);
    if (!tile) return errors::value_error(tile.error());
    owned = std::move(*tile);
    held = owned.get();
  }
  // The lambda only touches C++ data read earlier, so it can run with the GIL released; Python
  // objects are built only after it returns.
  auto result = without_gil([&] {
    layers::TileGeometry g = held->geometry();
    return sa::tile_artifact(g, held->tile_id, held->centre(), box_trees != 0, limits);
  });
  if (!result) return errors::value_error(result.error());
  const sa::encode::Artifact& a = result->artifact;
  Ref out(PyDict_New());
  if (!out.p) return nullptr;
  if (!set_item(out.p, "archive", owned_bytes::bytes(a.archive.data(), a.archive.size())) ||
      !set_item(out.p, "artifact_digest", text(a.artifact_digest)) ||
      !set_item(out.p, "content_digest", text(a.content_digest)) || !set_item(out.p, "encoding", text(a.encoding)) ||
      !set_item(out.p, "frame_byte_length", PyLong_FromUnsignedLongLong(a.frame_byte_length)) ||
      !set_item(out.p, "metadata_byte_length", PyLong_FromUnsignedLongLong(a.metadata_byte_length)) ||
      !set_item(out.p, "mesh_count", PyLong_FromUnsignedLongLong(a.mesh_count)) ||
      !set_item(out.p, "instance_count", PyLong_FromUnsignedLongLong(a.instance_count)) ||
      !set_item(out.p, "mask", PyLong_FromUnsignedLong(result->mask)) ||
      !set_item(out.p, "hashes", Py_BuildValue("(NN)", text(result->hashes[0]), text(result->hashes[1]))) ||
      !set_item(out.p, "report", optional_report(result->report)))
    return nullptr;
  return out.release();
}

// Unlike tile_artifact, this takes only tile text ("s"), and it reads the tile afresh on every
// call.
PyObject* facade_frame(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_json",          "active_ids", "context_document", "box_trees",
                                 "max_total_bytes",    "max_metadata_bytes", "max_meshes", "max_instances",
                                 nullptr};
  const char* tile_text = nullptr;
  PyObject* active_obj = nullptr;
  int context_document = 0, box_trees = 0;
  PyObject* objs[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kw, "sO$ppOOOO:facade_frame", const_cast<char**>(kwlist), &tile_text,
                                   &active_obj, &context_document, &box_trees, &objs[0], &objs[1], &objs[2],
                                   &objs[3]))
    return nullptr;
  sa::encode::ArtifactLimits limits;
  if (!read_limits(objs, limits)) return nullptr;
  auto active_held = arg::str_seq(active_obj, "active_ids");
  if (!active_held) return nullptr;
  auto tile = read_tile(tile_text);
  if (!tile) return errors::value_error(tile.error());
  // The active set holds views into `active_held`, which stays alive until the function returns.
  std::unordered_set<std::string_view> active(active_held->begin(), active_held->end());
  auto result = without_gil([&] {
    const HeldTile& t = **tile;
    sa::facade::TileMeshes meshes;
    // Geometries and context are passed as lists, empty when absent, while ground geometry keeps
    // the difference between absent and empty.
    if (t.groups[0]) meshes.geometries = *t.groups[0];
    if (t.groups[1]) meshes.context_geometry = *t.groups[1];
    meshes.ground_geometry = t.groups[2];
    meshes.site_has_context_document = context_document != 0;
    std::optional<layers::text::TileSource> vegetation, ground;
    if (t.vegetation) vegetation.emplace(t.vegetation.get());
    if (t.ground) ground.emplace(t.ground.get());
    // Both sources are moved into the job, and the job is then moved into selected_frame; neither
    // is used again in this lambda.
    auto job = sa::facade::select(meshes, std::move(vegetation), std::move(ground), active);
    return sa::facade::selected_frame(std::move(job), t.tile_id, box_trees != 0, t.centre(), limits);
  });
  if (!result) return errors::value_error(result.error());
  Ref ids(PyList_New(0));
  if (!ids.p) return nullptr;
  for (const auto& id : result->target_ids) {
    Ref s(text(id));
    if (!s.p || PyList_Append(ids.p, s.p) != 0) return nullptr;
  }
  PyObject* report = optional_report(result->report);
  if (!report) return nullptr;
  return Py_BuildValue("(NNN)", owned_bytes::bytes(result->frame.frame.data(), result->frame.frame.size()),
                       ids.release(), report);
}

// The keyword functions take three arguments, so they are cast through `void (*)()` to
// PyCFunction; METH_KEYWORDS makes Python call them with the keyword dict.
PyMethodDef methods[] = {
    {"tree_boxes", tree_boxes, METH_VARARGS, nullptr},
    {"prepare_tile", prepare_tile, METH_VARARGS, nullptr},
    {"tile_artifact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tile_artifact)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"facade_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(facade_frame)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 declares no per-module state; the docstring is empty.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_ql_site_probe", "", -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Default visibility keeps the init symbol exported when the rest is hidden. The value 3 passed to
// PyModule_Create2 is the one used under the stable ABI.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ql_site_probe() { return PyModule_Create2(&def, 3); }
