// Little-endian fixed-width integers in byte buffers: the one place the frame container, the
// ZIP writer and the archive reader read and write their header fields.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace ql_base::le {

// Reads a T stored little-endian at p (no alignment needed).
template <std::unsigned_integral T>
inline T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Writes v little-endian at p and returns the position just after it.
template <std::unsigned_integral T>
inline std::uint8_t* store(std::uint8_t* p, T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

}  // namespace ql_base::le
