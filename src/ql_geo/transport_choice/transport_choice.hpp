// Per analysis type (its wire name, compared byte for byte): the transport used when the caller
// names none, and whether a tile payload carries the tile's location. Unknown types, the empty
// text included, take the binary route and carry no location.
#pragma once

#include <string_view>

namespace ql_geo::transport_choice {

// "binary" or "json" (the two analyses without a binary route).
std::string_view default_transport(std::string_view analysis_type) noexcept;
bool tile_location_applies(std::string_view analysis_type) noexcept;

}  // namespace ql_geo::transport_choice
