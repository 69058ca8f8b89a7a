// Content identities for hosts: compositions, mesh and instances leaves, ground-layer leaves and
// the merged terrain. Every function here holds the interpreter lock for the whole call: the
// work is one pass over arguments the call has just converted.
#include "geo_hash.hpp"

#include <span>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/geometry_group_hash/geometry_group_hash.hpp"
#include "support/gil.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/registry.hpp"

namespace quenlor_core::geo_hash {

namespace json = ql_base::json;

// On a parse failure this sets ValueError prefixed with label and returns nullopt, so the caller
// only has to return nullptr.
std::optional<json::Value> parse_json(const char* label, std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    errors::value_error(std::string(label) + " is not valid JSON: " + value.error().message());
    return std::nullopt;
  }
  return std::move(*value);
}

// A new str copied from text; if creation fails, the result of errors::pending_or_system_error is
// returned.
PyObject* str_from(std::string_view text) {
  PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  return out ? out : errors::pending_or_system_error();
}

namespace {

// Visits the items of a list or tuple in order. A list is read by position up to its current
// length at each step, and each item is held while it is converted: a conversion that runs
// Python code cannot free the item or move the list's storage under us.
template <class Convert>
bool for_each_item(PyObject* o, const char* name, Convert convert) {
  // Only lists and tuples, subclasses included, are accepted; any other object, such as a
  // generator, fails with a conversion error naming the argument.
  const bool is_list = PyList_Check(o);
  if (!is_list && !PyTuple_Check(o)) {
    arg::set_conversion_error(o, name, "PySequence");
    return false;
  }
  for (Py_ssize_t i = 0;; ++i) {
    // The length is read again on every step, so a conversion that shrinks the list ends the loop
    // early: a list of three cut to one while item 0 converts stops at i = 1 without reading past
    // the end.
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    if (i >= n) return true;
    PyObject* item = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    // A null item ends the visit with the error GetItem set.
    if (!item) return false;
    // The borrowed item is held for the conversion and let go right after, whatever the result.
    Py_INCREF(item);
    const bool ok = convert(item);
    Py_DECREF(item);
    if (!ok) return false;
  }
}

// Only a size to reserve: a negative error size becomes 0, and a non-sequence also gives 0 before
// for_each_item rejects it.
Py_ssize_t length_hint(PyObject* o) {
  const Py_ssize_t n = PyList_Check(o) ? PyList_Size(o) : PyTuple_Check(o) ? PyTuple_Size(o) : 0;
  return n < 0 ? 0 : n;
}

}  // namespace

