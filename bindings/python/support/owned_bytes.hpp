// Numeric columns handed back to Python as new `bytes` holding the little-endian values one
// after another, no header or padding. The vector is consumed: freed once its bytes are copied.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"

namespace quenlor_core::owned_bytes {

// Copies `size` bytes into a new `bytes` object's fresh memory. A large copy runs in pieces on
// the shared pool: the first touch of each fresh page is the cost, and it is paid in parallel.
inline void copy_fresh(char* dst, const char* src, std::size_t size) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  if (size < 4 * kPiece) {
    if (size) std::memcpy(dst, src, size);
    return;
  }
  ql_base::parallel::prefault(dst, size);
  ql_base::parallel::for_each_index((size + kPiece - 1) / kPiece, [&](std::size_t i) {
    const std::size_t at = i * kPiece;
    std::memcpy(dst + at, src + at, std::min(kPiece, size - at));
  });
}

static_assert(std::endian::native == std::endian::little, "columns are copied as little-endian bytes");

template <class T>
PyObject* column(std::vector<T>&& values) {
  std::vector<T> v = std::move(values);
  const std::size_t size = v.size() * sizeof(T);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  copy_fresh(PyBytes_AsString(out), reinterpret_cast<const char*>(v.data()), size);
  return out;
}

inline PyObject* f32(std::vector<float>&& v) { return column(std::move(v)); }
inline PyObject* f64(std::vector<double>&& v) { return column(std::move(v)); }
inline PyObject* i16(std::vector<std::int16_t>&& v) { return column(std::move(v)); }
inline PyObject* u32(std::vector<std::uint32_t>&& v) { return column(std::move(v)); }

// Raw bytes built by the kernel (archives, frames, documents).
inline PyObject* bytes(const void* data, std::size_t size) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  copy_fresh(PyBytes_AsString(out), static_cast<const char*>(data), size);
  return out;
}

// Copies ordered pieces of text one after another into fresh memory at `dst`. Large pieces are cut
// into parts of a quarter mebibyte so that the pool shares the copy (and the first touch of each
// fresh page) however unevenly the text is cut.
template <class Piece>
void place_pieces(char* dst, std::span<const Piece> pieces) {
  constexpr std::size_t kPart = std::size_t{1} << 18;
  struct Part {
    std::size_t piece, from, to;
  };
  std::vector<Part> parts;
  std::size_t size = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::size_t n = pieces[k].size();
    for (std::size_t from = 0; from < n; from += kPart) parts.push_back(Part{k, from, std::min(n, from + kPart)});
    size += n;
  }
  if (parts.size() < 4) {
    for (const auto& p : pieces) {
      if (!p.empty()) std::memcpy(dst, p.data(), p.size());
      dst += p.size();
    }
    return;
  }
  std::vector<std::size_t> at(pieces.size());
  for (std::size_t k = 1; k < pieces.size(); ++k) at[k] = at[k - 1] + pieces[k - 1].size();
  ql_base::parallel::prefault(dst, size);
  ql_base::parallel::for_each_index(parts.size(), [&](std::size_t i) {
    const Part& p = parts[i];
    std::memcpy(dst + at[p.piece] + p.from, pieces[p.piece].data() + p.from, p.to - p.from);
  });
}

template <class Piece>
PyObject* joined_pieces(std::span<const Piece> pieces) {
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  place_pieces(PyBytes_AsString(out), pieces);
  return out;
}

// A new `bytes` holding the pieces of a text joined in order, copied on the pool (the kernel
// renders large texts in pieces so that no joined copy is ever made).
inline PyObject* joined(std::span<const std::string> pieces) { return joined_pieces(pieces); }
// The same for pieces that are views (into the inputs or the kernel's own texts).
inline PyObject* joined(std::span<const std::string_view> pieces) { return joined_pieces(pieces); }

// A new `str` holding the pieces of a UTF-8 text joined in order. The stable interface has no way
// to write into a string's storage, so the pieces are joined once (on the pool) and decoded.
inline PyObject* joined_str(std::span<const std::string> pieces) {
  if (pieces.size() == 1) return PyUnicode_FromStringAndSize(pieces[0].data(), static_cast<Py_ssize_t>(pieces[0].size()));
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  const auto text = std::make_unique_for_overwrite<char[]>(size + 1);
  place_pieces(text.get(), pieces);
  return PyUnicode_FromStringAndSize(text.get(), static_cast<Py_ssize_t>(size));
}

