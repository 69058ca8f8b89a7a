/*
 * Partitions meshes stored as one flat little-endian f64 buffer, where ids[i] owns the elements
 * from offsets[i] to offsets[i + 1]. partition_f64 validates the extents and the offsets before
 * reading any coordinate. It then computes each mesh's box centre straight from the bytes and
 * hands it to facade_ownership::decide, recording positions rather than copies of ids. document
 * turns those positions back into ids and writes the same shape as the JSON route, with "packed"
 * always empty.
 */
#include "ql_geo/tiling/facade_ownership_buffers/facade_ownership_buffers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/le/le.hpp"

namespace ql_geo::tiling::facade_ownership_buffers {
namespace {

using facade_ownership::CoreExtent;
using facade_ownership::Decision;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double f64_at(const char* base, std::size_t i) noexcept {
  // Element i starts at byte 8 × i, and the load fixes the byte order whatever the host's is.
  return std::bit_cast<double>(ql_base::le::load<std::uint64_t>(base + 8 * i));
}

// The centre of elements [from, to): as facade_ownership::centre, read from the bytes.
std::pair<double, double> centre(const char* base, std::size_t from, std::size_t to) noexcept {
  double lo_x = kNaN, hi_x = kNaN, lo_y = kNaN, hi_y = kNaN;
  bool finite = true;
  // Steps by 3 from the mesh start, so x sits at from, from + 3, and so on, and z is never read.
  for (std::size_t i = from; i < to; i += 3) {
    const double x = f64_at(base, i);
    finite = finite && std::isfinite(x);
    lo_x = i == from ? x : std::min(lo_x, x);
    hi_x = i == from ? x : std::max(hi_x, x);
    // A mesh whose last point lacks a y stops here. A one-element mesh keeps a NaN cy, which
    // decide sends to context.
    if (i + 1 < to) {
      const double y = f64_at(base, i + 1);
      finite = finite && std::isfinite(y);
      lo_y = i == from ? y : std::min(lo_y, y);
      hi_y = i == from ? y : std::max(hi_y, y);
    }
  }
  // Unlike the JSON route, the loop does not stop at the first non-finite value. The flag gives
  // the same NaN centre once the whole mesh is read.
  if (!finite) return {kNaN, kNaN};
  return {(lo_x + hi_x) * 0.5, (lo_y + hi_y) * 0.5};
}

}  // namespace

std::expected<IndexPartition, std::string> partition_f64(std::span<const std::string> ids,
                                                         std::string_view coordinate_bytes,
                                                         std::span<const std::uint32_t> offsets, CoreExtent core,
                                                         CoreExtent nominal) {
  if (!core.valid()) return std::unexpected(core.why_invalid("core"));
  if (!nominal.valid()) return std::unexpected(nominal.why_invalid("nominal"));
  // Whole elements only: a 24-byte buffer holds 3 values, x, y and z of one point.
  const std::size_t count = coordinate_bytes.size() / 8;
  if (offsets.size() != ids.size() + 1)
    return std::unexpected("offsets must name the start of every mesh and the end of the last:              " +
                           std::to_string(ids.size()) + " ids need " + std::to_string(ids.size() + 1) +
                           " offsets, got " + std::to_string(offsets.size()));
  // The size check above guarantees at least one offset, so front() and back() are defined even
  // with no ids.
  if (offsets.front() != 0) return std::unexpected("the first offset must be 0, got " + std::to_string(offsets.front()));
  if (offsets.back() != count)
    return std::unexpected("the last offset must be the coordinate count: got " + std::to_string(offsets.back()) +
                           ", buffer holds " + std::to_string(count));
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1])
      return std::unexpected("offsets must not go backwards: " + std::to_string(offsets[i - 1]) + " then " +
                             std::to_string(offsets[i]));
  IndexPartition p;
  p.core.reserve(ids.size());
  const char* base = coordinate_bytes.data();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Two equal offsets mean a mesh with no elements.
    if (offsets[i] == offsets[i + 1])
      return std::unexpected(ids[i] +
                             " has no coordinates on the buffer route; an empty mesh is decided by "
                             "partition_facade_core_context, which can read the rest of the mesh");
    const auto at = static_cast<std::uint32_t>(i);
    switch (facade_ownership::decide(centre(base, offsets[i], offsets[i + 1]), core, nominal)) {
      case Decision::Core: p.core.push_back(at); break;
      // Shrink-band positions are also in context. Because i rises, each list stays ascending.
      case Decision::ShrinkBand: p.shrink_band.push_back(at); [[fallthrough]];
      case Decision::Context: p.context.push_back(at); break;
    }
  }
  return p;
}

std::string document(std::span<const std::string> ids, const IndexPartition& p) {
  // The fixed text is 53 bytes, within 64. Each id adds its escaped size plus one for a comma. The
  // buffer is written through a raw pointer, so this count must cover every byte written.
  std::size_t size = 64;
  for (const auto* list : {&p.core, &p.context, &p.shrink_band})
    for (std::uint32_t i : *list) size += ql_base::json::escaped_size(ids[i]) + 1;
  std::string out;
  // The callback returns the number of bytes actually written, which trims the string to its real
  // length.
  out.resize_and_overwrite(size, [&](char* begin, std::size_t) {
    char* q = begin;
    const auto text = [&](std::string_view t) {
      std::copy(t.begin(), t.end(), q);
      q += t.size();
    };
    const auto list = [&](std::string_view key, const std::vector<std::uint32_t>& at) {
      text(key);
      *q++ = '[';
      for (std::size_t k = 0; k < at.size(); ++k) {
        if (k) *q++ = ',';
        q = ql_base::json::write_string(q, ids[at[k]]);
      }
      *q++ = ']';
    };
    list("{\"core\":", p.core);
    list(",\"context\":", p.context);
    list(",\"shrink_band\":", p.shrink_band);
    text(",\"packed\":[]}");
    return static_cast<std::size_t>(q - begin);
  });
  return out;
}

}  // namespace ql_geo::tiling::facade_ownership_buffers