std::optional<std::vector<double>> f64_seq(PyObject* o, const char* name) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(length_hint(o)));
  const bool ok = for_each_item(o, name, [&](PyObject* item) {
    // PyFloat_AsDouble also takes ints and objects with __float__; since -1.0 is a real value,
    // only -1.0 with an error pending is a failure, and that error then gets the argument name
    // through arg::prefix_pending.
    const double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
      arg::prefix_pending(name);
      return false;
    }
    out.push_back(v);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint32_t>> u32_seq(PyObject* o, const char* name) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(length_hint(o)));
  const bool ok = for_each_item(o, name, [&](PyObject* item) {
    // Each item is checked by arg::u32 under the sequence's name; the first failure stops the
    // visit and discards the partial vector.
    auto v = arg::u32(item, name);
    if (!v) return false;
    out.push_back(*v);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint64_t>> u64_seq(PyObject* o, const char* name) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(length_hint(o)));
  const bool ok = for_each_item(o, name, [&](PyObject* item) {
    // As in u32_seq, with arg::u64 deciding each item's range.
    auto v = arg::u64(item, name);
    if (!v) return false;
    out.push_back(*v);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> str_seq(PyObject* o, const char* name) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(length_hint(o)));
  const bool ok = for_each_item(o, name, [&](PyObject* item) {
    // Each item must convert through arg::str; the strings are moved into the result in input
    // order.
    auto v = arg::str(item, name);
    if (!v) return false;
    out.push_back(std::move(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quenlor_core::geo_hash

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace gh = ql_geo::geo_hash;
namespace ground = ql_geo::geo_hash_ground;
namespace terrain = ql_geo::geo_hash_terrain;
using namespace quenlor_core::geo_hash;

// A str of the identity, or the GeoError raised through errors::raise.
PyObject* identity_or_raise(const std::expected<std::string, ql_geo::GeoError>& r) {
  return r ? str_from(*r) : errors::raise(r.error());
}

PyObject* py_compose_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"child_hashes", "level", nullptr};
  PyObject* children_obj = nullptr;
  PyObject* level_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:compose_hash", const_cast<char**>(kwlist), &children_obj,
                                   &level_obj))
    return nullptr;
  auto children = str_seq(children_obj, "child_hashes");
  if (!children) return nullptr;
  // Tile is the level when level is not passed; a given level is text parsed by compose_level, and
  // a failed parse raises its GeoError.
  auto level = gh::ComposeLevel::Tile;
  if (level_obj) {
    auto text = arg::str(level_obj, "level");
    if (!text) return nullptr;
    auto parsed = gh::compose_level(*text);
    if (!parsed) return errors::raise(parsed.error());
    level = *parsed;
  }
  // The children go in as a span over the converted strings, without another copy.
  return identity_or_raise(gh::compose_hash(std::span<const std::string>(*children), level));
}

PyObject* py_entity_hash_mesh(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "indices", nullptr};
  PyObject* coordinates_obj = nullptr;
  PyObject* indices_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:entity_hash_mesh", const_cast<char**>(kwlist), &coordinates_obj,
                                   &indices_obj))
    return nullptr;
  auto coordinates = f64_seq(coordinates_obj, "coordinates");
  if (!coordinates) return nullptr;
  auto indices = u32_seq(indices_obj, "indices");
  if (!indices) return nullptr;
  // hex_lower renders the digest as lowercase hex text.
  auto digest = gh::entity_hash_mesh_digest(*coordinates, *indices);
  if (!digest) return errors::raise(digest.error());
  return str_from(gh::hex_lower(*digest));
}

PyObject* py_entity_hash_instances(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"template", "tuples", "registry_version", nullptr};
  PyObject* template_obj = nullptr;
  PyObject* tuples_obj = nullptr;
  PyObject* version_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:entity_hash_instances", const_cast<char**>(kwlist), &template_obj,
                                   &tuples_obj, &version_obj))
    return nullptr;
  auto template_id = arg::str(template_obj, "template");
  if (!template_id) return nullptr;
  // All tuples arrive as one flat f64 sequence; grouping them is left to entity_hash_instances.
  auto values = f64_seq(tuples_obj, "tuples");
  if (!values) return nullptr;
  auto version = arg::str(version_obj, "registry_version");
  if (!version) return nullptr;
  return identity_or_raise(gh::entity_hash_instances(*template_id, *values, *version));
}

PyObject* py_entity_hash_ground_layer(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"material", "collection_json", nullptr};
  PyObject* material_obj = nullptr;
  PyObject* collection_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:entity_hash_ground_layer", const_cast<char**>(kwlist),
                                   &material_obj, &collection_obj))
    return nullptr;
  auto material = arg::str(material_obj, "material");
  if (!material) return nullptr;
  auto text = arg::str(collection_obj, "collection_json");
  if (!text) return nullptr;
  // The collection is parsed here, so bad JSON raises ValueError starting "collection_json is not
  // valid JSON" before any hashing.
  auto collection = parse_json("collection_json", *text);
  if (!collection) return nullptr;
  return identity_or_raise(ground::entity_hash_ground_layer(*material, *collection));
}

// The leaves of the layers_json argument, or nullopt with the exception set.
std::optional<std::vector<std::string>> layer_leaves(PyObject* args, PyObject* kw, const char* format) {
  // Shared by the two layer functions; format carries each one's name for argument errors.
  static const char* kwlist[] = {"layers_json", nullptr};
  PyObject* layers_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &layers_obj)) return std::nullopt;
  auto text = arg::text(layers_obj, "layers_json");
  if (!text) return std::nullopt;
  auto leaves = ground::ground_material_leaves_text(text->view());
  // The error is one of two kinds: a JSON parse error becomes ValueError with the prefix shown,
  // and a GeoError is raised as its own exception.
  if (!leaves) {
    if (const auto* e = std::get_if<json::Error>(&leaves.error()))
      errors::value_error("layers_json is not valid JSON: " + e->message());
    else
      errors::raise(std::get<ql_geo::GeoError>(leaves.error()));
    return std::nullopt;
  }
  return std::move(*leaves);
}

