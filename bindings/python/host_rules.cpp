// The host rules: the numbers and decisions every host of the SDK takes from the module instead
// of keeping its own. All are pure and quick, so they run with the interpreter lock held.
// Arguments convert in signature order before any rule runs, so the first bad one is reported
// (an optional `status` converts even when the answer does not use it).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ql_geo/area_retry/area_retry.hpp"
#include "ql_geo/bbox_rows/bbox_rows.hpp"
#include "ql_geo/poll_schedule/poll_schedule.hpp"
#include "ql_geo/send_budget/send_budget.hpp"
#include "ql_geo/transport_choice/transport_choice.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace retry = ql_geo::area_retry;

// Builds a Python str by decoding the view as UTF-8. It returns null with the interpreter's error
// set when decoding fails.
PyObject* str_from(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// `None` (or omitted) is absent; anything else converts as a real number.
bool opt_f64(PyObject* o, const char* name, std::optional<double>& out) {
  // A null pointer is what PyArg_ParseTupleAndKeywords leaves for an omitted optional argument.
  // Both null and None return true with `out` untouched, so only a failed conversion returns
  // false.
  if (!o || o == Py_None) return true;
  auto v = arg::f64(o, name);
  if (!v) return false;
  out = *v;
  return true;
}

// Registered without arguments, so the second parameter is never read.
PyObject* py_send_stall_seconds(PyObject*, PyObject*) { return PyFloat_FromDouble(ql_geo::send_budget::stall_seconds()); }

PyObject* py_send_budget_seconds(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"byte_length", nullptr};
  // Left uninitialised: the single required "O" sets it whenever parsing succeeds, and the
  // function returns before reading it otherwise.
  PyObject* length_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:send_budget_seconds", const_cast<char**>(kwlist), &length_obj))
    return nullptr;
  // The length converts as an unsigned 64-bit integer before the budget is taken. By the docstring
  // the rate is 65536 bytes per second, clamped to [60, 1800]; for example, 6553600 bytes gives
  // 100 seconds.
  auto length = arg::u64(length_obj, "byte_length");
  if (!length) return nullptr;
  return PyFloat_FromDouble(ql_geo::send_budget::budget_seconds(*length));
}

PyObject* py_poll_first_delay_seconds(PyObject*, PyObject*) {
  return PyFloat_FromDouble(ql_geo::poll_schedule::first_delay_seconds());
}

PyObject* py_poll_default_timeout_seconds(PyObject*, PyObject*) {
  return PyFloat_FromDouble(ql_geo::poll_schedule::default_timeout_seconds());
}

PyObject* py_poll_interval_seconds(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"elapsed_s", "sweep_requests", nullptr};
  PyObject *elapsed_obj, *requests_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:poll_interval_seconds", const_cast<char**>(kwlist), &elapsed_obj,
                                   &requests_obj))
    return nullptr;
  // Converts elapsed_s, then sweep_requests, in signature order. By the docstring, 3 requests at
  // 12 s elapsed give max(1.5, 2.0) = 2.0 seconds.
  auto elapsed = arg::f64(elapsed_obj, "elapsed_s");
  if (!elapsed) return nullptr;
  auto requests = arg::u32(requests_obj, "sweep_requests");
  // sweep_requests must fit an unsigned 32-bit integer.
  if (!requests) return nullptr;
  return PyFloat_FromDouble(ql_geo::poll_schedule::interval_seconds(*elapsed, *requests));
}

PyObject* py_poll_error_delay_seconds(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"consecutive_errors", "jitter_unit", "retry_after_s", nullptr};
  // retry_obj starts null, so an omitted retry_after_s reaches opt_f64 as absent.
  PyObject *errors_obj, *jitter_obj, *retry_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:poll_error_delay_seconds", const_cast<char**>(kwlist),
                                   &errors_obj, &jitter_obj, &retry_obj))
    return nullptr;
  // Conversion follows signature order. With jitter_unit 0 the docstring's scale is 0.5, so a
  // third consecutive error waits 8 * 0.5 = 4 seconds unless a larger positive finite Retry-After
  // is given.
  auto count = arg::u32(errors_obj, "consecutive_errors");
  if (!count) return nullptr;
  auto jitter = arg::f64(jitter_obj, "jitter_unit");
  if (!jitter) return nullptr;
  std::optional<double> retry_after;
  if (!opt_f64(retry_obj, "retry_after_s", retry_after)) return nullptr;
  return PyFloat_FromDouble(ql_geo::poll_schedule::error_delay_seconds(*count, *jitter, retry_after));
}

