// libFuzzer target: the surface frame validators. An input whose first byte is even is a frame
// as it stands; an odd first byte picks one of two valid frames (schema 1 and schema 2) and the
// rest of the input is a list of (offset, xor) byte pairs applied to it, so that mutations
// reach the checks behind the container. Both validators must agree on every frame, and the
// frame route into columns must keep the column invariants.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_frame_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"

namespace {

namespace bf = ql_geo::binary_frame;
using bf::Dtype;

template <class T>
std::string le(std::vector<T> v) {
  std::string out(v.size() * sizeof(T), '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

struct Part {
  std::uint16_t role;
  Dtype dtype;
  std::string bytes;
};

std::string frame(const std::string& metadata, const std::vector<Part>& parts) {
  std::vector<bf::FrameSection> secs;
  std::uint64_t total = 32 + 32 * parts.size() + bf::types::align8(metadata.size());
  for (const auto& p : parts) {
    secs.push_back({p.bytes, p.bytes.size() / bf::types::dtype_size(p.dtype), p.role, p.dtype});
    total += bf::types::align8(p.bytes.size());
  }
  auto out = bf::encode::encode_after_metadata_check(4, metadata, secs, total);
  return out ? std::string(out->begin(), out->end()) : std::string();
}

const std::string& schema1() {
  static const std::string f = frame(
      "{\"schemaVersion\":1,\"frames\":[{\"id\":\"a\",\"shape\":[2,2],\"start\":0,\"hasCellArea\":true,"
      "\"hasCellTris\":true,\"attributes\":{\"origin\":[0,0,0]}},[\"b\",[1,1],4,false,false]],\"valueDivisor\":10,"
      "\"attributes\":{\"k\":[1]}}",
      {{1, Dtype::I16, le<std::int16_t>({1, 2, 3, 4, 0})}, {2, Dtype::U8, "\x0F"},
       {3, Dtype::F32, le<float>({1, 1, 1, 1, 0})}, {4, Dtype::U8, "\x0F"},
       {5, Dtype::U64, le<std::uint64_t>({0, 9, 9, 9, 9, 9})}, {6, Dtype::F64, le(std::vector<double>(9, 0.5))},
       {7, Dtype::U8, "\x01"}});
  return f;
}

const std::string& schema2() {
  static const std::string f = frame(
      "{\"schemaVersion\":2,\"surfaceCount\":2,\"aggregates\":true,\"buildingCount\":1,\"warningCount\":1,"
      "\"attributes\":{\"x\":null}}",
      {{1, Dtype::F16, le<std::uint16_t>({0x3C00, 0, 0x4000})}, {2, Dtype::U8, "\x05"},
       {8, Dtype::U8, "ab"}, {9, Dtype::U32, le<std::uint32_t>({0, 1, 2})},
       {10, Dtype::U32, le<std::uint32_t>({1, 2, 1, 1})}, {11, Dtype::U8, std::string(2, '\0')},
       {12, Dtype::F64, le(std::vector<double>(18, 0.0))}, {13, Dtype::F64, le(std::vector<double>(8, 1.0))},
       {14, Dtype::U8, "b"}, {15, Dtype::U32, le<std::uint32_t>({0, 1})},
       {16, Dtype::F64, le<double>({1, 2, 3})}, {17, Dtype::U8, "w"}, {18, Dtype::U32, le<std::uint32_t>({0, 1})}});
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes;
  if (size > 0 && (data[0] & 1U)) {
    bytes = (data[0] & 2U) ? schema2() : schema1();
    for (std::size_t k = 1; k + 1 < size && !bytes.empty(); k += 2) bytes[data[k] % bytes.size()] ^= static_cast<char>(data[k + 1]);
    if (size % 7 == 0 && !bytes.empty()) bytes.resize(data[size - 1] % bytes.size());
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  const bf::FrameLimits limits{1U << 20, 1U << 20, 1U << 16, 64, 32};
  auto f = bf::decode::decode_frame(bytes, limits);
  if (!f) return 0;
  auto d = ql_geo::binary_result::surface::decode_surfaces_frame(*f, 1U << 16, 1U << 16);
  auto v = ql_geo::binary_result::surface::validate_surfaces_frame(*f, 1U << 16, 1U << 16);
  if (d.has_value() != v.has_value()) std::abort();
  if (!d && !(d.error() == v.error())) std::abort();
  if (d) {
    // Every section the record names lies inside the frame.
    for (const auto* s : {&d->values, &d->validity})
      if (s->payload.data() < bytes.data() || s->payload.data() + s->payload.size() > bytes.data() + bytes.size())
        std::abort();
  } else {
    (void)d.error().message();
  }
  // The frame route into columns reads the same frame; a surface result keeps its invariants.
  auto r = ql_geo::surface_archive_qlbf::decode(bytes, {1U << 20, 1U << 16, 1U << 16, 1U << 16});
  // The route refuses every surfaces-family frame the validators refuse.
  if (!d && r && f->family == 4) std::abort();
  if (r) {
    if (auto* s = std::get_if<ql_geo::surface_archive::SurfaceJobDecode>(&*r)) {
      const std::size_t c = s->value_offsets.back();
      if (s->values.size() != c || s->cell_area.size() != c || s->grids.size() != s->ids.size()) std::abort();
      (void)s->fields_json();
    }
  } else {
    (void)r.error().message();
  }
  return 0;
}
