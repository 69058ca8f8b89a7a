// The two records a capture re-synthesis is built around: the documents it reads, through one
// small interface so that a plain list and the surface join's capture group serve alike, and the
// synthesised layout of one capture, which the capture store caches and the join consumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_simprep::surface_capture {

// An indexed list of capture documents. Readers ask for each index once, in increasing order.
// Asking for an index at or beyond `count()` is a broken invariant of the caller.
class CaptureDocuments {
 public:
  virtual ~CaptureDocuments() = default;
  virtual std::size_t count() const = 0;
  // The document's bytes, valid for as long as the list lives.
  virtual std::string_view document(std::size_t index) const = 0;
};

// Documents lent by the caller, each a view that outlives the list.
class BorrowedDocuments final : public CaptureDocuments {
 public:
  explicit BorrowedDocuments(std::span<const std::string_view> documents) : documents_(documents) {}
  std::size_t count() const override { return documents_.size(); }
  std::string_view document(std::size_t index) const override;

 private:
  std::span<const std::string_view> documents_;
};

// The re-synthesised sensor layout of one capture: the ten fields of a synthesis's buffers in
// their order, then whether the capture's ground gave a terrain the synthesis ran against.
// Held by the store as a shared immutable value.
struct CaptureBuffers {
  std::vector<double> points;
  std::vector<double> normals;
  std::vector<ql_geo::surfgrid::SurfaceFrame> frames;
  std::vector<std::string> entity_hashes;
  std::string sensor_layout_hash;
  std::vector<std::string> warnings;
  std::optional<std::vector<float>> cell_area;
  std::optional<std::vector<float>> cell_tris;
  std::optional<std::vector<std::uint32_t>> cell_tris_offsets;
  std::uint64_t culled_below_terrain = 0;
  bool has_terrain = false;

  // Moves a synthesis's buffers in, field by field.
  static CaptureBuffers from_synthesized(ql_geo::surfgrid::SynthesizedBuffers&& buffers, bool has_terrain);
  // Moves the buffers out again, in a synthesis's form (which has no terrain flag).
  ql_geo::surfgrid::SynthesizedBuffers into_synthesized() &&;
};

}  // namespace ql_simprep::surface_capture
