// Conversion of Python arguments to native values, with the binding layer's TypeError texts:
// "argument '{name}': {conversion message}". Every converter sets the Python error and returns
// an empty optional on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_arg.hpp"
#include "support/python.hpp"

namespace quenlor_core::arg {

// The qualified name of an object's type, as the interpreter reports it ("list", "bytes").
std::string type_name(PyObject* o);

// A view of a `bytes` object's buffer (subclasses accepted), valid while the caller holds its
// reference; `bytes` never change, so it may be read with the lock released.
std::optional<std::string_view> bytes(PyObject* o, const char* name);

// A UTF-8 copy of a `str` (subclasses accepted). A text without a UTF-8 encoding raises the
// interpreter's own encoding error.
std::optional<std::string> str(PyObject* o, const char* name);

// A `str` (subclasses accepted) as a view of its UTF-8 encoding: an ASCII string's own
// characters in place, any other the UTF-8 copy the interpreter makes once and the result holds
// (the one copy the conventions allow, where `str` above makes two). Destroy it with the lock
// held; the view may be read without it.
std::optional<json_arg::JsonArg> text(PyObject* o, const char* name);

std::optional<std::uint64_t> u64(PyObject* o, const char* name);
std::optional<std::uint32_t> u32(PyObject* o, const char* name);
std::optional<std::uint16_t> u16(PyObject* o, const char* name);
std::optional<std::int64_t> i64(PyObject* o, const char* name);
std::optional<double> f64(PyObject* o, const char* name);
std::optional<bool> boolean(PyObject* o, const char* name);

// A list or tuple of numbers. Each item is held by a strong reference while it converts, so an
// item whose conversion runs code that changes the container stays alive.
std::optional<std::vector<double>> f64_list(PyObject* o, const char* name);
std::optional<std::vector<std::uint64_t>> u64_list(PyObject* o, const char* name);

// Any sequence except `str` (a text is never read as a list). Every item is held by a strong
// reference while it converts, so an item's conversion code that changes the sequence cannot
// free what is being read.
std::optional<std::vector<double>> f64_seq(PyObject* o, const char* name);
std::optional<std::vector<std::uint32_t>> u32_seq(PyObject* o, const char* name);
std::optional<std::vector<std::uint64_t>> u64_seq(PyObject* o, const char* name);
std::optional<std::vector<std::string>> str_seq(PyObject* o, const char* name);
// A sequence of exactly `n` numbers; another length raises ValueError
// "argument '{name}': expected a sequence of length {n} (got {len})".
std::optional<std::vector<double>> f64_fixed(PyObject* o, const char* name, std::size_t n);
// A `tuple` of exactly two numbers.
std::optional<std::pair<double, double>> f64_pair(PyObject* o, const char* name);

// The room to reserve for a sequence whose `__len__` claims `n` items. A length is a claim
// that the items may not back (an object may answer 2**60 and then run out, or raise), so a
// vector is never sized by it alone: it gets at most a page's worth of items up front and grows
// with the items actually read, where a real failure to grow is MemoryError.
inline std::size_t reserve_hint(Py_ssize_t n) noexcept {
  constexpr Py_ssize_t kMostUpFront = 4096;
  return n <= 0 ? 0 : static_cast<std::size_t>(n < kMostUpFront ? n : kMostUpFront);
}

// Prefixes the pending exception's message with "argument '{name}': ", keeping its type: for
// conversions a binding makes itself with the interpreter's own functions.
void prefix_pending(const char* name);

// Sets TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
void set_conversion_error(PyObject* o, const char* name, const char* target);

}  // namespace quenlor_core::arg
