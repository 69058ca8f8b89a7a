// Test frames: result frames laid out by the container's raw writer from typed columns.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"

namespace result_frames {

namespace bf = ql_geo::binary_frame;
using bf::Dtype;

struct Section {
  std::uint16_t role;
  Dtype dtype;
  std::string bytes;
};

template <class T>
std::string le(std::initializer_list<T> values) {
  // Copies each value's bytes in host order, one after another.
  std::string out(values.size() * sizeof(T), '\0');
  std::size_t at = 0;
  for (T v : values) {
    std::memcpy(out.data() + at, &v, sizeof(T));
    at += sizeof(T);
  }
  return out;
}
template <class T>
std::string le(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  // Skips memcpy on an empty vector, whose data() may be null.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
// Each value is cut to one byte.
inline std::string u8s(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string frame(std::uint16_t family, std::string_view metadata, const std::vector<Section>& sections) {
  std::vector<bf::FrameSection> list;
  // Total size: a 32-byte header, 32 bytes per section entry, and the metadata padded to a
  // multiple of 8 (10 bytes take 16).
  std::uint64_t total = 32 + 32 * sections.size() + (metadata.size() + 7) / 8 * 8;
  for (const auto& s : sections) {
    const std::uint64_t size = bf::types::dtype_size(s.dtype);
    // Element count is the byte length divided by the dtype size; each payload is padded to 8 like
    // the metadata.
    list.push_back({s.bytes, s.bytes.size() / size, s.role, s.dtype});
    total += (s.bytes.size() + 7) / 8 * 8;
  }
  auto bytes = bf::encode::encode_after_metadata_check(family, metadata, list, total);
  // A refused frame turns into an empty string.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// Limits large enough not to stop any test frame.
inline bf::FrameLimits roomy() { return {std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1u << 30, 1u << 20, 64}; }

inline bf::DecodedFrame decoded(const std::string& bytes) {
  auto f = bf::decode::decode_frame(bytes, roomy());
  // A decode failure gives a default DecodedFrame.
  return f ? *f : bf::DecodedFrame{};
}

}  // namespace result_frames
