// Reading the identity echoes of an analysis-surfaces response: the whole response is read
// strictly in one pass (so a text that is not such a response is refused), the three echoes
// leniently (a malformed echo only switches reuse off), and the echoes alone are written back as
// plain compact JSON under their wire spellings. Memory stays near the largest surface entry:
// entries and building aggregates are read one at a time and dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/error.hpp"
#include "ql_schemas/surfaces_hashes/surfaces_hashes.hpp"

namespace ql_geo::surface_identity {

struct SurfaceIdentity {
  std::optional<std::string> sensor_layout_hash;
  std::optional<ql_schemas::surfaces_hashes::GeometryHashes> geometry_hashes;
  std::optional<ql_schemas::surfaces_hashes::SurfaceSynthParams> synth_params;

  friend bool operator==(const SurfaceIdentity&, const SurfaceIdentity&) = default;
};

// A response that could not be read: "not an analysis-surfaces response: {reader error text}".
struct SurfaceIdentityError {
  ql_base::json::Error reader;

  std::string message() const { return "not an analysis-surfaces response: " + reader.message(); }
};

// Reads a whole analysis-surfaces response (object or array form) and keeps only its echoes.
std::expected<SurfaceIdentity, ql_base::json::Error> read_surface_identity(std::string_view response_json);

// {"sensor-layout-hash":…,"geometry-hashes":…,"synth-params":…}, compact, absent echoes as null.
std::string write_surface_identity(const SurfaceIdentity& identity);

// read_surface_identity followed by write_surface_identity.
std::expected<std::string, SurfaceIdentityError> decode_surface_identity(std::string_view response_json);

}  // namespace ql_geo::surface_identity
