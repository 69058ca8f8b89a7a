// The binary route of an interior daylight request: its six geometry groups encoded as one
// geometry frame and archived once, every other top-level member kept as raw control bytes in the
// request's order. The parts of a split request share the archive and send only control bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"

namespace ql_simprep::interior_parts::artifact {

struct InteriorArtifact {
  site_artifacts::encode::Artifact archive;  // archive bytes, both digests, encoding, frame length
  std::string control;                       // the control object, UTF-8 JSON
};

// Refuses a request the frame cannot carry exactly (deferred members, one-armed meshes, packed
// arms that are not whole scalars, coordinates beyond the frame's range, limits exceeded).
std::expected<InteriorArtifact, PartsError> interior_artifact(std::string_view request, std::string_view model,
                                                              const site_artifacts::encode::ArtifactLimits& limits);

namespace detail {
// The quick split of a well-formed request (members, and the entities of geometry-group objects),
// or nullopt where the full split must decide. When it answers, the full split gives the same pieces.
std::optional<std::vector<plan::NestedEntry>> quick_split(std::string_view request);
}  // namespace detail

}  // namespace ql_simprep::interior_parts::artifact
