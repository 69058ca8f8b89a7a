// Tree meshes from a client model registry: every tree's template scaled to its height and crown
// and placed in the local metre frame about a reference point. The float arguments are converted
// first, then the two documents; parsing, meshing and writing run without the lock.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ql_base/json/error.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/archetypes/archetypes.hpp"
#include "ql_simprep/instances/instances.hpp"
#include "ql_simprep/registry_baked/registry_baked.hpp"
#include "ql_simprep/vegetation/vegetation.hpp"
#include "ql_simprep/vegetation_convert/vegetation_convert.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace quenlor_core::vegetation {

// The mesh array text, or the message of the failure (raised as ValueError unchanged).
std::expected<std::string, std::string> points_to_meshes(std::string_view features, std::string_view registry,
                                                         double reference_lon, double reference_lat) {
  // Passes the four values straight through and returns the whole mesh array as one string,
  // whereas the Python bindings below call `points_to_mesh_pieces` and never hold the text as a
  // single string.
  return ql_simprep::vegetation_convert::points_to_meshes(features, registry, reference_lon, reference_lat);
}

// A vegetation error raised as ValueError with its display text.
PyObject* e(const ql_simprep::vegetation::VegetationError& error) { return errors::value_error(error.message()); }

}  // namespace quenlor_core::vegetation

namespace {

namespace arg = quenlor_core::arg;

// Selects the result type of `meshes`, so the str and bytes entry points share one path for
// reading arguments, converting and reporting errors, and differ only in the final object built.
enum class Result { Str, Bytes };

// `format` is the PyArg format whose text after the colon names the Python function in argument
// errors, so each wrapper passes its own name; `kind` picks the result object.
PyObject* meshes(PyObject* args, PyObject* kw, const char* format, Result kind) {
  // Keyword names in positional order: `features_json`, `reference_lon`, `reference_lat`,
  // `registry_json`, matching the four pointers passed below.
  static const char* kwlist[] = {"features_json", "reference_lon", "reference_lat", "registry_json", nullptr};
  PyObject *features_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *registry_obj = nullptr;
  // Four `O` with no `|`, so all four arguments are required; a missing or extra one fails here
  // before any conversion.
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &features_obj, &lon_obj, &lat_obj,
                                   &registry_obj))
    return nullptr;
  // The floats are converted before the documents, so when several arguments are bad the error
  // names the first failing one in this order, not in positional order.
  auto lon = arg::f64(lon_obj, "reference_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "reference_lat");
  if (!lat) return nullptr;
  // The holders returned by `json_arg` are locals of this function, so the views taken from them
  // inside the lambda stay valid until the lambda returns.
  auto features = quenlor_core::json_arg::json_arg(features_obj);
  if (!features) return nullptr;
  auto registry = quenlor_core::json_arg::json_arg(registry_obj);
  if (!registry) return nullptr;
  // The text comes in pieces that are written once into the result, never joined first.
  auto out = quenlor_core::without_gil([&] {
    // Captures only C++ values and views, never a Python object, since the interpreter lock is not
    // held while this runs.
    return ql_simprep::vegetation_convert::points_to_mesh_pieces(features->view(), registry->view(), *lon, *lat);
  });
  // The failure text is raised unchanged as ValueError once `without_gil` has returned.
  if (!out) return quenlor_core::errors::value_error(out.error());
  // Both branches pass the same pieces to an `owned_bytes` helper; only the kind of Python object
  // built from them differs.
  if (kind == Result::Bytes) return quenlor_core::owned_bytes::joined_releasing(*out);
  return quenlor_core::owned_bytes::joined_str_releasing(*out);
}

// Only the name after the colon differs from the bytes variant, so argument errors name the
// function that was called.
PyObject* py_points_to_meshes(PyObject*, PyObject* args, PyObject* kw) {
  return meshes(args, kw, "OOOO:vegetation_points_to_meshes", Result::Str);
}

PyObject* py_points_to_meshes_bytes(PyObject*, PyObject* args, PyObject* kw) {
  return meshes(args, kw, "OOOO:vegetation_points_to_meshes_bytes", Result::Bytes);
}

