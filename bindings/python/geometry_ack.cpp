// The verdict on a service's geometry-reference acknowledgement. The body is read with the lock
// held (only a text that is not JSON raises); the verdict is formed without it.
#include <string>

#include "geo_hash.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_ack/geometry_ack.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;

// Both arguments are converted with the lock held, the body text first and then the expected
// groups. If either conversion fails, the function returns null with that converter's exception
// already set, so a bad body is reported before the group list is examined.
PyObject* py_verify_geometry_ack(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"accept_body_json", "expected_groups", nullptr};
  PyObject* body_obj = nullptr;
  PyObject* expected_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:verify_geometry_ack", const_cast<char**>(kwlist), &body_obj,
                                   &expected_obj))
    return nullptr;
  auto text = arg::str(body_obj, "accept_body_json");
  if (!text) return nullptr;
  // The expected group names must form a sequence of strings. The lambda below captures this
  // result by reference, and it stays alive in this frame throughout the unlocked call.
  auto expected = quenlor_core::geo_hash::str_seq(expected_obj, "expected_groups");
  if (!expected) return nullptr;
  // Parsing runs while the lock is still held. Text that is not JSON raises ValueError with the
  // parser's message. Any other problem with the acknowledgement is carried inside the verdict
  // rather than raised.
  auto body = ql_base::json::parse(*text);
  if (!body) return errors::value_error(body.error().message());
  // The lambda judges the body against the expected groups and serializes the verdict to text.
  // Only plain C++ values cross back to the locked side.
  const std::string verdict = quenlor_core::without_gil(
      [&] { return ql_geo::geometry_ack::verify_geometry_ack(*body, *expected).to_json(); });
  return quenlor_core::geo_hash::str_from(verdict);
}

}  // namespace

// Registers the wrapper under the Python name verify_geometry_ack, with the signature line ahead
// of the docstring body.
QL_PY_FUNCTION(verify_geometry_ack, py_verify_geometry_ack,
               "verify_geometry_ack(accept_body_json, expected_groups)\n--\n\n"
               "Judges an accept response's geometry-ref acknowledgement against the expected groups: "
               "the verdict as JSON (acknowledged, not-acknowledged or malformed, with a reason).");
