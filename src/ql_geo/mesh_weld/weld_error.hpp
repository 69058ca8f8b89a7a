// The error of the exact weld, of mesh cleaning and of batch cleaning. Its texts reach hosts
// unchanged, so each variant keeps exactly the values its message needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ql_geo::mesh_weld {

class WeldError {
 public:
  enum class Kind : std::uint8_t {
    NonFinite,
    IndexOutOfRange,
    TooManyVertices,
    InvalidBatchOffsets,
    BatchTotalOverflow,
  };

  // `vertex`: 0-based input position index.
  static WeldError non_finite(std::uint64_t vertex) { return {Kind::NonFinite, vertex, 0, {}}; }
  static WeldError index_out_of_range(std::uint32_t index, std::uint64_t vertices) {
    return {Kind::IndexOutOfRange, index, vertices, {}};
  }
  static WeldError too_many_vertices(std::uint64_t count) { return {Kind::TooManyVertices, count, 0, {}}; }
  static WeldError invalid_batch_offsets(std::string detail) {
    return {Kind::InvalidBatchOffsets, 0, 0, std::move(detail)};
  }
  // `what`: "vertex" or "triangle".
  static WeldError batch_total_overflow(std::string_view what, std::uint64_t total) {
    return {Kind::BatchTotalOverflow, total, 0, std::string(what)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const WeldError&, const WeldError&) = default;

 private:
  WeldError(Kind kind, std::uint64_t a, std::uint64_t b, std::string text)
      : kind_(kind), a_(a), b_(b), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string text_;
};

}  // namespace ql_geo::mesh_weld
