// One decoded surface result in columns, whichever form it arrived in (a surface JSON document
// or a surface frame of schema 1 or 2), the caller's limits, and the error of the surface
// decoding and writing with its fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/result_archive/content.hpp"
#include "ql_geo/result_archive/error.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"
#include "ql_geo/surface_values/surface_values.hpp"

namespace ql_geo::surface_archive {

using Triple = std::array<double, 3>;

// One surface's checked grid scalars: finite axes, a finite positive grid size, finite area,
// mean and peak, nu × nv below 2^53.
struct SurfaceGrid {
  Triple u_axis{};
  Triple v_axis{};
  double grid_size = 0.0;
  double area = 0.0;
  double mean = 0.0;
  double peak = 0.0;
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
};

// The cell triangles of all surfaces: nine coordinates per triangle, `offsets` (C + 1, from 0)
// counting coordinates, `mask` 1 for a cell whose list was given (also an empty one).
struct DecodedTriangles {
  std::vector<double> values;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> mask;
};

// Cell-area and cell-tris states per surface.
inline constexpr std::uint8_t kStateAbsent = 0;
inline constexpr std::uint8_t kStateNull = 1;
inline constexpr std::uint8_t kStateArray = 2;

// W surfaces and C cells. The W-long lists have one entry per id; value_offsets starts at 0,
// never decreases and ends at C; values and cell_area hold C cells.
struct SurfaceJobDecode {
  std::string root_json;
  std::vector<std::string> ids;
  std::vector<std::uint32_t> value_offsets;
  surface_values::ValueColumn values;
  std::vector<float> cell_area;
  std::vector<std::uint8_t> cell_area_state;
  std::vector<std::uint8_t> cell_tris_state;
  std::vector<Triple> origins;
  std::vector<SurfaceGrid> grids;
  std::vector<std::uint8_t> extra;
  std::optional<std::string> stored_fields_json;  // absent for schema-2 frames
  std::optional<DecodedTriangles> triangles;

  // `[[id, {fields}], ...]`: the stored text, or one rebuilt from the columns (the nine scalar
  // members, and "cell-area":0 for a surface whose cell-area is an array).
  std::string fields_json() const;
};

// The caller's limits; they bind frames only.
struct SurfaceDecodeLimits {
  std::uint64_t max_total_bytes = 0;
  std::uint32_t max_metadata_bytes = 0;
  std::uint64_t max_cells = 0;
  std::uint64_t max_triangle_values = 0;
};

// A valid result of another shape (a grid, other JSON, a frame of another family).
struct NotSurface {};
using SurfaceArchiveOutcome = std::variant<NotSurface, SurfaceJobDecode>;

class SurfaceArchiveError {
 public:
  enum class Kind : std::uint8_t { Binary, Archive, NotUtf8, Json, RetiredField, Invalid };

  static SurfaceArchiveError binary(binary_result::BinaryResultError e) {
    return SurfaceArchiveError(Kind::Binary, std::move(e));
  }
  static SurfaceArchiveError archive(result_archive::ResultArchiveError e) {
    return SurfaceArchiveError(Kind::Archive, std::move(e));
  }
  static SurfaceArchiveError not_utf8() { return SurfaceArchiveError(Kind::NotUtf8, std::monostate{}); }
  // The JSON reader's message with its position ("{} at line {} column {}"), as one text.
  static SurfaceArchiveError json(std::string reader_message) {
    return SurfaceArchiveError(Kind::Json, std::move(reader_message));
  }
  static SurfaceArchiveError retired_field(std::string root_key) {
    return SurfaceArchiveError(Kind::RetiredField, std::move(root_key));
  }
  static SurfaceArchiveError invalid(std::string text) { return SurfaceArchiveError(Kind::Invalid, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const binary_result::BinaryResultError* binary_error() const noexcept {
    return std::get_if<binary_result::BinaryResultError>(&payload_);
  }
  // The text of Json, RetiredField and Invalid.
  std::string_view text() const noexcept {
    const auto* t = std::get_if<std::string>(&payload_);
    return t ? std::string_view(*t) : std::string_view();
  }

  std::string message() const;
  friend bool operator==(const SurfaceArchiveError&, const SurfaceArchiveError&) = default;

 private:
  using Payload =
      std::variant<std::monostate, std::string, binary_result::BinaryResultError, result_archive::ResultArchiveError>;
  SurfaceArchiveError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The inflated bytes of one result, read in place: a document that begins with the 8-byte frame
// magic goes to the frame route, any other must be UTF-8 and goes to the JSON route. The limits
// bind the frame route only. Pure; safe on any number of threads at once.
std::expected<SurfaceArchiveOutcome, SurfaceArchiveError> decode_surface_document(std::string_view document,
                                                                                  const SurfaceDecodeLimits& limits);

// The limits under which the frame route reads a frame, as the need of an archive inflated for
// these limits: with it the inflater keeps only what can matter to decode_surface_document.
result_archive::ContentNeed content_need(const SurfaceDecodeLimits& limits) noexcept;

// decode_surface_document over inflated content that may be cut (inflated with content_need of
// the same limits): the outcome the whole content would give.
std::expected<SurfaceArchiveOutcome, SurfaceArchiveError> decode_surface_content(const result_archive::Content& content,
                                                                                 const SurfaceDecodeLimits& limits);

}  // namespace ql_geo::surface_archive
