// JSON grid answers: decoding a grid response into one typed column, the Lawson legend, and the
// routing of raw answer bytes before decoding.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_hash.hpp"
#include "ql_geo/decode_grid/decode_grid.hpp"
#include "ql_geo/decode_grid_document/decode_grid_document.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace dg = ql_geo::decode_grid;
namespace dd = ql_geo::decode_grid_document;
using namespace quenlor_core;

// A new reference, or nullptr with the Python error set.
PyObject* legend_list() {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(dg::kLawsonLegend.size()));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < dg::kLawsonLegend.size(); ++k) {
    PyObject* s = PyUnicode_FromStringAndSize(dg::kLawsonLegend[k].data(),
                                              static_cast<Py_ssize_t>(dg::kLawsonLegend[k].size()));
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(k), s);  // steals s
  }
  return list;
}

// The optional `expected_kind` text: None/omitted gives no text; a str its UTF-8 copy.
bool read_kind_text(PyObject* o, std::optional<std::string>& out) {
  if (!o || o == Py_None) return true;
  auto s = arg::str(o, "expected_kind");
  if (!s) return false;
  out = std::move(*s);
  return true;
}

std::expected<std::optional<dg::ValueKind>, dg::GridDecodeError> hint_of(const std::optional<std::string>& text) {
  if (!text) return dg::parse_expected_kind(std::nullopt);
  return dg::parse_expected_kind(std::string_view(*text));
}

// Hands the decoder the buffers of new `bytes` objects for the columns it reads in pieces, so a
// large column is written once, in place, instead of into the kernel's storage and then copied.
// Asked while the lock is released, on the calling thread, which takes it back (with its own
// thread state) for the moment of the allocation. Every buffer handed out is held until the call
// ends: an arm replaced by a later one may still be the result's. Destroy it with the lock held.
class BytesColumns final : public dg::ColumnStore {
 public:
  // Releases the interpreter lock for the lifetime of the object, lending it to `column`.
  class Released {
   public:
    explicit Released(BytesColumns& store) noexcept : store_(store) { store_.released_ = PyEval_SaveThread(); }
    ~Released() {
      restore_thread(store_.released_);
      store_.released_ = nullptr;
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    BytesColumns& store_;
  };

  BytesColumns() = default;
  BytesColumns(const BytesColumns&) = delete;
  BytesColumns& operator=(const BytesColumns&) = delete;
  ~BytesColumns() {
    for (PyObject* o : held_) Py_XDECREF(o);
  }

  float* column(std::size_t cells) override {
    if (!released_ || cells > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(float)) return nullptr;
    held_.reserve(held_.size() + 1);  // nothing below may throw while the lock is taken
    restore_thread(released_);
    float* out = nullptr;
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * sizeof(float)));
    if (!o) {
      PyErr_Clear();  // no room here: the decoder keeps the column itself
    } else {
      held_.push_back(o);
      out = reinterpret_cast<float*>(PyBytes_AsString(o));
    }
    released_ = PyEval_SaveThread();
    return out;
  }

  // The `bytes` object whose buffer is `column` (a new reference, released from this store), or
  // nullptr when none is.
  PyObject* take(const float* column) {
    for (PyObject*& o : held_)
      if (o && reinterpret_cast<const float*>(PyBytes_AsString(o)) == column) return std::exchange(o, nullptr);
    return nullptr;
  }

 private:
  std::vector<PyObject*> held_;  // strong references (null once taken)
  PyThreadState* released_ = nullptr;  // the calling thread's state while the lock is released
};

