// The geometry reuse plan for hosts. The three texts are copied with the lock held; reading,
// planning and writing the plan run without it.
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "geo_hash.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_geo/geometry_reuse/geometry_reuse.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace json = ql_base::json;
namespace gr = ql_geo::geometry_reuse;

// One JSON object read from text, each value by `read_value`; the reader's texts with positions.
template <class Map, class ReadValue>
std::expected<Map, json::Error> read_map(std::string_view text, ReadValue read_value) {
  // The text must be exactly one JSON object. If it starts with anything else, begin_object fails,
  // and its error names "a map" as what was expected.
  json::PullReader r(text);
  if (auto ok = r.begin_object("a map"); !ok) return std::unexpected(std::move(ok.error()));
  Map out;
  for (;;) {
    // next_key has three outcomes: an error, an empty optional at the closing brace (which ends
    // the loop), or a view of the next key.
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The key is copied into an owned string before read_value advances the reader, so the map
    // holds its own names.
    std::string name(**key);
    auto value = read_value(r);
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(name), std::move(*value));  // a repeated key keeps its last value
  }
  // finish runs only after the closing brace; if it fails, the whole map is rejected.
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Every failure leaves as a json::Error, so the caller has one error type to turn into ValueError.
// On success, the plan comes back already written as JSON text.
std::expected<std::string, json::Error> plan(std::string_view current_text, std::string_view state_text, double now,
                                             std::optional<std::string_view> sizes_text) {
  // Every value in the current map must be a JSON string. For example, {"roof":"h1"} is read,
  // while {"roof":1} fails with "a string" as the expectation.
  auto current = read_map<gr::GroupHashes>(current_text, [](json::PullReader& r) -> std::expected<std::string, json::Error> {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
  });
  if (!current) return std::unexpected(std::move(current.error()));
  // A well-formed version-1 state is read without a tree; every other text takes the exact
  // route, which orders its faults: the state's syntax, then the sizes, then its structure.
  std::optional<gr::ReuseState> state = gr::read_reuse_state_fast(state_text);
  // This holds the parsed state tree only when the fast reader declined the text. A fast read
  // leaves it empty.
  std::optional<json::Value> state_value;
  if (!state) {
    auto value = json::parse(state_text);
    if (!value) return std::unexpected(std::move(value.error()));
    state_value = std::move(*value);
  }
  std::optional<gr::GroupSizes> sizes;
  if (sizes_text) {
    // Each size is read as an unsigned 64-bit integer under the label "usize".
    auto read = read_map<gr::GroupSizes>(*sizes_text, [](json::PullReader& r) { return json::read_u64(r, "usize"); });
    if (!read) return std::unexpected(std::move(read.error()));
    sizes = std::move(*read);
  }
  if (!state) {
    auto read = gr::parse_reuse_state(*state_value);
    // Structural faults in the state come back as a different error type, so only their message is
    // carried over into json::Error.
    if (!read) return std::unexpected(json::Error{read.error().message()});
    state = std::move(*read);
    // The tree is released as soon as the typed state exists, before planning begins.
    state_value.reset();
  }
  // The sized planner runs only when sizes_json was given. Otherwise the plan is made from the
  // hashes and the state alone.
  auto result = sizes ? gr::plan_geometry_reuse_sized(*current, *sizes, *state, now)
                      : gr::plan_geometry_reuse(*current, *state, now);
  if (!result) return std::unexpected(json::Error{result.error().message()});
  return gr::plan_json(*result);
}

// Arguments are converted with the lock held, in signature order. sizes_json starts as Py_None, so
// omitting it and passing None behave the same.
PyObject* py_plan_geometry_reuse(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"current_json", "state_json", "now", "sizes_json", nullptr};
  PyObject* current_obj = nullptr;
  PyObject* state_obj = nullptr;
  PyObject* now_obj = nullptr;
  PyObject* sizes_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|O:plan_geometry_reuse", const_cast<char**>(kwlist), &current_obj,
                                   &state_obj, &now_obj, &sizes_obj))
    return nullptr;
  auto current = arg::text(current_obj, "current_json");
  if (!current) return nullptr;
  auto state = arg::text(state_obj, "state_json");
  if (!state) return nullptr;
  auto now = arg::f64(now_obj, "now");
  if (!now) return nullptr;
  // The size text lives in this frame, like the other two, so the views handed to plan stay valid
  // while the lock is released.
  std::optional<quenlor_core::json_arg::JsonArg> sizes;
  if (sizes_obj != Py_None) {
    sizes = arg::text(sizes_obj, "sizes_json");
    if (!sizes) return nullptr;
  }
  // Only views are built here; the lambda reads these views and never the Python objects.
  std::optional<std::string_view> sizes_view;
  if (sizes) sizes_view = sizes->view();
  auto out = quenlor_core::without_gil([&] { return plan(current->view(), state->view(), *now, sizes_view); });
  // Every failure from plan becomes ValueError, whether it is a syntax fault, a structural fault
  // or a planner fault.
  if (!out) return errors::value_error(out.error().message());
  return quenlor_core::geo_hash::str_from(*out);
}

}  // namespace

QL_PY_FUNCTION(plan_geometry_reuse, py_plan_geometry_reuse,
               "plan_geometry_reuse(current_json, state_json, now, sizes_json=None)\n--\n\n"
               "Plans how a request's geometry groups travel: inline, by reference to a live known document, "
               "or in a new document to upload. Returns the plan as compact JSON.");
