/*
 * Checks a batch of meshes laid end to end in two shared sources, then writes them out as
 * concatenated f32 coordinate bytes and 32-bit index bytes. check_mesh_batch applies the caller's
 * limits first. It then walks the spans in mesh order, checking that each one follows the last,
 * stays in bounds and passes check_mesh, and finally sizes the output and turns element spans into
 * byte spans. emit_batch reserves both buffers, has the pool map them, and hands them to
 * write_batch. pack_mesh_batch_checked runs check then emit in that order, and write_batch is only
 * valid for sources that check_mesh_batch accepted.
 */
#include "ql_geo/packing_batch/packing_batch.hpp"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::packing_batch {

static_assert(std::endian::native == std::endian::little, "blob lanes are copied as little-endian bytes");

namespace {

constexpr std::uint64_t kByteSpanLimit = std::uint64_t{1} << 62;  // times 4 must stay below 2^64
// 2^31: an index at or above this would read as negative to a consumer taking the lane as signed
// i32.
constexpr std::uint32_t kPortableLimit = 0x80000000u;

const char* source_text(MeshBatchError::Source s) {
  return s == MeshBatchError::Source::Coordinate ? "coordinate" : "index";
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

// A NaN or infinite input, or a finite double that rounds to 100000.0f or more, fails the
// comparison.
inline bool f32_in_range(double c) { return std::fabs(static_cast<float>(c)) < 100000.0f; }

// Checks 9 to 12 for one mesh, in their order. The common case (a good mesh) costs one
// branch-free pass over its coordinates and one over its indices; only a failing mesh is
// scanned again to find which rule fails first and where.
std::expected<void, GeoError> check_mesh(std::span<const double> coords, std::span<const std::uint32_t> idx) {
  // The fast pass only gathers summaries: whether every coordinate fits, and the largest index.
  // Both loops have no early exit.
  bool all_in_range = true;
  for (const double c : coords) all_in_range &= f32_in_range(c);
  std::uint32_t max_index = 0;
  for (const std::uint32_t i : idx) max_index = std::max(max_index, i);
  const std::uint64_t vertices = coords.size() / 3;
  // An empty index list is always in the mesh, even with zero vertices. A mesh with no vertices
  // but any index fails, because max_index < 0 cannot hold.
  const bool indices_in_mesh = idx.empty() || max_index < vertices;
  // The portable bound is tested separately because a mesh may have more than 2^31 vertices, so
  // being inside the mesh does not imply being below 2^31.
  if (all_in_range && indices_in_mesh && max_index < kPortableLimit) [[likely]]
    return {};

  // The slow scans run in rule order: a non-finite coordinate is reported before a bad index, even
  // when the bad index comes earlier in its own source.
  if (!all_in_range)
    for (const double c : coords)
      if (!std::isfinite(c)) return std::unexpected(GeoError::coordinate_range(c));
  if (!indices_in_mesh)
    for (const std::uint32_t i : idx)
      if (i >= vertices) return std::unexpected(GeoError::index_out_of_range(i, vertices));
  // Only finite coordinates remain here, so this reports the first one whose f32 magnitude reaches
  // 100000.
  if (!all_in_range)
    for (const double c : coords)
      if (!f32_in_range(c)) return std::unexpected(GeoError::coordinate_range(c));
  for (const std::uint32_t i : idx)
    if (i >= kPortableLimit) return std::unexpected(GeoError::portable_index_range(i));
  return {};
}

}  // namespace

// a_, b_ and c_ mean different things per Kind, matching the argument order of each factory. text_
// holds the GeoError message for Mesh and the buffer name for Reserve.
std::string MeshBatchError::message() const {
  switch (kind_) {
    case Kind::MeshCount:
      return "mesh count " + dec(a_) + " exceeds the configured limit of " + dec(b_);
    case Kind::SourceCount:
      return std::string(source_text(source_)) + " source count " + dec(a_) + " exceeds the configured limit of " + dec(b_);
    case Kind::SpanOverflow:
      return "mesh " + dec(a_) + " " + source_text(source_) + " span arithmetic overflowed";
    case Kind::SpanStart:
      return "mesh " + dec(a_) + " " + source_text(source_) + " span starts at " + dec(b_) + ", expected " + dec(c_);
    case Kind::SpanEnd:
      return "mesh " + dec(a_) + " " + source_text(source_) + " span ends at " + dec(b_) + ", beyond source count " + dec(c_);
    case Kind::Coverage:
      return std::string(source_text(source_)) + " spans cover " + dec(a_) + " values, but the source has " + dec(b_);
    case Kind::ByteOverflow:
      return "packed byte-count arithmetic overflowed";
    case Kind::OutputLimit:
      return "packed output is " + dec(a_) + " bytes, above the configured limit of " + dec(b_) + " bytes";
    case Kind::Mesh:
      return "mesh " + dec(a_) + ": " + text_;
    case Kind::Reserve:
      return "could not reserve " + dec(a_) + " bytes for " + text_ + " output";
  }
  return {};
}

std::expected<std::vector<MeshByteSpan>, MeshBatchError> check_mesh_batch(std::span<const double> coordinates,
                                                                          std::span<const std::uint32_t> indices,
                                                                          std::span<const MeshInputSpan> spans,
                                                                          const MeshBatchLimits& limits) {
  using E = MeshBatchError;
  using S = MeshBatchError::Source;
  // Limits are tested with `>`, so a count equal to its limit passes.
  if (spans.size() > limits.max_meshes) return std::unexpected(E::mesh_count(spans.size(), limits.max_meshes));
  if (coordinates.size() > limits.max_coordinate_values)
    return std::unexpected(E::source_count(S::Coordinate, coordinates.size(), limits.max_coordinate_values));
  if (indices.size() > limits.max_indices)
    return std::unexpected(E::source_count(S::Index, indices.size(), limits.max_indices));

  // ec and ei are where the next span must start in each source. They advance only after a mesh
  // passes every check.
  std::uint64_t ec = 0, ei = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const MeshInputSpan& m = spans[k];
    std::uint64_t c_end = 0, i_end = 0;
    // A start plus a count that wraps past 2^64 is reported before any start or end check, so the
    // later comparisons never see a wrapped end.
    if (__builtin_add_overflow(m.coordinate_start, m.coordinate_count, &c_end))
      return std::unexpected(E::span_overflow(k, S::Coordinate));
    if (__builtin_add_overflow(m.index_start, m.index_count, &i_end)) return std::unexpected(E::span_overflow(k, S::Index));
    // Spans must be gapless. For example, after a first span of 9 coordinates, the second must
    // start at exactly 9.
    if (m.coordinate_start != ec) return std::unexpected(E::span_start(k, S::Coordinate, m.coordinate_start, ec));
    if (c_end > coordinates.size()) return std::unexpected(E::span_end(k, S::Coordinate, c_end, coordinates.size()));
    if (m.index_start != ei) return std::unexpected(E::span_start(k, S::Index, m.index_start, ei));
    if (i_end > indices.size()) return std::unexpected(E::span_end(k, S::Index, i_end, indices.size()));
    // Length rules come only after the bounds checks, so subspan below is never taken outside a
    // source.
    if (m.coordinate_count % 3 != 0) return std::unexpected(E::mesh(k, GeoError::coordinates_length(m.coordinate_count)));
    if (m.index_count % 3 != 0) return std::unexpected(E::mesh(k, GeoError::indices_length(m.index_count)));
    if (auto ok = check_mesh(coordinates.subspan(m.coordinate_start, m.coordinate_count),
                             indices.subspan(m.index_start, m.index_count));
        !ok)
      return std::unexpected(E::mesh(k, ok.error()));
    ec = c_end;
    ei = i_end;
  }
  // After the loop, any values left over past the last span fail coverage. With no spans, any
  // non-empty source fails here.
  if (ec != coordinates.size()) return std::unexpected(E::coverage(S::Coordinate, ec, coordinates.size()));
  if (ei != indices.size()) return std::unexpected(E::coverage(S::Index, ei, indices.size()));