PyObject* py_default_transport(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"analysis_type", nullptr};
  PyObject* type_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:default_transport", const_cast<char**>(kwlist), &type_obj))
    return nullptr;
  // analysis_type converts as text, and the chosen transport name comes back as a Python str.
  auto type = arg::text(type_obj, "analysis_type");
  if (!type) return nullptr;
  return str_from(ql_geo::transport_choice::default_transport(type->view()));
}

PyObject* py_tile_location_applies(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"analysis_type", nullptr};
  PyObject* type_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:tile_location_applies", const_cast<char**>(kwlist), &type_obj))
    return nullptr;
  auto type = arg::text(type_obj, "analysis_type");
  if (!type) return nullptr;
  // The C++ bool becomes Python True or False; by the docstring, an unknown type yields False.
  return PyBool_FromLong(ql_geo::transport_choice::tile_location_applies(type->view()) ? 1 : 0);
}

// One byte per packed [west, south, east, north] f64 row: 1 when the row meets the query
// (closed intervals) or has an unknown (NaN) member. The `bytes` are read in place without the
// lock (they cannot change and the caller's reference keeps them alive); each double is loaded
// unaligned, so no aligned copy is needed.
PyObject* py_bbox_meets_rows(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"rows", "query", nullptr};
  PyObject *rows_obj, *query_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:bbox_meets_rows", const_cast<char**>(kwlist), &rows_obj, &query_obj))
    return nullptr;
  auto rows = arg::bytes(rows_obj, "rows");
  if (!rows) return nullptr;
  // The query must convert as exactly four doubles: west, south, east, north.
  auto query = arg::f64_fixed(query_obj, "query", 4);
  if (!query) return nullptr;
  // There are two size checks, in order. A length that is not a multiple of 8 fails here at once.
  // One that is a multiple of 8 but not of 32, such as 40 bytes, passes this check and fails after
  // the lock round instead. For 64 bytes, count is 2 and the result holds two bytes.
  if (rows->size() % 8 != 0) return errors::value_error("bbox rows must be little-endian f64 values");
  const bool whole_rows = rows->size() % 32 == 0;
  // count comes from integer division, so it is used only when whole_rows holds.
  const std::size_t count = rows->size() / 32;
  // When the rows are not whole, a zero-length object is made and nothing is written into it; it
  // is discarded below before the error is raised.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, whole_rows ? static_cast<Py_ssize_t>(count) : 0);
  if (!out) return nullptr;
  // dst points into the new object's own buffer, and meets_rows writes one byte per row straight
  // into it, so no copy follows.
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out));
  // The query is copied into a plain array while the lock is held, so the lock-free loop reads no
  // value from the converted argument.
  const std::array<double, 4> q{(*query)[0], (*query)[1], (*query)[2], (*query)[3]};
  quenlor_core::without_gil([&] {
    if (whole_rows) ql_geo::bbox_rows::meets_rows(reinterpret_cast<const std::uint8_t*>(rows->data()), count, q, dst);
  });
  if (!whole_rows) {
    // The unfilled result is released before the error is raised, so a failed call keeps no
    // reference to it.
    Py_DECREF(out);
    return errors::value_error("bbox rows must hold four values (west, south, east, north) per row");
  }
  return out;
}

