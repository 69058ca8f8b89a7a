// Land-use texts collapsed into a fixed vocabulary of seventeen categories plus "other", with
// counts that tell the caller what was kept and what did not map. Geometries pass unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geodata::landuse {

// The category of one land-use text, compared byte for byte; nothing for any other text.
std::optional<std::string_view> category_for(std::string_view text) noexcept;

// Classifies the features of a land-use collection and writes the result document. Fails with
// the JSON reader's message or the shape error.
std::expected<std::string, std::string> classify_text(std::string_view text);

// The same result as ordered text pieces, to be joined once by the caller (features are read and
// written on the shared pool in runs).
std::expected<std::vector<std::string>, std::string> classify_pieces(std::string_view text);

}  // namespace ql_geodata::landuse
