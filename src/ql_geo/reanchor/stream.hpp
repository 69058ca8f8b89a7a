// Re-anchoring a whole document of meshes and ground-material layers from frame 0 into frame 1.
// The document is read once into raw entry texts; each entry is then parsed, rewritten in place
// and written out before the next one is parsed, so the document is never held twice as a tree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_geo/reanchor_error/reanchor_error.hpp"

namespace ql_geo::reanchor::stream {

using reanchor_error::ReanchorError;

// NotJson with the reader's message when the whole text is not one valid JSON value (numbers
// must be finite doubles); nothing otherwise.
std::optional<ReanchorError> whole_document_error(std::string_view text);

// The re-anchored document as compact JSON text: keys in order of first appearance (a repeated
// key takes its last value), rewritten x and y as doubles, everything else as read. Precedence
// of failures: a document that is not valid JSON, the origin errors, NotADocument, then the
// first failing entry.
std::expected<std::string, ReanchorError> reanchor_document(std::string_view text, double lon0, double lat0,
                                                            double lon1, double lat1);

}  // namespace ql_geo::reanchor::stream
