// A buffered writer of identity preimages: fields are framed as every identity frames them
// (u64 little-endian counts and lengths, fixed-width little-endian numbers, raw text) and fed to
// SHA-256 in blocks, so a preimage of millions of small fields costs one digest update per
// block instead of one per field, and no preimage is ever held whole.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "ql_base/digest/digest.hpp"

namespace ql_geo::geo_hash {

class Preimage {
 public:
  // Starts the preimage with its domain tag (raw bytes, no length).
  explicit Preimage(std::string_view tag) { bytes(tag); }
  Preimage(const Preimage&) = delete;
  Preimage& operator=(const Preimage&) = delete;

  void u64(std::uint64_t v) {
    static_assert(std::endian::native == std::endian::little);
    raw(&v, 8);
  }
  // A 64-bit float as its exact bit pattern.
  void f64_bits(double v) { raw(&v, 8); }
  void u8(std::uint8_t v) { raw(&v, 1); }
  // A text or byte run without framing.
  void bytes(std::string_view s) { raw(s.data(), s.size()); }
  void bytes(std::span<const std::uint8_t> s) { raw(s.data(), s.size()); }
  // A variable-length field: its byte length, then its bytes.
  void framed(std::string_view s) {
    u64(s.size());
    bytes(s);
  }

  ql_base::digest::Sha256 finish() {
    flush();
    return stream_.finish();
  }

 private:
  static constexpr std::size_t kBuffer = 8192;

  void raw(const void* p, std::size_t n) {
    if (n == 0) return;  // an empty span may carry a null pointer
    if (n <= kBuffer - used_) {
      std::memcpy(buffer_ + used_, p, n);
      used_ += n;
      return;
    }
    flush();
    if (n >= kBuffer) {
      stream_.update(std::string_view(static_cast<const char*>(p), n));
      return;
    }
    std::memcpy(buffer_, p, n);
    used_ = n;
  }
  void flush() {
    if (used_ == 0) return;
    stream_.update(std::string_view(buffer_, used_));
    used_ = 0;
  }

  ql_base::digest::Sha256Stream stream_;
  char buffer_[kBuffer];
  std::size_t used_ = 0;
};

}  // namespace ql_geo::geo_hash
