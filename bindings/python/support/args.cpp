/*
 * Converts Python argument objects into native values for the bindings and raises Python errors
 * whose text names the argument. Scalar converters call the interpreter's own conversions, and
 * prefix_pending then rewrites whatever error they left as "argument '{name}': ...". list_of and
 * seq_of apply the unnamed raw_ converters item by item and add the prefix once on failure, so an
 * item error is never prefixed twice. Type refusals go through set_conversion_error, which reads
 * the type's __qualname__ through type_name. Every function here calls the interpreter and needs
 * its lock held.
 */
#include "support/args.hpp"

#include <limits>

#if !defined(Py_LIMITED_API) || Py_LIMITED_API < 0x030A0000
// Exported by every CPython 3 (part of the stable interface from 3.10 on).
extern "C" const char* PyUnicode_AsUTF8AndSize(PyObject* unicode, Py_ssize_t* size);
#endif

namespace quenlor_core::arg {

// Works on the exception that is currently pending and does nothing when there is none.
// Normalizing first turns a lazily stored (type, text) pair into an instance, so the value can be
// tested with isinstance and turned into text. Example: an OverflowError "int too big to convert"
// pending after reading 'zoom' becomes "argument 'zoom': int too big to convert", with the same
// type.
void prefix_pending(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  // An encoding error is built from its fields, not from one message, and prints them: the
  // argument's name goes in front of its reason, the rest of it (type, encoding, position) stays.
  if (value && PyObject_IsInstance(value, PyExc_UnicodeEncodeError) == 1) {
    // The reason is replaced in place on the exception object, so its class and its other fields
    // stay as the interpreter built them.
    if (PyObject* reason = PyUnicodeEncodeError_GetReason(value)) {
      PyObject* prefixed = PyUnicode_FromFormat("argument '%s': %U", name, reason);
      Py_DECREF(reason);
      if (prefixed) {
        const int rc = PyUnicodeEncodeError_SetReason(value, PyUnicode_AsUTF8AndSize(prefixed, nullptr));
        Py_DECREF(prefixed);
        if (rc == 0) {
          PyErr_Restore(type, value, tb);
          return;
        }
      }
    }
    // Any step above that failed may have raised its own error; that error is dropped and the
    // original encoding error is restored without a prefix.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  // If the message cannot be rendered or formatted, the original exception is restored unchanged
  // at the end.
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (text) {
    PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    if (msg) {
      // The new exception keeps the type but has a fresh message; the old instance and its
      // traceback are released, so the traceback of the failed conversion is not kept.
      Py_XDECREF(value);
      Py_XDECREF(tb);
      PyErr_SetObject(type, msg);
      Py_DECREF(type);
      Py_DECREF(msg);
      return;
    }
  }
  PyErr_Restore(type, value, tb);
}

namespace {

// Reads through u64, which already prefixes its own errors, then narrows; only the range message
// is built here. Example: 70000 for u16 exceeds 65535 and raises OverflowError, while a negative
// value already fails inside u64.
template <class T>
std::optional<T> unsigned_in_range(PyObject* o, const char* name) {
  auto v = u64(o, name);
  if (!v) return std::nullopt;
  if (*v > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return std::nullopt;
  }
  return static_cast<T>(*v);
}

// Accepts only list and tuple, subclasses included, where seq_of takes any sequence. The length is
// read once, items are fetched by index against it, and a converter error gets the argument prefix
// once.
template <class T, class Conv>
std::optional<std::vector<T>> list_of(PyObject* o, const char* name, Conv conv) {
  bool is_list = PyList_Check(o), is_tuple = PyTuple_Check(o);
  if (!is_list && !is_tuple) {
    set_conversion_error(o, name, "PySequence");
    return std::nullopt;
  }
  // The container and each item are held while an item converts: its `__index__` or
  // `__float__` may run code that empties the list (a list that shrinks ends the reading with
  // the interpreter's IndexError).
  const Ref held = Ref::borrow(o);
  Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Ref item = sequence_item(o, i, is_list);
    if (!item) return std::nullopt;
    auto v = conv(item.get());
    if (!v) {
      prefix_pending(name);
      return std::nullopt;
    }
    out.push_back(*v);
  }
  return out;
}

// PyNumber_Index accepts int and objects with __index__ and refuses float, so 2.0 raises
// TypeError; a negative or too-large value raises OverflowError. The all-ones result is also a
// real value (2**64 - 1), so a failure is told apart only by a pending error. No name prefix is
// added here; callers add it.
std::optional<std::uint64_t> raw_u64(PyObject* o) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return v;
}

// -1.0 is a real result, so, as in raw_u64, only a pending error marks a failure.
std::optional<double> raw_f64(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

}  // namespace

// Falls back to "object" when __qualname__ is missing or cannot be encoded. The final PyErr_Clear
// drops any error these lookups raised, so the caller can set its own.
std::string type_name(PyObject* o) {
  PyObject* qual = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
  std::string out = "object";
  if (qual) {
    Py_ssize_t n = 0;
    PyObject* utf8 = PyUnicode_AsUTF8String(qual);
    if (utf8) {
      char* p = nullptr;
      if (PyBytes_AsStringAndSize(utf8, &p, &n) == 0) out.assign(p, static_cast<std::size_t>(n));
      Py_DECREF(utf8);
    }
    Py_DECREF(qual);
  }
  PyErr_Clear();
  return out;
}

// Example: a list passed where 'tile' must be bytes gives TypeError "argument 'tile': 'list'
// object cannot be converted to 'PyBytes'".
void set_conversion_error(PyObject* o, const char* name, const char* target) {
  std::string t = type_name(o);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name, t.c_str(), target);
}

