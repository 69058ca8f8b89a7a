// Reading a captured facade batch back: the capture document the host kept when it submitted a
// facade job, streamed once (never a value tree), so that a re-synthesis sees exactly the meshes
// and the terrain the service synthesised against. Building meshes stay in wire form for later
// conversion; the terrain object stays as its source text until the re-synthesis parses it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_geo/mesh_wire/wire_mesh.hpp"
#include "ql_simprep/surface_capture/surface_capture.hpp"

namespace ql_simprep::surface_capture_read {

// One capture document as read.
struct Capture {
  ql_geo::mesh_wire::WireMeshes geometries;  // (building id, wire mesh) in document order
  std::optional<std::string> ground;          // the "ground-geometry" object's source text; none for null
  std::optional<ql_base::json::Value> terrain_alignment;  // absent: no seating
};

// The same content while the document is being streamed, with what the checks need. Texts are
// slices of the document until the capture is made.
struct Envelope {
  ql_geo::mesh_wire::WireMeshes geometries;
  std::optional<std::string_view> ground;
  std::optional<ql_base::json::Value> terrain_alignment;
  bool has_version = false;
  bool version_is_one = false;       // the last "v" was the unsigned integer 1
  bool has_geometries = false;
  bool geometries_is_object = false;  // the last "geometries" was an object
  bool earlier_ground_invalid = false;  // a replaced "ground-geometry" text did not parse
  bool is_object = true;              // the top-level value is an object
};

// Reads document `index` of the list: the capture, or the failure's text.
std::expected<Capture, std::string> read_capture(const surface_capture::CaptureDocuments& documents,
                                                 std::size_t index);
// The same for one document's bytes.
std::expected<Capture, std::string> read_capture_bytes(std::string_view bytes);

// The text of a document whose read failed: the JSON reader's fault in the whole document
// ("{description} at line L column C"), or, for a document that is valid JSON, the text that
// blames its "ground-geometry".
std::string document_error(std::string_view bytes);

}  // namespace ql_simprep::surface_capture_read
