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

// Hands the whole pages inside [data, data + size) back to the system; the bytes there read as
// zero afterwards. Only whole pages inside the range: the bytes around them may share a page
// with other live data. Freed memory is held for reuse while a call runs (release.hpp), so a
// buffer whose bytes were copied out must be let go of this way to leave the resident size.
inline void drop_pages(void* data, std::size_t size) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// A new `bytes` holding a large buffer that the caller discards right after: copied in chunks,
// and the pages of each copied chunk handed back to the system at once, so that the buffer and
// its copy are never both resident (a 2 GiB column does not peak at 4 GiB). The buffer's bytes
// are undefined afterwards (zero where pages were dropped); only freeing it remains. Each chunk
// is copied in pieces on the shared pool, where the first touch of the copy's fresh pages is
// paid in parallel.
inline PyObject* bytes_releasing(void* data, std::size_t size) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  char* dst = PyBytes_AsString(out);
  auto* src = static_cast<char*>(data);
  // The copy's pages fault in as it is written, one per 2 MiB where large pages can be had.
  ql_base::parallel::large_pages(dst, size);
  constexpr std::size_t kChunk = std::size_t{16} << 20, kPiece = std::size_t{1} << 21;
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::size_t n = std::min(kChunk, size - at);
    if (n < 2 * kPiece) {
      std::memcpy(dst + at, src + at, n);
    } else {
      ql_base::parallel::for_each_index((n + kPiece - 1) / kPiece, [&](std::size_t i) {
        const std::size_t from = at + i * kPiece;
        std::memcpy(dst + from, src + from, std::min(kPiece, at + n - from));
      });
    }
    drop_pages(src + at, n);
  }
  return out;
}

// `joined` for pieces that are not needed afterwards: each piece is let go of as soon as it is
// placed, so the text is resident once, not twice (the pieces are emptied).
inline PyObject* joined_releasing(std::vector<std::string>& pieces) {
  std::size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) return errors::pending_or_system_error();
  char* dst = PyBytes_AsString(out);
  std::vector<std::size_t> at(pieces.size());
  for (std::size_t k = 1; k < pieces.size(); ++k) at[k] = at[k - 1] + pieces[k - 1].size();
  ql_base::parallel::for_each_index(pieces.size(), [&](std::size_t k) {
    std::string& piece = pieces[k];
    // In steps, each let go of at once: what is resident twice is a step per thread, not a
    // piece per thread.
    constexpr std::size_t kStep = std::size_t{1} << 20;
    for (std::size_t from = 0; from < piece.size(); from += kStep) {
      const std::size_t n = std::min(kStep, piece.size() - from);
      std::memcpy(dst + at[k] + from, piece.data() + from, n);
      drop_pages(piece.data() + from, n);
    }
    drop_pages(piece.data(), piece.capacity());
    std::string().swap(piece);
  });
  return out;
}

// A new `str` holding the UTF-8 text of `pieces`, each piece let go of once it is decoded. The
// stable interface cannot write into a string's storage, so the pieces are decoded one by one
// and appended to the result, which the interpreter grows in place while it is the only
// reference (a large block grows by remapping, not by copying): the text is resident about once
// plus a piece, where decoding it joined would hold it three times. A character cut by a piece
// boundary is carried into the next piece.
inline PyObject* joined_str_releasing(std::vector<std::string>& pieces) {
  PyObject* out = PyUnicode_FromStringAndSize("", 0);
  if (!out) return nullptr;
  // Decodes [data, data + size) as far as whole characters go and appends them to `out`; false
  // with the interpreter's error set (and `out` gone) on failure.
  auto append = [&](const char* data, std::size_t size, Py_ssize_t& used) {
    // The interpreter's all-ASCII path returns without writing `used`: a text it left untouched
    // was decoded whole.
    used = -1;
    PyObject* part = PyUnicode_DecodeUTF8Stateful(data, static_cast<Py_ssize_t>(size), "strict", &used);
    if (!part) {
      Py_CLEAR(out);
      return false;
    }
    if (used < 0) used = static_cast<Py_ssize_t>(size);
    PyUnicode_Append(&out, part);  // `out` becomes null with an error set on failure
    Py_DECREF(part);
    return out != nullptr;
  };
  std::string carry;  // the start of a character cut by a piece boundary
  for (std::string& piece : pieces) {
    std::size_t from = 0;
    if (!carry.empty()) {
      std::string joint = carry;
      joint.append(piece, 0, std::min<std::size_t>(3, piece.size()));
      Py_ssize_t used = 0;
      if (!append(joint.data(), joint.size(), used)) return nullptr;
      from = std::min<std::size_t>(3, piece.size());
      carry.assign(joint, static_cast<std::size_t>(used));
      if (static_cast<std::size_t>(used) >= joint.size() - from) {
        from = static_cast<std::size_t>(used) - (joint.size() - from);
        carry.clear();
      }
    }
    if (carry.empty() && from < piece.size()) {
      Py_ssize_t used = 0;
      if (!append(piece.data() + from, piece.size() - from, used)) return nullptr;
      carry.assign(piece, from + static_cast<std::size_t>(used));
    }
    drop_pages(piece.data(), piece.capacity());
    std::string().swap(piece);
  }
  if (!carry.empty()) {
    // The text ends inside a character: decoding the rest whole raises the interpreter's error.
    Py_DECREF(out);
    return PyUnicode_DecodeUTF8(carry.data(), static_cast<Py_ssize_t>(carry.size()), "strict");
  }
  return out;
}

}  // namespace quenlor_core::owned_bytes
