// Interior daylight preparation: the exact per-floor sensor counts of a daylight request and the
// parts plan of its split. The request is read, counted, planned and written without the
// interpreter lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ql_simprep/interior_parts/artifact.hpp"
#include "ql_simprep/interior_parts/body.hpp"
#include "ql_simprep/interior_parts/counts.hpp"
#include "ql_simprep/interior_parts/merge.hpp"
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
  // The body's pieces are made ready without the lock, the result is sized once with it, and the
  // body is written straight into the result without it again: never a second copy.
  auto body = quenlor_core::without_gil([&] { return ip::plan::part_body_pieces(request->view(), *part); });
  if (!body) return quenlor_core::area_merge::error(body.error().message());
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body->size()));
  if (!out) return quenlor_core::errors::pending_or_system_error();
  char* room = PyBytes_AsString(out);
  quenlor_core::without_gil([&] { body->place(room); });
  return out;
}

PyObject* text_object(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* py_interior_artifact(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"request",    "model",         "max_total_bytes", "max_metadata_bytes",
                                 "max_meshes", "max_instances", nullptr};
  PyObject* objs[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|$OOOO:interior_artifact", const_cast<char**>(kwlist), &objs[0],
                                   &objs[1], &objs[2], &objs[3], &objs[4], &objs[5]))
    return nullptr;
  for (int k = 2; k < 6; ++k)
    if (!objs[k]) {
      PyErr_Format(PyExc_TypeError, "interior_artifact() missing required keyword-only argument: '%s'", kwlist[k]);
      return nullptr;
    }
  auto model = quenlor_core::arg::str(objs[1], "model");
  if (!model) return nullptr;
  auto total = quenlor_core::arg::u64(objs[2], "max_total_bytes");
  if (!total) return nullptr;
  auto metadata = quenlor_core::arg::u32(objs[3], "max_metadata_bytes");
  if (!metadata) return nullptr;
  auto meshes = quenlor_core::arg::u64(objs[4], "max_meshes");
  if (!meshes) return nullptr;
  auto instances = quenlor_core::arg::u64(objs[5], "max_instances");
  if (!instances) return nullptr;
  const ql_simprep::site_artifacts::encode::ArtifactLimits limits{*total, *meshes, *instances, *metadata};
  auto request = quenlor_core::json_arg::json_arg(objs[0]);
  if (!request) return nullptr;
  auto made = quenlor_core::without_gil(
      [&] { return ip::artifact::interior_artifact(request->view(), *model, limits); });
  if (!made) return quenlor_core::area_merge::error(made.error().message());
  const auto& a = made->archive;
  quenlor_core::Ref out(PyDict_New());
  if (!out) return nullptr;
  if (!quenlor_core::set_item(out.get(), "archive", quenlor_core::owned_bytes::bytes(a.archive.data(), a.archive.size())) ||
      !quenlor_core::set_item(out.get(), "artifact_digest", text_object(a.artifact_digest)) ||
      !quenlor_core::set_item(out.get(), "content_digest", text_object(a.content_digest)) ||
      !quenlor_core::set_item(out.get(), "encoding", text_object(a.encoding)) ||
      !quenlor_core::set_item(out.get(), "frame_byte_length", PyLong_FromUnsignedLongLong(a.frame_byte_length)) ||
      !quenlor_core::set_item(out.get(), "control",
                              quenlor_core::owned_bytes::bytes(made->control.data(), made->control.size())))
    return nullptr;
  return out.release();
}

// The part results: a sequence (not a str) of `bytes`. Every element is held by a strong reference
// for the whole call, so the buffers read without the lock stay alive even when the caller's
// list changes meanwhile or the sequence hands out fresh objects.
bool result_buffers(PyObject* o, const char* name, std::vector<quenlor_core::Ref>& held,
                    std::vector<std::string_view>& out) {
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
    return false;
  }
  if (!PySequence_Check(o)) {
    quenlor_core::arg::set_conversion_error(o, name, "PySequence");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    quenlor_core::arg::prefix_pending(name);
    return false;
  }
  held.reserve(quenlor_core::arg::reserve_hint(n));
  out.reserve(quenlor_core::arg::reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    quenlor_core::Ref item(PySequence_GetItem(o, i));
    if (!item) {
      quenlor_core::arg::prefix_pending(name);
      return false;
    }
    auto view = quenlor_core::arg::bytes(item.get(), name);
    if (!view) return false;
    out.push_back(*view);
    held.push_back(std::move(item));
  }
  return true;
}

// The parts plan argument, read; nullopt with the exception set when it is not one. Its text is
// let go once read.
std::optional<ip::PartsPlan> plan_arg(PyObject* plan_obj) {
  auto plan_text = quenlor_core::json_arg::json_arg(plan_obj);
  if (!plan_text) return std::nullopt;
  auto read = ip::plan::read_plan(plan_text->view());
  if (!read) {
    quenlor_core::errors::value_error(read.error().message());
    return std::nullopt;
  }
  return std::move(*read);
}

