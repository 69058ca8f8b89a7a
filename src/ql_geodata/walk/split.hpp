// Street segments cut at their connectors: the references a segment lists (in the several
// shapes sources write them), the printed form of ids that are not strings, and the cuts
// between consecutive known connectors.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geodata/walk/linref.hpp"

namespace ql_geodata::walk::split {

// A connector named by a segment, `at` the fraction of the segment's length where it sits
// (values outside 0..1 pass through; NaN is possible from the text "nan").
struct ConnectorRef {
  std::string id;
  double at = 0.0;
};

// One cut between two consecutive known connectors, positions in longitude/latitude.
struct Edge {
  std::string from;
  std::string to;
  std::vector<linref::Position> coordinates;
  std::string road_class;
  std::string surface;
};

// Connector id to longitude/latitude; ids owned, looked up by view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ConnectorLookup = std::unordered_map<std::string, linref::Position, IdHash, std::equal_to<>>;

// The references of a segment's `connectors` property (nullptr when missing), in input order;
// elements that name no connector or hold no readable position are skipped.
std::vector<ConnectorRef> parse_connector_refs(const ql_base::json::Value* value);

// The text the host interpreter prints for a value: None, True, False, numbers in the plain
// writer's form, quoted strings, [..] and {..} with ", " and ": ".
std::string python_repr(const ql_base::json::Value& value);
void push_python_repr(std::string& out, const ql_base::json::Value& value);

// A text quoted and escaped as the host interpreter prints it.
std::string python_repr_str(std::string_view text);
void push_python_repr_str(std::string& out, std::string_view text);

// Sorts references by `at`, ascending and stable, references whose `at` is NaN after all others
// (in their input order).
void sort_by_at(std::vector<ConnectorRef>& refs);

// Appends the edges of one segment (references already sorted) to `out`.
void split_segments(const std::vector<ConnectorRef>& refs, std::span<const linref::Position> line,
                    const ConnectorLookup& lookup, std::string_view road_class, std::string_view surface,
                    std::vector<Edge>& out);

}  // namespace ql_geodata::walk::split
