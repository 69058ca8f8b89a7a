// Numeric columns handed back to Python as new `bytes` holding the little-endian values one
// after another, no header or padding. The vector is consumed: freed once its bytes are copied.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/errors.hpp"
#include "support/python.hpp"

namespace quenlor_core::owned_bytes {

static_assert(std::endian::native == std::endian::little, "columns are copied as little-endian bytes");

template <class T>
PyObject* column(std::vector<T>&& values) {
  std::vector<T> v = std::move(values);
  const std::size_t size = v.size() * sizeof(T);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  if (size) std::memcpy(PyBytes_AsString(out), v.data(), size);
  return out;
}

inline PyObject* f32(std::vector<float>&& v) { return column(std::move(v)); }
inline PyObject* f64(std::vector<double>&& v) { return column(std::move(v)); }
inline PyObject* i16(std::vector<std::int16_t>&& v) { return column(std::move(v)); }
inline PyObject* u32(std::vector<std::uint32_t>&& v) { return column(std::move(v)); }

// Raw bytes built by the kernel (archives, frames, documents).
inline PyObject* bytes(const void* data, std::size_t size) {
  PyObject* out = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  return out ? out : errors::pending_or_system_error();
}

}  // namespace quenlor_core::owned_bytes