// Lets go of a text that was just copied: within a call freed memory is held for reuse, so the
// whole pages of a large one are first handed back to the system (its bytes are undefined after).
inline void drop_copied(std::string& text) {
  constexpr std::size_t kWorth = std::size_t{1} << 16;
  if (text.size() >= kWorth) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(text.data()) + page - 1) & ~(page - 1);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(text.data() + text.size()) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
  std::string().swap(text);
}

// A new `bytes` holding the pieces of a text joined in order, each written straight into the
// result on the pool with the lock released and let go of once copied: the pieces and the result
// are never both whole.
inline PyObject* placed(std::vector<std::string>&& pieces) {
  std::vector<std::string> own = std::move(pieces);
  std::vector<std::size_t> at(own.size() + 1, 0);
  for (std::size_t k = 0; k < own.size(); ++k) at[k + 1] = at[k] + own[k].size();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(at.back()));
  if (!out) return errors::pending_or_system_error();
  char* dst = PyBytes_AsString(out);
  without_gil([&] {
    ql_base::parallel::for_each_index(own.size(), [&](std::size_t k) {
      if (!own[k].empty()) std::memcpy(dst + at[k], own[k].data(), own[k].size());
      drop_copied(own[k]);
    });
  });
  return out;
}

// A new `str` of the UTF-8 pieces of a text joined in order (pieces end on whole characters). The
// stable interface cannot write into a string's storage, so the result grows by appending
// stretches of about a sixteenth of the text (at least 16 MiB) to a string held only here, which
// the interpreter enlarges in place; each stretch's pieces are let go once copied. The pieces,
// one stretch and the result together stay near the size of the text.
inline PyObject* placed_str(std::vector<std::string>&& pieces) {
  std::vector<std::string> own = std::move(pieces);
  std::size_t total = 0;
  for (const std::string& p : own) total += p.size();
  const std::size_t stretch = std::max(std::size_t{16} << 20, total / 16);
  std::unique_ptr<char[]> room;
  std::size_t room_size = 0;
  if (own.empty()) return PyUnicode_FromStringAndSize("", 0);
  PyObject* result = nullptr;
  for (std::size_t k = 0; k < own.size();) {
    std::size_t end = k, size = 0;
    while (end < own.size() && (end == k || size + own[end].size() <= stretch)) size += own[end++].size();
    PyObject* part;
    if (end == k + 1) {
      part = PyUnicode_FromStringAndSize(own[k].data(), static_cast<Py_ssize_t>(own[k].size()));
    } else {
      if (room_size < size) {
        room = std::make_unique_for_overwrite<char[]>(size);
        room_size = size;
        ql_base::parallel::prefault(room.get(), size);
      }
      std::vector<std::size_t> at(end - k, 0);
      for (std::size_t j = k + 1; j < end; ++j) at[j - k] = at[j - k - 1] + own[j - 1].size();
      char* dst = room.get();
      ql_base::parallel::for_each_index(end - k, [&](std::size_t j) {
        if (!own[k + j].empty()) std::memcpy(dst + at[j], own[k + j].data(), own[k + j].size());
      });
      part = PyUnicode_FromStringAndSize(dst, static_cast<Py_ssize_t>(size));
    }
    for (std::size_t j = k; j < end; ++j) drop_copied(own[j]);
    if (!part) {
      Py_XDECREF(result);
      return nullptr;
    }
    if (!result) {
      result = part;
    } else {
      PyUnicode_Append(&result, part);
      Py_DECREF(part);
      if (!result) return nullptr;
    }
    k = end;
  }
  return result;
}

// A new `bytes` holding a large buffer that the caller discards right after: copied in chunks,
// and the pages of each copied chunk handed back to the system at once, so that the buffer and
// its copy are never both resident (a 2 GiB column does not peak at 4 GiB). The buffer's bytes
// are undefined afterwards (zero where pages were dropped); only freeing it remains.
inline PyObject* bytes_releasing(void* data, std::size_t size) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  char* dst = PyBytes_AsString(out);
  auto* src = static_cast<char*>(data);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kChunk = std::size_t{16} << 20;
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::size_t n = std::min(kChunk, size - at);
    std::memcpy(dst + at, src + at, n);
    // Whole pages inside the copied range only: the bytes around them may share a page with
    // other live data.
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(src + at) + page - 1) & ~(page - 1);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(src + at + n) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
  return out;
}

}  // namespace quenlor_core::owned_bytes
