#include "ql_simprep/conform/conform.hpp"

#include <cmath>

#include "ql_base/parallel/parallel.hpp"

namespace ql_simprep::conform {

namespace {

// Below this many solids the pool's start-up costs more than the work it would share.
constexpr std::size_t kParallelSolids = 64;
// A vertex at most this far above the seated base is a base vertex.
constexpr double kBaseBand = 0.5;

// The terrain under a plan position; a position that is not finite lies over no terrain.
std::optional<double> sample(const TerrainMesh& terrain, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return terrain.sample_z(x, y);
}

// The lowest z, NaN as soon as one z is NaN.
double lowest_z(const std::vector<Point>& positions) {
  double low = positions.front()[2];
  for (const Point& p : positions)
    if (std::isnan(p[2]) || p[2] < low) low = p[2];
  return low;
}

bool all_finite(const std::vector<Point>& positions) {
  for (const Point& p : positions)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
  return true;
}

enum class Outcome : std::uint8_t { Seated, Passthrough, OffTerrain, NonFinite };

struct SolidResult {
  Mesh mesh;
  Outcome outcome = Outcome::Passthrough;
  double lift = 0.0;
};

// The lowest terrain z under the vertices: under "clamp" over those that lie over the terrain
// (absent when none does), under "skip" over all of them (absent when one does not).
std::optional<double> terrain_reference(const std::vector<Point>& positions, const TerrainMesh& terrain,
                                        EdgeRule rule) {
  std::optional<double> q;
  for (const Point& p : positions) {
    std::optional<double> t = sample(terrain, p[0], p[1]);
    if (!t) {
      if (rule == EdgeRule::Skip) return std::nullopt;
      continue;
    }
    if (!q || *t < *q) q = t;
  }
  return q;
}

// Moves the base vertices of a rigidly seated solid onto their own terrain height minus the
// skirt. Works on a copy, kept only when every base vertex could be handled: a target at or
// above the lowest non-base vertex would fold the solid into itself.
void drape_base(std::vector<Point>& positions, const TerrainMesh& terrain, double skirt) {
  double floor_z = positions.front()[2];
  for (const Point& p : positions) floor_z = std::min(floor_z, p[2]);
  if (!std::isfinite(floor_z)) return;
  std::size_t base = 0;
  std::optional<double> roof;  // lowest non-base z
  for (const Point& p : positions) {
    if (p[2] - floor_z <= kBaseBand) {
      ++base;
    } else if (!roof || p[2] < *roof) {
      roof = p[2];
    }
  }
  if (base < 3 || !roof) return;
  std::vector<Point> draped = positions;
  for (Point& p : draped) {
    if (p[2] - floor_z > kBaseBand) continue;
    std::optional<double> t = sample(terrain, p[0], p[1]);
    if (!t) continue;
    const double target = *t - skirt;
    if (target >= *roof) return;
    p[2] = target;
  }
  positions = std::move(draped);
}

SolidResult conform_solid(const Mesh& solid, const TerrainMesh& terrain, const ConformOptions& o) {
  SolidResult r;
  r.mesh = solid;
  const auto& positions = solid.positions;
  if (!all_finite(positions)) {
    r.outcome = Outcome::NonFinite;
    return r;
  }
  if (o.mode == ConformMode::Passthrough || positions.empty()) return r;
  std::optional<double> q = terrain_reference(positions, terrain, o.edge_rule);
  if (!q) {
    r.outcome = Outcome::OffTerrain;
    return r;
  }
  const double low = lowest_z(positions);
  if (o.mode == ConformMode::Auto && *q - o.skirt_depth_m - o.epsilon_m <= low && low <= *q + o.epsilon_m) return r;
  const double shift = (*q - o.skirt_depth_m) - low;
  for (Point& p : r.mesh.positions) p[2] += shift;
  r.outcome = Outcome::Seated;
  r.lift = std::fabs(shift);
  if (o.drape_base) drape_base(r.mesh.positions, terrain, o.skirt_depth_m);
  return r;
}

void count(ConformReport& report, Outcome outcome, double lift) {
  switch (outcome) {
    case Outcome::Seated:
      ++report.seated;
      if (lift > report.max_lift_m) report.max_lift_m = lift;  // a NaN lift never wins
      break;
    case Outcome::Passthrough: ++report.passthrough; break;
    case Outcome::OffTerrain: ++report.skipped_off_terrain; break;
    case Outcome::NonFinite: ++report.skipped_non_finite; break;
  }
}

}  // namespace

std::optional<ConformMode> parse_mode(std::string_view tag) noexcept {
  if (tag == "auto") return ConformMode::Auto;
  if (tag == "force") return ConformMode::Force;
  if (tag == "passthrough") return ConformMode::Passthrough;
  return std::nullopt;
}

std::optional<EdgeRule> parse_edge_rule(std::string_view tag) noexcept {
  if (tag == "clamp") return EdgeRule::Clamp;
  if (tag == "skip") return EdgeRule::Skip;
  return std::nullopt;
}

Conformed conform_scene(std::span<const Mesh> solids, std::span<const Point> sensor_points,
                        const TerrainMesh& terrain, const ConformOptions& options) {
  Conformed out;
  std::vector<SolidResult> results(solids.size());
  auto one = [&](std::size_t i) { results[i] = conform_solid(solids[i], terrain, options); };
  if (solids.size() >= kParallelSolids) {
    ql_base::parallel::for_each_index(solids.size(), one);
  } else {
    for (std::size_t i = 0; i < solids.size(); ++i) one(i);
  }
  out.solids.reserve(solids.size());
  for (SolidResult& r : results) {
    count(out.report, r.outcome, r.lift);
    out.solids.push_back(std::move(r.mesh));
  }

  out.sensor_points.assign(sensor_points.begin(), sensor_points.end());
  for (Point& p : out.sensor_points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      count(out.report, Outcome::NonFinite, 0.0);
      continue;
    }
    if (options.mode == ConformMode::Passthrough) {
      count(out.report, Outcome::Passthrough, 0.0);
      continue;
    }
    std::optional<double> t = terrain.sample_z(p[0], p[1]);
    if (!t) {
      count(out.report, Outcome::OffTerrain, 0.0);
      continue;
    }
    if (options.mode == ConformMode::Auto && std::fabs(p[2] - *t) <= options.epsilon_m) {
      count(out.report, Outcome::Passthrough, 0.0);
      continue;
    }
    const double lift = std::fabs(*t - p[2]);
    p[2] = *t;
    count(out.report, Outcome::Seated, lift);
  }
  return out;
}

