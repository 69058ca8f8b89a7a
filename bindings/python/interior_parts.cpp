// Interior daylight preparation: the exact per-floor sensor counts of a daylight request and the
// parts plan of its split. The request is read, counted, planned and written without the
// interpreter lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/interior_parts/body.hpp"
#include "ql_simprep/interior_parts/counts.hpp"
#include "ql_simprep/interior_parts/merge_binary.hpp"
#include "ql_simprep/interior_parts/plan.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;

PyObject* py_daylight_sensor_counts(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"request", nullptr};
  PyObject* request_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:daylight_sensor_counts", const_cast<char**>(kwlist), &request_obj))
    return nullptr;
  auto request = quenlor_core::json_arg::json_arg(request_obj);
  if (!request) return nullptr;
  auto text = quenlor_core::without_gil([&]() -> std::expected<std::string, ip::PartsError> {
    auto doc = ip::parse_request(request->view());
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto counts = ip::counts::sensor_counts(std::move(*doc), true);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return ip::counts::document(*counts);
  });
  if (!text) return quenlor_core::area_merge::error(text.error().message());
  return quenlor_core::owned_bytes::bytes(text->data(), text->size());
}

// None: the default target. Any integer index (bool included) from 0 to 2^64 - 1; a negative one or
// one of 2^64 or more is the interpreter's OverflowError.
std::optional<std::uint64_t> target_arg(PyObject* o) {
  if (o == nullptr || o == Py_None) return ip::PART_SENSOR_TARGET;
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) {
    quenlor_core::arg::prefix_pending("target");
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

PyObject* py_daylight_parts(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"request", "target", nullptr};
  PyObject* request_obj = nullptr;
  PyObject* target_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:daylight_parts", const_cast<char**>(kwlist), &request_obj,
                                   &target_obj))
    return nullptr;
  const auto target = target_arg(target_obj);
  if (!target) return nullptr;
  auto request = quenlor_core::json_arg::json_arg(request_obj);
  if (!request) return nullptr;
  auto text = quenlor_core::without_gil([&]() -> std::expected<std::string, ip::PartsError> {
    auto doc = ip::parse_request(request->view());
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto plan = ip::plan::parts_impl(std::move(*doc), *target);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return ip::plan::write(*plan);
  });
  if (!text) return quenlor_core::area_merge::error(text.error().message());
  return quenlor_core::owned_bytes::bytes(text->data(), text->size());
}

// The part is read first, with the lock held, so a part that is not one is reported before the
// request is looked at.
PyObject* py_daylight_part_body(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"request", "part", nullptr};
  PyObject* request_obj = nullptr;
  PyObject* part_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:daylight_part_body", const_cast<char**>(kwlist), &request_obj,
                                   &part_obj))
    return nullptr;
  std::optional<ip::Part> part;
  {
    auto part_text = quenlor_core::json_arg::json_arg(part_obj);
    if (!part_text) return nullptr;
    auto read = ip::plan::read_part(part_text->view());
    if (!read) return quenlor_core::errors::value_error(read.error().message());
    part = std::move(*read);
  }
  auto request = quenlor_core::json_arg::json_arg(request_obj);
  if (!request) return nullptr;
  auto body = quenlor_core::without_gil([&] { return ip::plan::part_body(request->view(), *part); });
  if (!body) return quenlor_core::area_merge::error(body.error().message());
  return quenlor_core::owned_bytes::bytes(body->data(), body->size());
}

// The `bytes` items of a sequence argument (a `str` refused), each held by a strong reference for
// the whole call: the buffers are read with the lock released, when another thread could change
// the sequence or a sequence could hand out fresh objects that nothing else keeps alive.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    for (PyObject* o : held_) Py_DECREF(o);
  }

  bool read(PyObject* seq, const char* name) {
    if (PyUnicode_Check(seq)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
      return false;
    }
    if (!PySequence_Check(seq)) {
      quenlor_core::arg::set_conversion_error(seq, name, "PySequence");
      return false;
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) {
      quenlor_core::arg::prefix_pending(name);
      return false;
    }
    held_.reserve(static_cast<std::size_t>(n));
    views_.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(seq, i);  // new reference, kept
      if (!item) {
        quenlor_core::arg::prefix_pending(name);
        return false;
      }
      held_.push_back(item);
      auto view = quenlor_core::arg::bytes(item, name);
      if (!view) return false;
      views_.push_back(*view);
    }
    return true;
  }

  const std::vector<std::string_view>& views() const noexcept { return views_; }

 private:
  std::vector<PyObject*> held_;
  std::vector<std::string_view> views_;
};

PyObject* py_daylight_merge_binary(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"plan", "parts", nullptr};
  PyObject* plan_obj = nullptr;
  PyObject* parts_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:daylight_merge_binary", const_cast<char**>(kwlist), &plan_obj,
                                   &parts_obj))
    return nullptr;
  HeldBytes parts;
  if (!parts.read(parts_obj, "parts")) return nullptr;
  std::optional<ip::PartsPlan> plan;
  {
    auto plan_text = quenlor_core::json_arg::json_arg(plan_obj);
    if (!plan_text) return nullptr;
    auto read = ip::plan::read_plan(plan_text->view());
    if (!read) return quenlor_core::errors::value_error(read.error().message());
    plan = std::move(*read);
  }
  auto joined = quenlor_core::without_gil([&] { return ip::merge_binary::join(*plan, parts.views()); });
  if (!joined) return quenlor_core::area_merge::error(joined.error().message());
  const std::string_view out = joined->bytes();
  return quenlor_core::owned_bytes::bytes(out.data(), out.size());
}

}  // namespace

QL_PY_FUNCTION(daylight_sensor_counts, py_daylight_sensor_counts,
               "daylight_sensor_counts(request)\n--\n\n"
               "Count, per floor, exactly the sensors the daylight worker places for an interior\n"
               "daylight request (str or bytes), each with the SHA-256 of its sensors; returns the\n"
               "count document as compact JSON bytes.");
QL_PY_FUNCTION(daylight_parts, py_daylight_parts,
               "daylight_parts(request, target=None)\n--\n\n"
               "Split an interior daylight request (str or bytes) into parts of at most `target` sensors\n"
               "(default 300000): whole floors grouped, larger floors cut into sensor ranges, or the\n"
               "floors of buildings packed whole; returns the parts plan as compact JSON bytes.");
QL_PY_FUNCTION(daylight_part_body, py_daylight_part_body,
               "daylight_part_body(request, part)\n--\n\n"
               "The request body of one part of a split interior daylight request: the request (str or\n"
               "bytes) with only the part's floors, sensor range or building floors changed, every other\n"
               "member copied byte for byte; `part` is one entry of the plan's parts. Returns bytes.");
QL_PY_FUNCTION(daylight_merge_binary, py_daylight_merge_binary,
               "daylight_merge_binary(plan, parts)\n--\n\n"
               "Join the results of a split interior daylight request into the daylight-points frame of the\n"
               "single request: `plan` as returned by daylight_parts (str or bytes), `parts` a sequence of\n"
               "bytes in plan order, each a daylight-points frame or the worker's JSON result. Returns bytes.");
