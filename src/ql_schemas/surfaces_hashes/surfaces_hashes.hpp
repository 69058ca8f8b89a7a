// The identity echoes of an analysis-surfaces response (sensor-layout hash, geometry hashes,
// surface-synthesis parameters) and their lenient reading: a malformed echo is absent, never an
// error, because an absent echo only switches reuse of a stored layout or mask off. Only faults
// of the text itself (syntax, a number beyond the double range, nesting) fail the read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"

namespace ql_schemas::surfaces_hashes {

// Hashes carried exactly as received (any length, alphabet or case; the empty text included).
struct GeometryHashes {
  std::optional<std::string> buildings;
  std::optional<std::string> vegetation;
  std::optional<std::string> terrain;
  std::optional<std::string> context;
  std::optional<std::string> composed;

  friend bool operator==(const GeometryHashes&, const GeometryHashes&) = default;
};

// The synthesis parameters of a run. "mode" and "mesh-cleaning" are kept as texts: a consumer
// that acts on either parses it with its owner's strict parser. No range check on the doubles.
struct SurfaceSynthParams {
  std::string mode;
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint64_t max_sensors = 0;
  bool partial_cells = false;
  double min_coverage = 0.0;
  bool emit_cell_tris = false;
  std::uint32_t surfgrid_version = 0;
  std::optional<std::string> mesh_cleaning;

  friend bool operator==(const SurfaceSynthParams&, const SurfaceSynthParams&) = default;
};

// Conversions of a whole echo value; any shape fault gives absent (null too).
std::optional<std::string> sensor_layout_hash_from(const ql_base::json::Value& v);
std::optional<GeometryHashes> geometry_hashes_from(const ql_base::json::Value& v);
std::optional<SurfaceSynthParams> synth_params_from(const ql_base::json::Value& v);

// Reads the next value of `r` (at a member's value or an array element) whole and converts it
// leniently. T is std::string (the sensor-layout hash), GeometryHashes or SurfaceSynthParams.
template <class T>
std::expected<std::optional<T>, ql_base::json::Error> lenient_opt(ql_base::json::PullReader& r);

template <>
std::expected<std::optional<std::string>, ql_base::json::Error> lenient_opt<std::string>(
    ql_base::json::PullReader& r);
template <>
std::expected<std::optional<GeometryHashes>, ql_base::json::Error> lenient_opt<GeometryHashes>(
    ql_base::json::PullReader& r);
template <>
std::expected<std::optional<SurfaceSynthParams>, ql_base::json::Error> lenient_opt<SurfaceSynthParams>(
    ql_base::json::PullReader& r);

}  // namespace ql_schemas::surfaces_hashes