PyObject* py_ground_material_leaves(PyObject*, PyObject* args, PyObject* kw) {
  auto leaves = layer_leaves(args, kw, "O:ground_material_leaves");
  if (!leaves) return nullptr;
  // Built by position: each new str is stolen by its slot, and a failure drops the list along with
  // the items already set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(leaves->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < leaves->size(); ++i) {
    PyObject* item = str_from((*leaves)[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

PyObject* py_ground_materials_layer_hash(PyObject*, PyObject* args, PyObject* kw) {
  auto leaves = layer_leaves(args, kw, "O:ground_materials_layer_hash");
  if (!leaves) return nullptr;
  // The same leaves ground_material_leaves returns, composed by compose_hash called without a
  // level.
  return identity_or_raise(gh::compose_hash(std::span<const std::string>(*leaves)));
}

// The converted entries and the patch views over them.
struct Entries {
  // coordinates and indices own the converted data and patches views into them, so all three
  // travel together and the views stay valid while the Entries lives.
  std::vector<std::vector<double>> coordinates;
  std::vector<std::vector<std::uint32_t>> indices;
  std::vector<terrain::TerrainPatch> patches;
};

std::optional<Entries> entries_argument(PyObject* args, PyObject* kw, const char* format) {
  static const char* kwlist[] = {"entries", nullptr};
  PyObject* entries_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &entries_obj)) return std::nullopt;
  Entries out;
  const bool ok = for_each_item(entries_obj, "entries", [&](PyObject* entry) {
    // Each entry must be a tuple of length 2, coordinates then indices; a list entry fails the
    // tuple check and a tuple of three raises TypeError.
    if (!PyTuple_Check(entry)) {
      arg::set_conversion_error(entry, "entries", "PyTuple");
      return false;
    }
    const Py_ssize_t n = PyTuple_Size(entry);
    if (n != 2) {
      PyErr_Format(PyExc_TypeError, "argument 'entries': expected tuple of length 2, but got tuple of length %zd", n);
      return false;
    }
    // A tuple never changes, and `entry` is held by the visitor.
    auto coordinates = f64_seq(PyTuple_GetItem(entry, 0), "entries");
    if (!coordinates) return false;
    auto indices = u32_seq(PyTuple_GetItem(entry, 1), "entries");
    if (!indices) return false;
    out.coordinates.push_back(std::move(*coordinates));
    out.indices.push_back(std::move(*indices));
    return true;
  });
  if (!ok) return std::nullopt;
  // Patches are made only after every entry has been pushed, because growing coordinates or
  // indices earlier could move the storage the views point at.
  out.patches.reserve(out.coordinates.size());
  for (std::size_t i = 0; i < out.coordinates.size(); ++i) out.patches.push_back({out.coordinates[i], out.indices[i]});
  return out;
}

PyObject* py_merge_terrain_mesh(PyObject*, PyObject* args, PyObject* kw) {
  auto entries = entries_argument(args, kw, "O:merge_terrain_mesh");
  if (!entries) return nullptr;
  auto merged = terrain::merge_terrain_mesh(entries->patches);
  if (!merged) return errors::raise(merged.error());
  PyObject* coordinates = PyList_New(static_cast<Py_ssize_t>(merged->coordinates.size()));
  // indices is created only when coordinates was; if either fails, whichever exists is released.
  PyObject* indices = coordinates ? PyList_New(static_cast<Py_ssize_t>(merged->indices.size())) : nullptr;
  if (!indices) {
    Py_XDECREF(coordinates);
    return nullptr;
  }
  for (std::size_t i = 0; i < merged->coordinates.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(merged->coordinates[i]);
    // On a failed item both lists are released together with every item already placed in them.
    if (!item) goto fail;
    PyList_SetItem(coordinates, static_cast<Py_ssize_t>(i), item);
  }
  for (std::size_t i = 0; i < merged->indices.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(merged->indices[i]);
    if (!item) goto fail;
    PyList_SetItem(indices, static_cast<Py_ssize_t>(i), item);
  }
  {
    // PyTuple_Pack takes its own references, so the local ones are dropped; a failed pack still
    // returns null after releasing them.
    PyObject* pair = PyTuple_Pack(2, coordinates, indices);
    Py_DECREF(coordinates);
    Py_DECREF(indices);
    return pair;
  }
fail:
  Py_DECREF(coordinates);
  Py_DECREF(indices);
  return nullptr;
}

PyObject* py_merge_terrain_leaf(PyObject*, PyObject* args, PyObject* kw) {
  auto entries = entries_argument(args, kw, "O:merge_terrain_leaf");
  if (!entries) return nullptr;
  // The same entries as merge_terrain_mesh, but only the merged mesh's digest is returned, as
  // lowercase hex.
  auto digest = terrain::merge_terrain_leaf(entries->patches);
  if (!digest) return errors::raise(digest.error());
  return str_from(gh::hex_lower(*digest));
}

PyObject* py_geometry_group_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"group_name", "group_json", nullptr};
  PyObject* name_obj = nullptr;
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:geometry_group_hash", const_cast<char**>(kwlist), &name_obj, &text_obj))
    return nullptr;
  auto name = arg::text(name_obj, "group_name");
  if (!name) return nullptr;
  auto text = arg::text(text_obj, "group_json");
  if (!text) return nullptr;
  namespace ggh = ql_geo::geometry_group_hash;
  // Both inputs are converted with the lock held; only the hashing runs without it.
  auto hash = quenlor_core::without_gil([&] { return ggh::geometry_group_hash_text(name->view(), text->view()); });
  // A JSON error in group_json becomes ValueError with a prefix; a GeoError is raised as itself.
  if (!hash) {
    if (const auto* e = std::get_if<json::Error>(&hash.error()))
      return errors::value_error("group_json is not valid JSON: " + e->message());
    return errors::raise(std::get<ql_geo::GeoError>(hash.error()));
  }
  // An empty result means the group has no registry hash kind, and Python gets None.
  if (!*hash) Py_RETURN_NONE;
  return str_from(**hash);
}

}  // namespace

