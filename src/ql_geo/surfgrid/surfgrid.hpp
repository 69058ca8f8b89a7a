// The vocabulary every surface-synthesis stage shares: the surface mode, the call's parameters,
// the behaviour version, the error with its fixed texts, and the plain records that carry a
// synthesis from the per-building work through scene assembly to the two output forms. The
// records are moved from stage to stage, never shared.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/mesh_clean/mesh_cleaning.hpp"

namespace ql_geo::surfgrid {

// The current behaviour version; 5 and 6 are still accepted and reproduce the older behaviour.
inline constexpr std::uint32_t SURFGRID_VERSION = 7;
inline constexpr std::uint32_t SURFGRID_VERSION_MIN = 5;

class SurfgridError {
 public:
  enum class Kind : std::uint8_t { Message, Mesh, Budget };

  static SurfgridError text(std::string message) { return {Kind::Message, std::move(message), {}, 0, 0}; }
  // The entity's key and the mesh-reading, coordinate, index, weld or hashing text.
  static SurfgridError mesh(std::string id, std::string error) {
    return {Kind::Mesh, std::move(error), std::move(id), 0, 0};
  }
  static SurfgridError budget(std::uint64_t cells, std::uint64_t budget) { return {Kind::Budget, {}, {}, cells, budget}; }

  Kind kind() const noexcept { return kind_; }
  // The display text: the message itself, "mesh {id}: {error}", or the budget text.
  std::string message() const;

  // The entity key of a Mesh error, the inner text of Message and Mesh, the numbers of Budget.
  const std::string& id() const noexcept { return id_; }
  const std::string& inner() const noexcept { return text_; }
  std::uint64_t cells() const noexcept { return cells_; }
  std::uint64_t work_budget() const noexcept { return budget_; }

  friend bool operator==(const SurfgridError&, const SurfgridError&) = default;

 private:
  SurfgridError(Kind kind, std::string text, std::string id, std::uint64_t cells, std::uint64_t budget)
      : kind_(kind), text_(std::move(text)), id_(std::move(id)), cells_(cells), budget_(budget) {}

  Kind kind_;
  std::string text_;
  std::string id_;
  std::uint64_t cells_;
  std::uint64_t budget_;
};

// Which surfaces get sensors, chosen by the vertical component of a triangle's unit normal.
// The number is the mode's byte wherever a mode is stored; identities hash the tag text.
class Mode {
 public:
  enum Value : std::uint8_t { Facades = 0, Roofs = 1, All = 2 };

  constexpr Mode(Value v = Facades) noexcept : value_(v) {}

  // Exactly "facades", "roofs" or "all": no trimming, no case folding.
  static std::expected<Mode, SurfgridError> from_tag(std::string_view tag);

  constexpr Value value() const noexcept { return value_; }
  constexpr std::uint8_t number() const noexcept { return value_; }
  std::string_view tag() const noexcept;

  friend constexpr bool operator==(Mode a, Mode b) noexcept { return a.value_ == b.value_; }

 private:
  Value value_;
};

// One record per synthesis call. The exact count's work budget is not a parameter: it travels
// in the count's gate, and a synthesis never has one.
struct SynthesisParams {
  Mode mode = Mode::Facades;
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint32_t max_sensors = 0;
  bool partial_cells = true;
  double min_coverage = 0.05;
  bool emit_cell_tris = true;
  mesh_clean::MeshCleaning mesh_cleaning = mesh_clean::MeshCleaning::Auto;
  std::uint32_t surfgrid_version = SURFGRID_VERSION;
};

// The version itself when it is 5, 6 or 7; otherwise the unsupported-version text.
std::expected<std::uint32_t, SurfgridError> check_version(std::uint32_t version);

// The checks every reader of synthesis parameters makes, in this order: mode, sensor cap (below
// 2^32, because a narrower platform would read another value and key another cache entry), mesh
// cleaning (absent means "auto"), version (absent means 7). The floats and flags keep their
// defaults for the caller to set.
std::expected<SynthesisParams, SurfgridError> check_params(std::string_view mode, std::uint64_t max_sensors,
                                                           std::optional<std::string_view> mesh_cleaning,
                                                           std::optional<std::uint32_t> surfgrid_version);

// The grid of one selected surface region of one building.
struct SurfaceFrame {
  std::string key;                                  // "{entity key}/{region number}"
  std::vector<std::optional<std::uint32_t>> cells;  // nu x nv, row-major (v outer, u inner)
  std::vector<float> outline;  // the region's triangles in grid-cell units, 6 values per triangle
  std::array<double, 3> origin{};  // centre of cell (0, 0), moved by the offset along the normal
  std::array<double, 3> u_axis{};
  std::array<double, 3> v_axis{};
  double grid_size = 0.0;  // the cell edge used for this building (after coarsening)
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
};

// The cell triangles of one region: 9 f32 per triangle, and per sensor how many values are its
// own (saturating at 2^32-1). Both empty unless cell triangles and partial cells are both on.
struct FlatTris {
  std::vector<float> values;
  std::vector<std::uint32_t> counts;
};

using Vec3 = std::array<double, 3>;

// A whole scene before the output options are applied.
struct SceneOut {
  std::vector<Vec3> points;
  std::vector<Vec3> normals;
  std::vector<float> cell_area;  // empty without partial cells
  std::vector<FlatTris> cell_tris;  // one per region, in region order
  std::vector<SurfaceFrame> frames;  // one per region, in region order
  std::vector<std::string> warnings;
  std::vector<std::string> entity_hashes;  // leaf hash of every prepared entity in walk order
  std::uint64_t culled_below_terrain = 0;
};

// The scene after the output options.
struct Synthesized {
  std::vector<Vec3> points;
  std::vector<Vec3> normals;
  std::optional<std::vector<float>> cell_area;  // present only with partial cells
  // Present only with cell triangles: one list per sensor (a multiple of 9 values), or no list
  // at all when partial cells are off.
  std::optional<std::vector<std::vector<float>>> cell_tris;
  std::vector<SurfaceFrame> frames;
  std::vector<std::string> entity_hashes;
  std::vector<std::string> warnings;
  std::uint64_t culled_below_terrain = 0;
};

// The owned byte-column form.
struct SynthesizedBuffers {
  std::vector<double> points;   // x, y, z per sensor
  std::vector<double> normals;  // x, y, z per sensor
  std::optional<std::vector<float>> cell_area;
  std::optional<std::vector<float>> cell_tris;  // every sensor's triangles, concatenated
  // n + 1 entries from 0 (or the single entry 0 without partial cells); present exactly when
  // cell_tris is.
  std::optional<std::vector<std::uint32_t>> cell_tris_offsets;
  std::vector<SurfaceFrame> frames;
  std::vector<std::string> entity_hashes;
  std::string sensor_layout_hash;
  std::vector<std::string> warnings;
  std::uint64_t culled_below_terrain = 0;
};

}  // namespace ql_geo::surfgrid
