// decode_binary_result: the host's checked entry for every result frame a worker returns. The
// frame is validated in place without the interpreter lock; the metadata text and each section
// come back as independent objects, so nothing of the downloaded artifact stays alive.
#include <string>

#include "ql_geo/binary_result/result_frame.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace rf = ql_geo::binary_result::result_frame;
using ql_geo::binary_result::BinaryResultError;
using quenlor_core::set_item;

// Builds a TypeError in the same form the argument parser uses for a missing keyword-only
// argument.
PyObject* missing_keyword(const char* name) {
  return errors::type_error(std::string("decode_binary_result() missing required keyword-only argument: '") + name +
                            "'");
}

// Copies one section into a new dict; PyBytes_FromStringAndSize copies the payload, so the dict
// keeps nothing of the input buffer. If any entry fails, the partly built dict is released and
// null is returned.
PyObject* section_dict(const ql_geo::binary_frame::FrameSection& s) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  const std::string_view dtype = rf::dtype_name(s.dtype);
  const bool ok =
      set_item(d, "role", PyLong_FromUnsignedLong(s.role)) &&
      set_item(d, "dtype", PyUnicode_FromStringAndSize(dtype.data(), static_cast<Py_ssize_t>(dtype.size()))) &&
      set_item(d, "element_count", PyLong_FromUnsignedLongLong(s.element_count)) &&
      set_item(d, "bytes", PyBytes_FromStringAndSize(s.payload.data(), static_cast<Py_ssize_t>(s.payload.size())));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* result_dict(const rf::CheckedFrame& frame) {
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  const std::string_view metadata = frame.metadata();
  bool ok = set_item(out, "family",
                     PyUnicode_FromStringAndSize(frame.family.data(), static_cast<Py_ssize_t>(frame.family.size()))) &&
            set_item(out, "format_version", PyLong_FromLong(1)) &&
            set_item(out, "metadata_json",
                     PyUnicode_FromStringAndSize(metadata.data(), static_cast<Py_ssize_t>(metadata.size())));
  // The list is made only if the three scalar entries succeeded. `ok` then carries any failure
  // through the loop, which stops at the first bad section.
  PyObject* list = ok ? PyList_New(0) : nullptr;
  ok = list != nullptr;
  for (std::size_t k = 0; ok && k < frame.sections.size(); ++k) {
    PyObject* d = section_dict(frame.sections[k]);
    // Sections are appended in frame order. PyList_Append takes its own reference, so the next
    // line drops ours whether or not the append succeeded, and Py_XDECREF also covers a null `d`.
    ok = d && PyList_Append(list, d) == 0;
    Py_XDECREF(d);
  }
  if (!ok) {
    // Py_XDECREF is needed because `list` is null when PyList_New failed or was never called.
    Py_XDECREF(list);
    Py_DECREF(out);
    return nullptr;
  }
  if (!set_item(out, "sections", list)) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* py_decode_binary_result(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"buffer",     "max_total_bytes",          "max_metadata_bytes",
                                 "max_sections", "max_elements_per_section", "max_metadata_depth",
                                 "max_cells",  "max_triangle_values",      nullptr};
  PyObject* buffer_obj = nullptr;
  PyObject* limit_objs[7] = {};
  // The format language can only mark keyword-only parameters optional; their presence is
  // checked below.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OOOOOOO:decode_binary_result", const_cast<char**>(kwlist),
                                   &buffer_obj, &limit_objs[0], &limit_objs[1], &limit_objs[2], &limit_objs[3],
                                   &limit_objs[4], &limit_objs[5], &limit_objs[6]))
    return nullptr;
  // limit_objs[k] pairs with kwlist[k + 1] because kwlist[0] is "buffer".
  for (int k = 0; k < 7; ++k)
    if (!limit_objs[k]) return missing_keyword(kwlist[k + 1]);
  auto buffer = arg::bytes(buffer_obj, "buffer");
  if (!buffer) return nullptr;
  auto max_total_bytes = arg::u64(limit_objs[0], "max_total_bytes");
  if (!max_total_bytes) return nullptr;
  auto max_metadata_bytes = arg::u32(limit_objs[1], "max_metadata_bytes");
  if (!max_metadata_bytes) return nullptr;
  auto max_sections = arg::u32(limit_objs[2], "max_sections");
  if (!max_sections) return nullptr;
  auto max_elements = arg::u64(limit_objs[3], "max_elements_per_section");
  if (!max_elements) return nullptr;
  auto max_depth = arg::u16(limit_objs[4], "max_metadata_depth");
  if (!max_depth) return nullptr;
  auto max_cells = arg::u64(limit_objs[5], "max_cells");
  if (!max_cells) return nullptr;
  auto max_triangle_values = arg::u64(limit_objs[6], "max_triangle_values");
  if (!max_triangle_values) return nullptr;

  // An oversized buffer is rejected before any parsing, while the lock is still held. A
  // 10,000,000-byte buffer with max_total_bytes of 8,000,000 fails here.
  if (buffer->size() > *max_total_bytes) return errors::value_error("frame byte limit exceeded");
  // The braces fill FrameLimits in its member order: total bytes, elements, metadata bytes,
  // sections, depth.
  const ql_geo::binary_frame::FrameLimits limits{*max_total_bytes, *max_elements, *max_metadata_bytes, *max_sections,
                                                 *max_depth};
  // The buffer is read in place with the lock released; buffer_obj stays alive for the call
  // because the argument tuple or keyword dict holds it.
  auto checked = quenlor_core::without_gil(
      [&] { return rf::check(*buffer, limits, *max_cells, *max_triangle_values); });
  if (!checked) {
    // A family mismatch gets a fixed message. Every other failure passes the checker's own message
    // through as a ValueError.
    if (checked.error().kind() == BinaryResultError::Kind::FamilyMismatch)
      return errors::value_error("binary document is not a supported result family");
    return errors::value_error(checked.error().message());
  }
  // Runs with the lock held and copies everything it needs out of the checked frame.
  return result_dict(*checked);
}

}  // namespace

QL_PY_FUNCTION(decode_binary_result, py_decode_binary_result,
               "decode_binary_result(buffer, *, max_total_bytes, max_metadata_bytes, max_sections, "
               "max_elements_per_section, max_metadata_depth, max_cells, max_triangle_values)\n--\n\n"
               "Validate a result frame and return independent owned section buffers.\n"
               "\n"
               "Validation runs while the GIL is released. Each returned section owns only\n"
               "its bytes and does not retain the complete input artifact.");