  // Total output is 4 bytes per coordinate and per index. For example, 9 coordinates and 3 indices
  // give 48 bytes.
  std::uint64_t values = 0, output = 0;
  if (__builtin_add_overflow(std::uint64_t{coordinates.size()}, std::uint64_t{indices.size()}, &values) ||
      __builtin_mul_overflow(values, std::uint64_t{4}, &output))
    return std::unexpected(E::byte_overflow());
  if (output > limits.max_output_bytes) return std::unexpected(E::output_limit(output, limits.max_output_bytes));

  std::vector<MeshByteSpan> byte_spans;
  try {
    byte_spans.reserve(spans.size());
  } catch (const std::bad_alloc&) {
    // 32 bytes per mesh span, the size of four u64 fields.
    return std::unexpected(E::reserve(std::uint64_t{spans.size()} * 32, "mesh-span"));
  }
  for (const MeshInputSpan& m : spans) {
    // Values at or above 2^62 would wrap when multiplied by 4, so they are refused before the
    // multiplication.
    if (m.coordinate_start >= kByteSpanLimit || m.coordinate_count >= kByteSpanLimit ||
        m.index_start >= kByteSpanLimit || m.index_count >= kByteSpanLimit)
      return std::unexpected(E::byte_overflow());
    // Offsets and lengths are the element numbers times 4. For example, spans {0,9,0,3} and
    // {9,6,3,6} become {0,36,0,12} and {36,24,12,24}.
    byte_spans.push_back({m.coordinate_start * 4, m.coordinate_count * 4, m.index_start * 4, m.index_count * 4});
  }
  return byte_spans;
}

