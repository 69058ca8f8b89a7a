// The first-generation configuration identity for hosts. The text is copied with the lock held;
// reading, canonicalising and hashing run without it, so several host threads hash at once.
#include <string>
#include <variant>

#include "geo_hash.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace json = ql_base::json;

const char* kind_text(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: return "a number";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
  }
  return "a value";
}

PyObject* py_config_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"config_json", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:config_hash", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto text = arg::str(obj, "config_json");
  if (!text) return nullptr;
  // The identity, or the message of the ValueError to raise.
  struct Outcome {
    bool ok;
    std::string text;
  };
  Outcome outcome = quenlor_core::without_gil([&]() -> Outcome {
    auto value = json::parse(*text);
    if (!value) return {false, "config is not valid JSON: " + value.error().message()};
    if (!value->is_object()) return {false, std::string("config_hash requires a JSON object, got ") + kind_text(value->kind())};
    return {true, ql_geo::geo_hash_config::config_hash_value(*value, text->size())};
  });
  if (!outcome.ok) return errors::value_error(outcome.text);
  return quenlor_core::geo_hash::str_from(outcome.text);
}

}  // namespace

QL_PY_FUNCTION(config_hash, py_config_hash,
               "config_hash(config_json)\n--\n\n"
               "The configuration identity of a JSON object: SHA-256 over its canonical text (keys by UTF-8 "
               "bytes, numbers rounded to six decimals).");