PyObject* py_area_idempotency_key(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"run_id", "job_key", "attempt", nullptr};
  PyObject *run_obj, *key_obj, *attempt_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:area_idempotency_key", const_cast<char**>(kwlist), &run_obj,
                                   &key_obj, &attempt_obj))
    return nullptr;
  // The three arguments convert in signature order before any hashing, and attempt must fit an
  // unsigned 32-bit integer.
  auto run_id = arg::text(run_obj, "run_id");
  if (!run_id) return nullptr;
  auto job_key = arg::text(key_obj, "job_key");
  if (!job_key) return nullptr;
  auto attempt = arg::u32(attempt_obj, "attempt");
  if (!attempt) return nullptr;
  return str_from(retry::idempotency_key(run_id->view(), job_key->view(), *attempt));
}

PyObject* py_classify_submit_send(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"answer", "sends_done", "status", nullptr};
  PyObject *answer_obj, *sends_obj, *status_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:classify_submit_send", const_cast<char**>(kwlist), &answer_obj,
                                   &sends_obj, &status_obj))
    return nullptr;
  auto answer = arg::text(answer_obj, "answer");
  if (!answer) return nullptr;
  auto sends = arg::u32(sends_obj, "sends_done");
  if (!sends) return nullptr;
  // status stays empty when omitted or None; otherwise it must convert as an unsigned 16-bit
  // value. Whether an answer needs a status is decided by classify_submit_send, whose error
  // becomes a ValueError.
  std::optional<std::uint16_t> status;
  if (status_obj && status_obj != Py_None) {
    auto s = arg::u16(status_obj, "status");
    if (!s) return nullptr;
    status = *s;
  }
  auto step = retry::classify_submit_send(answer->view(), *sends, status);
  if (!step) return errors::value_error(step.error());
  // retry::tag turns the step into its wire name, which by the docstring is one of "resend",
  // "uncertain", "definite_fail" or "accepted".
  return str_from(retry::tag(*step));
}

PyObject* py_submit_resend_delay_seconds(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"sends_done", "jitter_unit", "retry_after_s", nullptr};
  PyObject *sends_obj, *jitter_obj, *retry_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:submit_resend_delay_seconds", const_cast<char**>(kwlist),
                                   &sends_obj, &jitter_obj, &retry_obj))
    return nullptr;
  // Arguments convert in the same order as in poll_error_delay_seconds. With jitter_unit 1 the
  // docstring's scale 0.5 + 0.5 * 1 is 1.0, so the doubling base is used unscaled when no positive
  // finite Retry-After is given.
  auto sends = arg::u32(sends_obj, "sends_done");
  if (!sends) return nullptr;
  auto jitter = arg::f64(jitter_obj, "jitter_unit");
  if (!jitter) return nullptr;
  std::optional<double> retry_after;
  if (!opt_f64(retry_obj, "retry_after_s", retry_after)) return nullptr;
  return PyFloat_FromDouble(retry::submit_resend_delay_seconds(*sends, *jitter, retry_after));
}

PyObject* py_area_retry_max_attempts(PyObject*, PyObject*) {
  // The attempt cap comes back as a Python int; by the docstring it counts the first attempt.
  return PyLong_FromUnsignedLong(retry::MAX_ATTEMPTS);
}

PyObject* py_plan_area_retry(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"input", nullptr};
  PyObject* input_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:plan_area_retry", const_cast<char**>(kwlist), &input_obj))
    return nullptr;
  // input may be str or bytes and is read through json_arg. A plan error becomes a ValueError, and
  // the plan's compact JSON is returned as a str, not bytes.
  auto input = quenlor_core::json_arg::json_arg(input_obj);
  if (!input) return nullptr;
  auto plan = retry::plan_retry_json(input->view());
  if (!plan) return errors::value_error(plan.error());
  return str_from(*plan);
}

}  // namespace

// Each registration binds a Python name to the handler above with its docstring, and the NOARGS
// form is used for the handlers that take no arguments.
QL_PY_FUNCTION(tile_location_applies, py_tile_location_applies,
               "tile_location_applies(analysis_type)\n--\n\n"
               "Whether a tile payload of this analysis (its wire name, compared byte for byte) carries the\n"
               "tile centroid as its latitude and longitude; False for an unknown type.");