PyObject* py_daylight_merge(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"plan", "results", nullptr};
  PyObject* plan_obj = nullptr;
  PyObject* results_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:daylight_merge", const_cast<char**>(kwlist), &plan_obj,
                                   &results_obj))
    return nullptr;
  std::vector<quenlor_core::Ref> held;
  std::vector<std::string_view> results;
  if (!result_buffers(results_obj, "results", held, results)) return nullptr;
  std::optional<ip::PartsPlan> plan = plan_arg(plan_obj);
  if (!plan) return nullptr;
  auto merged = quenlor_core::without_gil([&] { return ip::merge::daylight_merge::join_pieces(*plan, results); });
  if (!merged) return quenlor_core::area_merge::error(merged.error().message());
  return quenlor_core::owned_bytes::joined(std::span<const std::string_view>(merged->order()));
}

// The merged frame written straight into a new `bytes` object: the writer asks for it once it
// knows the frame's length, on the calling thread, which takes the lock back (with its own thread
// state) for the moment of the allocation. No allocation (or a request from another thread)
// leaves the frame in the writer's own buffer, copied afterwards as before. Releases the lock for
// its lifetime; destroy it with the lock held (it drops a frame that was not taken).
class BytesFrame final : public ql_geo::binary_result::daylight::encode::FrameMemory {
 public:
  BytesFrame() noexcept : owner_(std::this_thread::get_id()) {}
  BytesFrame(const BytesFrame&) = delete;
  BytesFrame& operator=(const BytesFrame&) = delete;
  ~BytesFrame() { Py_XDECREF(object_); }

  // Runs f() with the lock released, lending it to `place`. Marks the call as one that let go of
  // the lock, as GilReleased does, so the call's end runs its release round.
  template <class F>
  decltype(auto) run(F&& f) {
    struct Released {
      BytesFrame& self;
      explicit Released(BytesFrame& s) : self(s) {
        self.released_ = PyEval_SaveThread();
        auto& call = quenlor_core::detail::call_state();
        if (call.depth > 0 && !call.worked) {
          call.worked = true;
          call.resident_at = quenlor_core::detail::resident_bytes();
        }
      }
      ~Released() {
        quenlor_core::restore_thread(self.released_);
        self.released_ = nullptr;
      }
      Released(const Released&) = delete;
      Released& operator=(const Released&) = delete;
    } released(*this);
    return std::forward<F>(f)();
  }

  std::uint8_t* place(std::uint64_t size) override {
    if (!released_ || object_ || std::this_thread::get_id() != owner_ ||
        size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
      return nullptr;
    quenlor_core::restore_thread(released_);
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!o) PyErr_Clear();  // no room here: the writer keeps the frame itself
    released_ = PyEval_SaveThread();
    if (!o) return nullptr;
    object_ = o;
    return reinterpret_cast<std::uint8_t*>(PyBytes_AsString(o));
  }

  // The frame's `bytes` object (a new reference), or null when none was placed.
  PyObject* take() noexcept { return std::exchange(object_, nullptr); }

 private:
  std::thread::id owner_;
  PyObject* object_ = nullptr;
  PyThreadState* released_ = nullptr;
};

PyObject* py_daylight_merge_binary(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"plan", "parts", nullptr};
  PyObject* plan_obj = nullptr;
  PyObject* parts_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:daylight_merge_binary", const_cast<char**>(kwlist), &plan_obj,
                                   &parts_obj))
    return nullptr;
  std::vector<quenlor_core::Ref> held;
  std::vector<std::string_view> parts;
  if (!result_buffers(parts_obj, "parts", held, parts)) return nullptr;
  std::optional<ip::PartsPlan> plan = plan_arg(plan_obj);
  if (!plan) return nullptr;
  // The lock is released for loading, decoding, joining and writing; the part buffers are read
  // in place. A new frame is written into the result `bytes` itself; a one-part result that
  // needs no change is the part's own bytes, copied once here.
  BytesFrame memory;
  auto joined = memory.run([&] { return ip::merge_binary::join(*plan, parts, &memory); });
  if (!joined) return quenlor_core::area_merge::error(joined.error().message());
  if (joined->placed) {
    if (PyObject* placed = memory.take()) return placed;
  }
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
QL_PY_FUNCTION(interior_artifact, py_interior_artifact,
               "interior_artifact(request, model, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances)\n--\n\n"
               "The binary route of an interior daylight request: its six geometry groups as one archived\n"
               "geometry frame, every other member as raw control bytes. Returns a dict with archive,\n"
               "artifact_digest, content_digest, encoding, frame_byte_length and control.");
QL_PY_FUNCTION(daylight_merge, py_daylight_merge,
               "daylight_merge(plan, results)\n--\n\n"
               "Join the results of a split interior daylight request's parts (a sequence of bytes, one per\n"
               "part of `plan`, in plan order) into the worker's JSON result of the single request: whole\n"
               "floors copied byte for byte, divided floors rejoined, warnings merged. Returns bytes.");
QL_PY_FUNCTION(daylight_merge_binary, py_daylight_merge_binary,
               "daylight_merge_binary(plan, parts)\n--\n\n"
               "Join the results of a split interior daylight request into the daylight-points frame of the\n"
               "single request: `plan` as returned by daylight_parts (str or bytes), `parts` a sequence of\n"
               "bytes in plan order, each a daylight-points frame or the worker's JSON result. Returns bytes.");
