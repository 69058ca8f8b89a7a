// The JSON route of surface result decoding: one streaming pass over the document, never a tree.
// Numbers of the bulk keys go straight into a few shared buffers, scalar and extra members stay
// slices of the source until they are copied once into the output texts, and the root members
// other than "surfaces" are copied verbatim into `root_json`. The work is linear in the document
// whatever it repeats (ids, "surfaces", entry keys, root keys).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_base/json/error.hpp"
#include "ql_geo/surface_archive_entry/surface_archive_entry.hpp"

namespace ql_geo::surface_archive_json {

// The eight retired mixed-result root keys.
bool retired_root_key(std::string_view key) noexcept;

enum class SurfacesState : std::uint8_t { Absent, NotObject, Object };

// What reading the document found.
struct Root {
  std::string root_json;
  SurfacesState surfaces = SurfacesState::Absent;
  std::vector<std::pair<std::string, surface_archive_entry::Entry>> entries;  // first-appearance order
  std::optional<std::string> retired;  // the last retired root key in document order
  bool is_object = false;
  bool grid_shaped = false;  // an "output" or "values" root member occurred
};

// Reads the whole document (valid UTF-8) into a Root and the shared buffers; a syntax fault
// is the reader's error.
std::expected<Root, ql_base::json::Error> read_document(std::string_view text, surface_archive_entry::Buffers& buffers);

// No limit at all: what a caller that decodes its own documents passes for the frame route.
inline constexpr surface_archive::SurfaceDecodeLimits kUnbounded{~std::uint64_t{0}, 0xFFFFFFFFU, ~std::uint64_t{0},
                                                                 ~std::uint64_t{0}};

// The route: read, then the outcome in order (retired root key, not-surface, retired entry
// key, entry checks, assembly). No caller limit applies: the archive layer's inflation cap
// bounds the text, and the columns are what the text holds.
std::expected<surface_archive::SurfaceArchiveOutcome, surface_archive::SurfaceArchiveError> decode(
    std::string_view text);

}  // namespace ql_geo::surface_archive_json
