// The one error of joining surface jobs, rebuilding their outlines and merging them job by job,
// with its fixed messages: ids, group names and entries quoted, versions in plain decimal.
#pragma once

#include <cstdint>
#include <string>

namespace ql_geo::area_surface_merge {

class SurfaceAreaMergeError {
 public:
  enum class Kind : std::uint8_t {
    NoResults,
    ShapeMismatch,
    DuplicateSurfaceId,
    DuplicateBuildingId,
    NonNumericCoordinate,
    Surface,
    MixedSurfgridVersions,
  };

  static SurfaceAreaMergeError no_results() { return {Kind::NoResults}; }
  static SurfaceAreaMergeError shape_mismatch(std::string entry) {
    SurfaceAreaMergeError e{Kind::ShapeMismatch};
    e.a_ = std::move(entry);
    return e;
  }
  static SurfaceAreaMergeError duplicate_surface_id(std::string surface, std::string entry) {
    SurfaceAreaMergeError e{Kind::DuplicateSurfaceId};
    e.a_ = std::move(surface);
    e.b_ = std::move(entry);
    return e;
  }
  static SurfaceAreaMergeError duplicate_building_id(std::string building, std::string group, std::string entry) {
    SurfaceAreaMergeError e{Kind::DuplicateBuildingId};
    e.a_ = std::move(building);
    e.b_ = std::move(group);
    e.c_ = std::move(entry);
    return e;
  }
  static SurfaceAreaMergeError non_numeric_coordinate() { return {Kind::NonNumericCoordinate}; }
  // `subject` is an entry id, or a marker: "<merge>" for a whole run, "<job>" for a pushed job.
  static SurfaceAreaMergeError surface(std::string subject, std::string message) {
    SurfaceAreaMergeError e{Kind::Surface};
    e.a_ = std::move(subject);
    e.b_ = std::move(message);
    return e;
  }
  static SurfaceAreaMergeError mixed_versions(std::string first_entry, std::uint32_t first_version,
                                              std::string later_entry, std::uint32_t later_version) {
    SurfaceAreaMergeError e{Kind::MixedSurfgridVersions};
    e.a_ = std::move(first_entry);
    e.b_ = std::move(later_entry);
    e.v1_ = first_version;
    e.v2_ = later_version;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const SurfaceAreaMergeError&, const SurfaceAreaMergeError&) = default;

 private:
  SurfaceAreaMergeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string a_, b_, c_;
  std::uint32_t v1_ = 0, v2_ = 0;
};

}  // namespace ql_geo::area_surface_merge