PyObject* py_decode_grid_response(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"response_text", "expected_kind", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* kind_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:decode_grid_response", const_cast<char**>(kwlist), &text_obj,
                                   &kind_obj))
    return nullptr;
  // An ASCII text (what JSON writers emit by default) is read in place; any other is copied once
  // into its UTF-8 encoding. Either is held for the call and read with the lock released.
  auto text_arg = quenlor_core::arg::text(text_obj, "response_text");
  if (!text_arg) return nullptr;
  const std::string_view text = text_arg->view();
  std::optional<std::string> kind_text;
  if (!read_kind_text(kind_obj, kind_text)) return nullptr;
  auto hint = hint_of(kind_text);
  if (!hint) return errors::raise(hint.error());

  BytesColumns columns;
  auto decoded = [&] {
    BytesColumns::Released released(columns);
    return dg::decode_grid_response(text, *hint, dg::PieceSizes{}, &columns);
  }();
  if (!decoded) return errors::raise(decoded.error());

  dg::DecodedArm& arm = *decoded;
  const bool categorical = arm.kind == dg::ValueKind::Categorical;
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // Each set_item consumes its value, so a failure part-way leaves nothing to release but `out`.
  PyObject* shape = PyList_New(static_cast<Py_ssize_t>(arm.shape.size()));
  bool ok = shape != nullptr;
  for (std::size_t k = 0; ok && k < arm.shape.size(); ++k) {
    PyObject* n = PyLong_FromUnsignedLong(arm.shape[k]);
    if (!n) ok = false;
    else PyList_SetItem(shape, static_cast<Py_ssize_t>(k), n);  // steals n
  }
  if (!ok) Py_XDECREF(shape);
  ok = ok && set_item(out, "shape", shape);
  ok = ok && set_item(out, "kind", PyUnicode_FromString(dg::kind_name(arm.kind)));
  ok = ok && set_item(out, "dtype", PyUnicode_FromString(categorical ? "u8" : "f32"));
  if (ok) {
    PyObject* data = categorical ? owned_bytes::bytes(arm.codes.data(), arm.codes.size())
                     : arm.stored       ? columns.take(arm.stored)
                                        : owned_bytes::f32(std::move(arm.values));
    if (!data && arm.stored) errors::fault("decode_grid_response: the decoded column is in no buffer it was given");
    arm.codes = {};
    ok = set_item(out, "data", data);
  }
  if (ok) {
    PyObject* legend = Py_None;
    if (categorical) legend = legend_list();
    else Py_INCREF(Py_None);
    ok = set_item(out, "legend", legend);
  }
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* py_lawson_labels(PyObject*, PyObject*) { return legend_list(); }

PyObject* py_decode_grid_document(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"response_bytes", "expected_kind", nullptr};
  PyObject* bytes_obj = nullptr;
  PyObject* kind_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:decode_grid_document", const_cast<char**>(kwlist), &bytes_obj,
                                   &kind_obj))
    return nullptr;
  auto bytes = arg::bytes(bytes_obj, "response_bytes");
  if (!bytes) return nullptr;
  std::optional<std::string> kind_text;
  if (!read_kind_text(kind_obj, kind_text)) return nullptr;
  // Only checked: a valid kind changes nothing in the routing.
  if (auto hint = hint_of(kind_text); !hint) return errors::raise(hint.error());

  auto routed = without_gil([&] { return dd::route(*bytes); });
  if (!routed) return errors::raise(routed.error());

  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  bool ok = set_item(out, "route", PyUnicode_FromString(dd::route_name(routed->route)));
  if (ok && routed->route == dd::Route::JsonGrid)
    ok = set_item(out, "finite_numbers_validated", PyBool_FromLong(routed->finite_numbers_validated ? 1 : 0));
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

}  // namespace

QL_PY_FUNCTION(decode_grid_response, py_decode_grid_response,
               "decode_grid_response(response_text, expected_kind=None)\n--\n\n"
               "Decode a JSON grid response into its shape, kind, dtype, data bytes and legend.");
QL_PY_FUNCTION_NOARGS(lawson_labels, py_lawson_labels,
                      "lawson_labels()\n--\n\nThe eight Lawson wind-comfort labels in legend order.");
QL_PY_FUNCTION(decode_grid_document, py_decode_grid_document,
               "decode_grid_document(response_bytes, expected_kind=None)\n--\n\n"
               "Route raw answer bytes: json-grid (with the finite-number verdict), non-grid or invalid-json.");
