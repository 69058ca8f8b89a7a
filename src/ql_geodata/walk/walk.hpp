// The pedestrian walk network of an area: walkable street segments cut at their connectors,
// each cut a directed edge in the scene's local metre frame, the connectors at the cuts' ends
// the nodes. Every cut is kept; `distinct_pairs` says how many unordered node pairs they form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ql_geodata::walk {

// Reads both documents (segments first), checks the origin and the speed, builds the graph and
// writes the result document. Fails with the message of the call.
std::expected<std::string, std::string> build_walk_graph(std::string_view segments_text,
                                                         std::string_view connectors_text, double origin_lon,
                                                         double origin_lat, double walk_speed_kph);

}  // namespace ql_geodata::walk