std::expected<PackedMeshBatch, MeshBatchError> pack_mesh_batch_checked(std::span<const double> coordinates,
                                                                       std::span<const std::uint32_t> indices,
                                                                       std::span<const MeshInputSpan> spans,
                                                                       const MeshBatchLimits& limits) {
  auto byte_spans = check_mesh_batch(coordinates, indices, spans, limits);
  if (!byte_spans) return std::unexpected(byte_spans.error());
  // These products cannot overflow, because check_mesh_batch already bounded (coordinates +
  // indices) * 4.
  return emit_batch(coordinates, indices, std::move(*byte_spans), std::uint64_t{coordinates.size()} * 4,
                    std::uint64_t{indices.size()} * 4);
}

void write_batch(std::span<const double> coordinates, std::span<const std::uint32_t> indices,
                 std::uint8_t* coordinate_out, std::uint8_t* index_out) noexcept {
  // Coordinates are narrowed into a 4 KiB stack block and copied to the output one block at a
  // time. The bytes are laid out little-endian, as the static_assert requires.
  constexpr std::size_t kBlock = 1024;
  float block[kBlock];
  for (std::size_t at = 0; at < coordinates.size(); at += kBlock) {
    const std::size_t m = std::min(kBlock, coordinates.size() - at);
    for (std::size_t j = 0; j < m; ++j) block[j] = static_cast<float>(coordinates[at + j]);
    std::memcpy(coordinate_out + at * 4, block, m * 4);
  }
  // Indices are copied as raw u32 bytes, which equal their i32 form because all of them are below
  // 2^31. The guard keeps memcpy from being given the data pointer of an empty span, which may be
  // null.
  if (!indices.empty()) std::memcpy(index_out, indices.data(), indices.size() * 4);
}

// Only whole 2 MiB pages inside the buffer are advised. For example, 32 MiB at an address 4 KiB
// past a 2 MiB boundary advises the 30 MiB between the first and last interior boundaries. The
// madvise result is ignored.
void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::size_t kOwnMapping = std::size_t{32} << 20;
  if (size < kOwnMapping) return;
  // The start is rounded up and the end rounded down, so the advised range never reaches outside
  // the buffer.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

std::expected<PackedMeshBatch, MeshBatchError> emit_batch(std::span<const double> coordinates,
                                                          std::span<const std::uint32_t> indices,
                                                          std::vector<MeshByteSpan> byte_spans,
                                                          std::uint64_t coordinate_byte_size,
                                                          std::uint64_t index_byte_size) {
  PackedMeshBatch out;
  out.spans = std::move(byte_spans);
  // Both buffers are mapped on the pool before they are cleared and written: the first touch of
  // each fresh page, not the writing, is what a large batch costs on one thread.
  try {
    // reserve fixes the storage before any element exists, so data() already points at the final
    // buffer when it is advised and populated. resize then value-initialises it in place, without
    // moving it.
    out.coordinate_bytes.reserve(coordinate_byte_size);
    advise_huge_pages(out.coordinate_bytes.data(), coordinate_byte_size);
    ql_base::parallel::populate(out.coordinate_bytes.data(), coordinate_byte_size);
    out.coordinate_bytes.resize(coordinate_byte_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(MeshBatchError::reserve(coordinate_byte_size, "coordinate"));
  } catch (const std::length_error&) {
    return std::unexpected(MeshBatchError::reserve(coordinate_byte_size, "coordinate"));
  }
  try {
    out.index_bytes.reserve(index_byte_size);
    advise_huge_pages(out.index_bytes.data(), index_byte_size);
    ql_base::parallel::populate(out.index_bytes.data(), index_byte_size);
    out.index_bytes.resize(index_byte_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(MeshBatchError::reserve(index_byte_size, "index"));
  } catch (const std::length_error&) {
    return std::unexpected(MeshBatchError::reserve(index_byte_size, "index"));
  }
  // The checks have passed: every value fits its lane, so the packing cannot fail.
  const std::size_t nc = std::min<std::size_t>(coordinates.size(), coordinate_byte_size / 4);
  // Clamping to each buffer's lane count means write_batch never writes past either buffer, even
  // when a byte size is smaller than its source.
  const std::size_t ni = std::min<std::size_t>(indices.size(), index_byte_size / 4);
  write_batch(coordinates.first(nc), indices.first(ni), out.coordinate_bytes.data(), out.index_bytes.data());
  return out;
}

}  // namespace ql_geo::packing_batch