// The view points into the bytes object's own buffer, and nothing is copied.
std::optional<std::string_view> bytes(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    set_conversion_error(o, name, "PyBytes");
    return std::nullopt;
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &p, &n) != 0) return std::nullopt;
  return std::string_view(p, static_cast<std::size_t>(n));
}

// Makes two copies: the interpreter's encoded bytes object, then the std::string built from it.
// The bytes object is released before returning.
std::optional<std::string> str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_conversion_error(o, name, "PyString");
    return std::nullopt;
  }
  PyObject* utf8 = PyUnicode_AsUTF8String(o);  // the interpreter's encoding error passes through
  if (!utf8) return std::nullopt;
  char* p = nullptr;
  Py_ssize_t n = 0;
  std::optional<std::string> out;
  if (PyBytes_AsStringAndSize(utf8, &p, &n) == 0) out.emplace(p, static_cast<std::size_t>(n));
  Py_DECREF(utf8);
  return out;
}

std::optional<json_arg::JsonArg> text(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    set_conversion_error(o, name, "PyString");
    return std::nullopt;
  }
  // An ASCII string is its own UTF-8: its characters are viewed in place (strings are immutable
  // and the argument holds a reference), which spares copying a document of many megabytes with
  // the lock held. `str.isascii` is called unbound, so a subclass cannot answer for it. Any
  // other string is read through its UTF-8 bytes object, held.
  static PyObject* const isascii = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii");
  // Calls str.isascii(o) through the unbound method, which answers True or False.
  PyObject* ascii = isascii ? PyObject_CallFunctionObjArgs(isascii, o, nullptr) : nullptr;
  if (!ascii) {
    PyErr_Clear();  // never expected; the copy below serves every string
    return json_arg::json_arg(o);
  }
  const bool is_ascii = ascii == Py_True;
  Py_DECREF(ascii);
  if (is_ascii) {
    Py_ssize_t n = 0;
    // For an ASCII string this returns the string's own character data, so the view stays valid as
    // long as o lives.
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return std::nullopt;
    // JsonArg owns this extra reference and releases it in its destructor, which keeps o alive for
    // the view.
    Py_INCREF(o);
    return json_arg::JsonArg(o, std::string_view(p, static_cast<std::size_t>(n)));
  }
  return json_arg::json_arg(o);
}

// Example: u64(-1, 'n') leaves an OverflowError whose message starts with "argument 'n': ".
std::optional<std::uint64_t> u64(PyObject* o, const char* name) {
  auto v = raw_u64(o);
  if (!v) prefix_pending(name);
  return v;
}

std::optional<std::uint32_t> u32(PyObject* o, const char* name) { return unsigned_in_range<std::uint32_t>(o, name); }
std::optional<std::uint16_t> u16(PyObject* o, const char* name) { return unsigned_in_range<std::uint16_t>(o, name); }

// Follows the same path as raw_u64 but signed, covering -2**63 to 2**63 - 1. Values outside that
// range raise OverflowError, and a result of -1 is told from an error by the pending-error check.
std::optional<std::int64_t> i64(PyObject* o, const char* name) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) {
    prefix_pending(name);
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) {
    prefix_pending(name);
    return std::nullopt;
  }
  return v;
}

std::optional<double> f64(PyObject* o, const char* name) {
  auto v = raw_f64(o);
  if (!v) prefix_pending(name);
  return v;
}