std::vector<Finding> scene_alignment(std::span<const Mesh> solids, std::span<const Point> sensor_points,
                                     const TerrainMesh& terrain, double skirt_depth_m, double epsilon_m) {
  std::vector<Finding> findings;
  for (std::size_t i = 0; i < solids.size(); ++i) {
    const auto& positions = solids[i].positions;
    if (positions.empty()) continue;
    Finding f{.index = i, .kind = Finding::Kind::Building, .base_z = lowest_z(positions), .terrain_z = {}, .residual_m = {}};
    std::optional<double> q = terrain_reference(positions, terrain, EdgeRule::Clamp);
    if (q) {
      const double low = f.base_z;
      // Written as "not inside" so that a NaN base is never aligned.
      if (*q - skirt_depth_m - epsilon_m <= low && low <= *q + epsilon_m) continue;
      f.terrain_z = q;
      f.residual_m = low - (*q - skirt_depth_m);
    }
    findings.push_back(f);
  }
  for (std::size_t i = 0; i < sensor_points.size(); ++i) {
    const Point& p = sensor_points[i];
    Finding f{.index = i, .kind = Finding::Kind::SensorPoint, .base_z = p[2], .terrain_z = {}, .residual_m = {}};
    if (std::optional<double> t = sample(terrain, p[0], p[1])) {
      const double d = p[2] - *t;
      if (std::fabs(d) <= epsilon_m) continue;  // false for a NaN z: such a point is reported
      f.terrain_z = t;
      f.residual_m = d;
    }
    findings.push_back(f);
  }
  return findings;
}

}  // namespace ql_simprep::conform
