// Many meshes packed at once, without JSON or Base64, into the byte forms of the wire blobs
// (little-endian f32 coordinates, little-endian i32 indices), concatenated, with the byte range
// of every mesh. Every span, every mesh and every size is checked under the caller's limits
// before a byte is written; nothing partial is ever returned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::packing_batch {

// One mesh: which part of each source belongs to it. Spans follow each other without gap or
// overlap in both sources, in mesh order, and cover both sources exactly.
struct MeshInputSpan {
  std::uint64_t coordinate_start;
  std::uint64_t coordinate_count;  // three per vertex
  std::uint64_t index_start;
  std::uint64_t index_count;  // three per triangle; each index counts from the mesh's own first vertex
};

// Every limit may be met exactly.
struct MeshBatchLimits {
  std::uint64_t max_meshes;
  std::uint64_t max_coordinate_values;
  std::uint64_t max_indices;
  std::uint64_t max_output_bytes;
};

// One mesh's place in the output: the span numbers times 4.
struct MeshByteSpan {
  std::uint64_t coordinate_offset;
  std::uint64_t coordinate_length;
  std::uint64_t index_offset;
  std::uint64_t index_length;
  friend bool operator==(const MeshByteSpan&, const MeshByteSpan&) = default;
};

struct PackedMeshBatch {
  std::vector<std::uint8_t> coordinate_bytes;  // f32 LE, source order
  std::vector<std::uint8_t> index_bytes;       // i32 LE, source order, still local to their mesh
  std::vector<MeshByteSpan> spans;
};

class MeshBatchError {
 public:
  enum class Kind : std::uint8_t {
    MeshCount, SourceCount, SpanOverflow, SpanStart, SpanEnd, Coverage, ByteOverflow, OutputLimit, Mesh, Reserve,
  };
  enum class Source : std::uint8_t { Coordinate, Index };

  static MeshBatchError mesh_count(std::uint64_t count, std::uint64_t limit) { return {Kind::MeshCount, Source::Coordinate, count, limit}; }
  static MeshBatchError source_count(Source s, std::uint64_t count, std::uint64_t limit) { return {Kind::SourceCount, s, count, limit}; }
  static MeshBatchError span_overflow(std::uint64_t mesh, Source s) { return {Kind::SpanOverflow, s, mesh}; }
  static MeshBatchError span_start(std::uint64_t mesh, Source s, std::uint64_t start, std::uint64_t expected) { return {Kind::SpanStart, s, mesh, start, expected}; }
  static MeshBatchError span_end(std::uint64_t mesh, Source s, std::uint64_t end, std::uint64_t length) { return {Kind::SpanEnd, s, mesh, end, length}; }
  static MeshBatchError coverage(Source s, std::uint64_t covered, std::uint64_t length) { return {Kind::Coverage, s, covered, length}; }
  static MeshBatchError byte_overflow() { return {Kind::ByteOverflow, Source::Coordinate}; }
  static MeshBatchError output_limit(std::uint64_t size, std::uint64_t limit) { return {Kind::OutputLimit, Source::Coordinate, size, limit}; }
  static MeshBatchError mesh(std::uint64_t mesh, const GeoError& e) { return {Kind::Mesh, Source::Coordinate, mesh, 0, 0, e.message()}; }
  // what: "coordinate", "index" or "mesh-span"
  static MeshBatchError reserve(std::uint64_t size, std::string what) { return {Kind::Reserve, Source::Coordinate, size, 0, 0, std::move(what)}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  friend bool operator==(const MeshBatchError&, const MeshBatchError&) = default;

 private:
  MeshBatchError(Kind k, Source s, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0, std::string t = {})
      : kind_(k), source_(s), a_(a), b_(b), c_(c), text_(std::move(t)) {}
  Kind kind_;
  Source source_;
  std::uint64_t a_, b_, c_;
  std::string text_;
};

std::expected<PackedMeshBatch, MeshBatchError> pack_mesh_batch_checked(std::span<const double> coordinates,
                                                                       std::span<const std::uint32_t> indices,
                                                                       std::span<const MeshInputSpan> spans,
                                                                       const MeshBatchLimits& limits);

// The checks alone (every step before writing): the byte spans of a batch that passes. Callers
// that own their output storage follow with write_batch.
std::expected<std::vector<MeshByteSpan>, MeshBatchError> check_mesh_batch(std::span<const double> coordinates,
                                                                          std::span<const std::uint32_t> indices,
                                                                          std::span<const MeshInputSpan> spans,
                                                                          const MeshBatchLimits& limits);

// Writes every coordinate as f32 LE to `coordinate_out` (4 bytes each) and every index as i32 LE
// to `index_out`; only valid for sources that passed check_mesh_batch.
void write_batch(std::span<const double> coordinates, std::span<const std::uint32_t> indices,
                 std::uint8_t* coordinate_out, std::uint8_t* index_out) noexcept;

// Advice for a large buffer about to be written front to back for the first time: huge pages on
// its interior turn thousands of first-touch page faults into a few. Only buffers of 32 MiB and
// more are advised: the C allocators map those on their own, so the advice ends with the
// buffer, while a smaller buffer lies in a heap the allocator keeps, where the advice would stay
// on the range and make every later allocation there fault in whole large pages (each one zeroed
// at once, expensive where the host backs memory lazily). Changes nothing else; the system may
// ignore it.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// The writing step, called only after the checks: reserves both outputs at their exact sizes
// (Reserve on failure) and writes every coordinate as f32 and every index as i32.
std::expected<PackedMeshBatch, MeshBatchError> emit_batch(std::span<const double> coordinates,
                                                          std::span<const std::uint32_t> indices,
                                                          std::vector<MeshByteSpan> byte_spans,
                                                          std::uint64_t coordinate_byte_size,
                                                          std::uint64_t index_byte_size);

}  // namespace ql_geo::packing_batch