// Only the True and False singletons pass, since bool cannot be subclassed; 1 and 0 are refused
// with TypeError.
std::optional<bool> boolean(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) {
    set_conversion_error(o, name, "PyBool");
    return std::nullopt;
  }
  return o == Py_True;
}

// Passes the unnamed converter, so list_of prefixes an item error exactly once.
std::optional<std::vector<double>> f64_list(PyObject* o, const char* name) {
  return list_of<double>(o, name, raw_f64);
}

std::optional<std::vector<std::uint64_t>> u64_list(PyObject* o, const char* name) {
  return list_of<std::uint64_t>(o, name, raw_u64);
}

namespace {

// Items of a sequence argument, each converted while a strong reference holds it.
template <class T, class Conv>
std::optional<std::vector<T>> seq_of(PyObject* o, const char* name, Conv conv, std::optional<std::size_t> fixed) {
  // str is refused before the sequence check because a str satisfies PySequence_Check and would
  // otherwise be read character by character.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    set_conversion_error(o, name, "PySequence");
    return std::nullopt;
  }
  // The length is asked for once; a __len__ that raises leaves its error, prefixed.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    prefix_pending(name);
    return std::nullopt;
  }
  // Checked before any item is read. Example: f64_fixed with n 3 given (1.0, 2.0) raises
  // ValueError "argument 'p': expected a sequence of length 3 (got 2)".
  if (fixed && static_cast<std::size_t>(n) != *fixed) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected a sequence of length %zu (got %zd)", name, *fixed, n);
    return std::nullopt;
  }
  std::vector<T> out;
  // reserve_hint caps the reservation, so a __len__ of 2**60 reserves only 4096 slots. A sequence
  // that then runs out makes PySequence_GetItem raise, and that error is prefixed below.
  out.reserve(reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);  // new reference
    if (!item) {
      prefix_pending(name);
      return std::nullopt;
    }
    auto v = conv(item);
    // The item is released right after conversion, because the converted value holds no Python
    // reference.
    Py_DECREF(item);
    if (!v) {
      prefix_pending(name);
      return std::nullopt;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

// Same bound as u32 but without the argument name in the message. seq_of adds the prefix
// afterwards, so a named message here would carry it twice.
std::optional<std::uint32_t> raw_u32(PyObject* o) {
  auto v = raw_u64(o);
  if (!v) return std::nullopt;
  if (*v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

// Unnamed counterpart of str for seq_of, with the same two-copy path. The type refusal names the
// item's type, and seq_of adds the argument prefix.
std::optional<std::string> raw_str(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", type_name(o).c_str());
    return std::nullopt;
  }
  PyObject* utf8 = PyUnicode_AsUTF8String(o);
  if (!utf8) return std::nullopt;
  char* p = nullptr;
  Py_ssize_t n = 0;
  std::optional<std::string> out;
  if (PyBytes_AsStringAndSize(utf8, &p, &n) == 0) out.emplace(p, static_cast<std::size_t>(n));
  Py_DECREF(utf8);
  return out;
}

}  // namespace

std::optional<std::vector<double>> f64_seq(PyObject* o, const char* name) {
  return seq_of<double>(o, name, raw_f64, std::nullopt);
}
std::optional<std::vector<std::uint32_t>> u32_seq(PyObject* o, const char* name) {
  return seq_of<std::uint32_t>(o, name, raw_u32, std::nullopt);
}
std::optional<std::vector<std::uint64_t>> u64_seq(PyObject* o, const char* name) {
  return seq_of<std::uint64_t>(o, name, raw_u64, std::nullopt);
}
std::optional<std::vector<std::string>> str_seq(PyObject* o, const char* name) {
  return seq_of<std::string>(o, name, raw_str, std::nullopt);
}
std::optional<std::vector<double>> f64_fixed(PyObject* o, const char* name, std::size_t n) {
  return seq_of<double>(o, name, raw_f64, n);
}

// Only an actual tuple is taken, and its length is checked here so the message says tuple. seq_of
// then reads the two items with the same fixed length.
std::optional<std::pair<double, double>> f64_pair(PyObject* o, const char* name) {
  if (!PyTuple_Check(o)) {
    set_conversion_error(o, name, "PyTuple");
    return std::nullopt;
  }
  if (PyTuple_Size(o) != 2) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected a tuple of length 2 (got %zd)", name, PyTuple_Size(o));
    return std::nullopt;
  }
  auto v = seq_of<double>(o, name, raw_f64, 2);
  if (!v) return std::nullopt;
  return std::pair{(*v)[0], (*v)[1]};
}

}  // namespace quenlor_core::arg
