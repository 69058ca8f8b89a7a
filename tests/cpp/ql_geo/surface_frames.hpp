// Surface frames for the tests: little-endian section bytes, schema-1 and schema-2 layouts as
// part lists, and whole frames written with the project's frame writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_frame/types.hpp"

namespace surface_frames {

using ql_geo::binary_frame::Dtype;
using ql_geo::binary_frame::FrameSection;

template <class T>
std::string le(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::size_t k = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * k++, &v, sizeof(T));
  return out;
}
template <class T>
std::string le(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

struct Part {
  std::uint16_t role = 0;
  Dtype dtype = Dtype::U8;
  std::uint64_t count = 0;
  std::string bytes;
};

inline Part part(std::uint16_t role, Dtype dtype, std::string bytes) {
  const auto size = ql_geo::binary_frame::types::dtype_size(dtype);
  return Part{role, dtype, bytes.size() / size, std::move(bytes)};
}
inline Part bitmap(std::uint16_t role, std::string bytes) { return part(role, Dtype::U8, std::move(bytes)); }

// Views of the parts (valid while the parts live).
inline std::vector<FrameSection> sections(const std::vector<Part>& parts) {
  std::vector<FrameSection> out;
  for (const auto& p : parts) out.push_back(FrameSection{p.bytes, p.count, p.role, p.dtype});
  return out;
}

// A whole frame of any family, written by the raw writer.
inline std::string frame(const std::string& metadata, const std::vector<Part>& parts, std::uint16_t family = 4) {
  auto secs = sections(parts);
  std::uint64_t total = 32 + 32 * secs.size() + ql_geo::binary_frame::types::align8(metadata.size());
  for (const auto& s : secs) total += ql_geo::binary_frame::types::align8(s.payload.size());
  auto bytes = ql_geo::binary_frame::encode::encode_after_metadata_check(family, metadata, secs, total);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// The eleven table sections of a schema-2 frame.
struct Table {
  std::vector<std::string> ids;
  std::vector<std::uint32_t> dims;  // nu, nv per surface
  std::vector<std::uint8_t> flags;
  std::vector<double> placement;  // 9 per surface
  std::vector<double> stats;      // 4 per surface
  std::vector<std::string> buildings;
  std::vector<double> aggregates;  // 3 per building
  std::vector<std::string> warnings;

  static void texts(const std::vector<std::string>& t, std::string& bytes, std::vector<std::uint32_t>& offsets) {
    offsets = {0};
    for (const auto& s : t) {
      bytes += s;
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    }
  }

  std::vector<Part> parts() const {
    std::string idb, bb, wb;
    std::vector<std::uint32_t> io, bo, wo;
    texts(ids, idb, io);
    texts(buildings, bb, bo);
    texts(warnings, wb, wo);
    return {part(8, Dtype::U8, idb),
            part(9, Dtype::U32, le(io)),
            part(10, Dtype::U32, le(dims)),
            part(11, Dtype::U8, std::string(flags.begin(), flags.end())),
            part(12, Dtype::F64, le(placement)),
            part(13, Dtype::F64, le(stats)),
            part(14, Dtype::U8, bb),
            part(15, Dtype::U32, le(bo)),
            part(16, Dtype::F64, le(aggregates)),
            part(17, Dtype::U8, wb),
            part(18, Dtype::U32, le(wo))};
  }
};

// One surface "s" of nu × nv cells with a unit placement and finite statistics.
inline Table one_surface(std::uint32_t nu, std::uint32_t nv, std::uint8_t flags = 0) {
  Table t;
  t.ids = {"s"};
  t.dims = {nu, nv};
  t.flags = {flags};
  t.placement = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  t.stats = {0.5, 2, 1, 3};
  return t;
}

inline std::vector<Part> concat(std::vector<Part> a, const std::vector<Part>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace surface_frames