QL_PY_FUNCTION(geometry_group_hash, py_geometry_group_hash,
               "geometry_group_hash(group_name, group_json)\n--\n\n"
               "The identity of one geometry group of a request, by its registry hash kind; None for a group "
               "without one (\"vegetation\").");
QL_PY_FUNCTION(compose_hash, py_compose_hash,
               "compose_hash(child_hashes, level='tile')\n--\n\n"
               "The Merkle composition of child identities at the tile or layer level: a multiset digest, "
               "independent of the children's order.");
QL_PY_FUNCTION(entity_hash_mesh, py_entity_hash_mesh,
               "entity_hash_mesh(coordinates, indices)\n--\n\n"
               "The mesh leaf identity over the wire packing bytes of the coordinates (f32) and indices (i32).");
QL_PY_FUNCTION(entity_hash_instances, py_entity_hash_instances,
               "entity_hash_instances(template, tuples, registry_version)\n--\n\n"
               "The instances leaf identity: template, registry version and the raw f64 values, four per tree.");
QL_PY_FUNCTION(entity_hash_ground_layer, py_entity_hash_ground_layer,
               "entity_hash_ground_layer(material, collection_json)\n--\n\n"
               "The ground-layer leaf identity of one material's FeatureCollection (polygonal features, exact f64).");
QL_PY_FUNCTION(ground_material_leaves, py_ground_material_leaves,
               "ground_material_leaves(layers_json)\n--\n\n"
               "The ground-layer leaves of a materials object, in byte order of the material names.");
QL_PY_FUNCTION(ground_materials_layer_hash, py_ground_materials_layer_hash,
               "ground_materials_layer_hash(layers_json)\n--\n\n"
               "The tile-level composition of the ground-layer leaves of a materials object.");
QL_PY_FUNCTION(merge_terrain_mesh, py_merge_terrain_mesh,
               "merge_terrain_mesh(entries)\n--\n\n"
               "The canonical merge of terrain patches given as (coordinates, indices) tuples: "
               "(coordinates, indices) lists.");
QL_PY_FUNCTION(merge_terrain_leaf, py_merge_terrain_leaf,
               "merge_terrain_leaf(entries)\n--\n\n"
               "The mesh leaf identity of the canonical merged terrain.");
