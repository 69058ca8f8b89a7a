// The first-generation configuration identity for hosts. The text is copied with the lock held;
// reading, canonicalising and hashing run without it, so several host threads hash at once.
#include <string>
#include <variant>

#include "geo_hash.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace json = ql_base::json;

// Gives the phrase used after "got" in the non-object error, so an array at the top level reads
// "config_hash requires a JSON object, got an array".
const char* kind_text(json::Next kind) {
  switch (kind) {
    case json::Next::Null: return "null";
    case json::Next::Bool: return "a boolean";
    case json::Next::Number: return "a number";
    case json::Next::String: return "a string";
    case json::Next::Array: return "an array";
    case json::Next::Object: return "an object";
  }
  // Reached only when kind holds a value outside the six listed enumerators, so the message still
  // ends with a phrase.
  return "a value";
}

PyObject* py_config_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"config_json", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:config_hash", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto text = quenlor_core::arg::text(obj, "config_json");
  if (!text) return nullptr;
  namespace gc = ql_geo::geo_hash_config;
  // The lambda reads text by reference; text is a local that lives until this function returns, so
  // the view stays valid while canonicalising and hashing run.
  auto identity = quenlor_core::without_gil([&] { return gc::config_hash_text(text->view()); });
  if (!identity) {
    // The error is a variant: text that does not parse gives json::Error; any other error is read
    // as NotAnObject, whose kind names the top-level value found.
    if (const auto* e = std::get_if<json::Error>(&identity.error()))
      return errors::value_error("config is not valid JSON: " + e->message());
    return errors::value_error(std::string("config_hash requires a JSON object, got ") +
                               kind_text(std::get<gc::NotAnObject>(identity.error()).kind));
  }
  // The identity string becomes a Python str through the shared geo_hash helper.
  return quenlor_core::geo_hash::str_from(*identity);
}

}  // namespace

QL_PY_FUNCTION(config_hash, py_config_hash,
               "config_hash(config_json)\n--\n\n"
               "The configuration identity of a JSON object: SHA-256 over its canonical text (keys by UTF-8 "
               "bytes, numbers rounded to six decimals).");