// Writes the keys between quotes without escaping, so the text is valid JSON only while no key
// contains a quote, backslash or control character; with keys a and b it yields ["a","b"].
PyObject* py_dimension_keys(PyObject*, PyObject*) {
  std::string text = "[";
  for (std::size_t i = 0; i < ql_simprep::vegetation::kDimensionKeys.size(); ++i) {
    // A comma goes before every key but the first, so an empty key list gives "[]".
    if (i) text += ',';
    text += '"';
    text += ql_simprep::vegetation::kDimensionKeys[i];
    text += '"';
  }
  text += ']';
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The compact instances document of tree points; the lock is held for the whole call.
PyObject* py_instances_from_points(PyObject*, PyObject* args, PyObject* kw) {
  // Five required arguments; unlike `meshes`, they are converted in positional order, so the first
  // bad one in that order is reported.
  static const char* kwlist[] = {"features_json", "reference_lon", "reference_lat", "registry_json",
                                 "registry_version", nullptr};
  PyObject *features_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *registry_obj = nullptr,
           *version_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:instances_from_points", const_cast<char**>(kwlist), &features_obj,
                                   &lon_obj, &lat_obj, &registry_obj, &version_obj))
    return nullptr;
  // Taken with `arg::str`, not `json_arg`, so the documents and the version are required to be
  // str.
  auto features = arg::str(features_obj, "features_json");
  if (!features) return nullptr;
  auto lon = arg::f64(lon_obj, "reference_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "reference_lat");
  if (!lat) return nullptr;
  auto registry = arg::str(registry_obj, "registry_json");
  if (!registry) return nullptr;
  auto version = arg::str(version_obj, "registry_version");
  if (!version) return nullptr;
  // The lock stays held, as the call is meant to; pages freed while the feature tree is built and
  // torn down are reused within the call and given back once the module is idle.
  std::expected<std::string, std::string> out;
  {
    // The braces end the hold before the error or str is created, so it covers only the kernel
    // call; `out` is declared outside the scope so that it survives the scope.
    const quenlor_core::release::HoldFreed hold(true);
    out = ql_simprep::instances::instances_from_points(*features, *lon, *lat, *registry, *version);
  }
  if (!out) return quenlor_core::errors::value_error(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

// Every tree of an instances document as its mesh, keyed by tree id; the lock is held.
PyObject* py_expand_instances(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"instances_json", "registry_json", "expected_registry_version", nullptr};
  PyObject *doc_obj = nullptr, *registry_obj = nullptr, *version_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:expand_instances", const_cast<char**>(kwlist), &doc_obj,
                                   &registry_obj, &version_obj))
    return nullptr;
  auto text = arg::str(doc_obj, "instances_json");
  if (!text) return nullptr;
  auto registry_text = arg::str(registry_obj, "registry_json");
  if (!registry_text) return nullptr;
  auto version = arg::str(version_obj, "expected_registry_version");
  if (!version) return nullptr;
  // The instances document is read first, so a malformed document is reported before the registry
  // is parsed.
  auto doc = ql_simprep::instances::read_document(*text);
  if (!doc) return quenlor_core::errors::value_error(doc.error().message());
  // A registry parse fault is raised as ValueError with the reader's message alone.
  auto registry = ql_base::json::parse(*registry_text);
  if (!registry) return quenlor_core::errors::value_error(registry.error().message());
  // Client models come from the parsed registry tree; their faults and those of
  // `expand_instances`, including a document stamped with another version, go through `e`.
  auto models = ql_simprep::vegetation::parse_client_models(*registry);
  if (!models) return quenlor_core::vegetation::e(models.error());
  auto out = ql_simprep::instances::expand_instances(*doc, *models, *version);
  if (!out) return quenlor_core::vegetation::e(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

// Builds a str from any view; used by the no-argument getters whose texts come from the libraries.
PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The four built-in templates and the baked registries: no arguments, the lock held (the work is
// tiny, and the composite document is built once per process).
PyObject* py_archetype_meshes(PyObject*, PyObject*) {
  return new_str(ql_simprep::archetypes::archetype_meshes_json());
}

PyObject* py_vegetation_registry(PyObject*, PyObject*) {
  return new_str(ql_simprep::registry_baked::LEGACY_REGISTRY_JSON);
}

PyObject* py_vegetation_registry_version(PyObject*, PyObject*) {
  return new_str(ql_simprep::registry_baked::LEGACY_REGISTRY_VERSION);
}

PyObject* py_vegetation_registry_document(PyObject*, PyObject*) {
  // Returned in the form the library produces; nothing is parsed or checked here.
  return new_str(ql_simprep::registry_baked::baked_registry_document_json());
}

}  // namespace

// No-argument registrations pair with two-parameter functions whose second argument is ignored;
// the text before "\n--\n\n" in each doc string is the signature that Python reports.
QL_PY_FUNCTION_NOARGS(archetype_meshes, py_archetype_meshes,
                      "archetype_meshes()\n--\n\n"
                      "The four built-in tree templates (broadleaf, conifer, columnar, palm) as compact JSON:\n"
                      "{id: {coordinates, indices, height, crown_diameter, crown_base_fraction}}.");
QL_PY_FUNCTION_NOARGS(vegetation_registry, py_vegetation_registry,
                      "vegetation_registry()\n--\n\n"
                      "The legacy client model registry of eight tree species, as stored (JSON text).");
QL_PY_FUNCTION_NOARGS(vegetation_registry_version, py_vegetation_registry_version,
                      "vegetation_registry_version()\n--\n\n"
                      "The version of the legacy registry, stamped on and checked in instance documents.");
QL_PY_FUNCTION_NOARGS(vegetation_registry_document, py_vegetation_registry_document,
                      "vegetation_registry_document()\n--\n\n"
                      "The composite registry document {\"version\": \"1.3.0\", \"clientModels\": ...}: the four\n"
                      "archetypes first, then the eight legacy species, as compact JSON.");

// The keyword registrations pair with three-parameter functions, and their documented argument
// names must match each `kwlist`.
QL_PY_FUNCTION(instances_from_points, py_instances_from_points,
               "instances_from_points(features_json, reference_lon, reference_lat, registry_json, registry_version)\n"
               "--\n\nThe compact vegetation instances document of tree points: trees grouped by template,\n"
               "each its id and four exact doubles (scale_xy, scale_z, tx, ty) in Base64, stamped with\n"
               "registry_version. All arguments but the two floats are str.");
QL_PY_FUNCTION(expand_instances, py_expand_instances,
               "expand_instances(instances_json, registry_json, expected_registry_version)\n--\n\n"
               "Every tree of an instances document as its mesh object, keyed by tree id, bit for bit the\n"
               "mesh vegetation_points_to_meshes builds for the same tree. Refuses a document stamped with\n"
               "another registry version.");
QL_PY_FUNCTION(vegetation_points_to_meshes, py_points_to_meshes,
               "vegetation_points_to_meshes(features_json, reference_lon, reference_lat, registry_json)\n--\n\n"
               "One tree mesh per feature of a JSON array of tree points: the feature's client model\n"
               "(properties.modelId, else the registry's first usable model) scaled to the tree's height\n"
               "and crown diameter and placed in the local metre frame about the reference point.\n"
               "Returns the JSON array of {mesh_id, coordinates, indices[, transmissivity]} as str.");
QL_PY_FUNCTION(vegetation_points_to_meshes_bytes, py_points_to_meshes_bytes,
               "vegetation_points_to_meshes_bytes(features_json, reference_lon, reference_lat, registry_json)\n"
               "--\n\nvegetation_points_to_meshes with the JSON text returned as bytes.");
QL_PY_FUNCTION_NOARGS(vegetation_dimension_keys, py_dimension_keys,
                      "vegetation_dimension_keys()\n--\n\n"
                      "The property keys read for a tree's height and crown diameter, as a JSON array text.");