QL_PY_FUNCTION(bbox_meets_rows, py_bbox_meets_rows,
               "bbox_meets_rows(rows, query)\n--\n\n"
               "One byte per packed [west, south, east, north] little-endian f64 row (bytes): 1 when the\n"
               "row meets the query rectangle (closed intervals) or has a NaN (unknown) member, else 0.");
QL_PY_FUNCTION(default_transport, py_default_transport,
               "default_transport(analysis_type)\n--\n\n"
               "The transport used when the caller names none: \"json\" for the analyses without a binary\n"
               "route, \"binary\" for every other type, known or not.");
QL_PY_FUNCTION(send_budget_seconds, py_send_budget_seconds,
               "send_budget_seconds(byte_length)\n--\n\n"
               "Seconds allowed to send a body of byte_length bytes: 65536 bytes per second, at least 60 and\n"
               "at most 1800.");
QL_PY_FUNCTION_NOARGS(send_stall_seconds, py_send_stall_seconds,
                      "send_stall_seconds()\n--\n\n"
                      "Longest time no body byte may move before a send stops: 10.0.");
QL_PY_FUNCTION(poll_interval_seconds, py_poll_interval_seconds,
               "poll_interval_seconds(elapsed_s, sweep_requests)\n--\n\n"
               "The wait before the next status sweep after an answered one: 0.5 s per request of that sweep,\n"
               "at least 1.0 before 10 s have elapsed and 2.0 from then on.");
QL_PY_FUNCTION(poll_error_delay_seconds, py_poll_error_delay_seconds,
               "poll_error_delay_seconds(consecutive_errors, jitter_unit, retry_after_s=None)\n--\n\n"
               "The wait after a failed sweep: 2, 4, 8, 16, then 30 s by consecutive errors, scaled by\n"
               "0.5 + 0.5 * jitter_unit (clamped to [0, 1]; NaN counts as 1), raised to a positive finite\n"
               "Retry-After.");
QL_PY_FUNCTION_NOARGS(poll_default_timeout_seconds, py_poll_default_timeout_seconds,
                      "poll_default_timeout_seconds()\n--\n\n"
                      "Default time a client waits for a job or an area run: 900.0.");
QL_PY_FUNCTION_NOARGS(poll_first_delay_seconds, py_poll_first_delay_seconds,
                      "poll_first_delay_seconds()\n--\n\n"
                      "Wait before the first status sweep of a wait: 0.5.");
QL_PY_FUNCTION(area_idempotency_key, py_area_idempotency_key,
               "area_idempotency_key(run_id, job_key, attempt)\n--\n\n"
               "The Idempotency-Key of one submit attempt: SHA-256 of \"ql-idem-v1|{run_id}|{job_key}|{attempt}\"\n"
               "as 64 lowercase hex digits.");
QL_PY_FUNCTION(plan_area_retry, py_plan_area_retry,
               "plan_area_retry(input)\n--\n\n"
               "The retry plan of an area run from its schedule document (str or bytes): the keys to submit\n"
               "again with their attempt, idempotency key and reason, the exhausted and held-back keys, and\n"
               "every key's attempt number from 2 on, as compact JSON.");
QL_PY_FUNCTION_NOARGS(area_retry_max_attempts, py_area_retry_max_attempts,
                      "area_retry_max_attempts()\n--\n\n"
                      "Attempts per job key, the first included: 3.");
QL_PY_FUNCTION(submit_resend_delay_seconds, py_submit_resend_delay_seconds,
               "submit_resend_delay_seconds(sends_done, jitter_unit, retry_after_s=None)\n--\n\n"
               "Seconds to wait before sending the same attempt again: a positive finite Retry-After as it\n"
               "is, otherwise the doubling base from 0.2 s (at most 30 s) scaled by 0.5 + 0.5 * jitter_unit.");
QL_PY_FUNCTION(classify_submit_send, py_classify_submit_send,
               "classify_submit_send(answer, sends_done, status=None)\n--\n\n"
               "The next step after one send (\"resend\", \"uncertain\", \"definite_fail\" or \"accepted\") from\n"
               "its answer (\"status\" with the HTTP status, \"before_send\", \"after_send\", \"unreadable_2xx\").");
