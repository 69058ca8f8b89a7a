// Thermal values of a gbXML file: constructions (U-value, or resistance summed over layers and
// materials), window types and the glazing values of openings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ql_geo/analytical/gbxml/ctx.hpp"
#include "ql_schemas/analytical/model.hpp"

namespace ql_geo::analytical::gbxml::values {

struct Glazing {
  std::optional<double> u;
  std::optional<double> shgc;
  std::optional<double> vt;
};

// What the constructions and window types of the file give the rest of the read.
struct Thermal {
  std::vector<ql_schemas::analytical::Construction> constructions;
  std::unordered_set<std::string_view> construction_ids;  // views into `constructions`' ids
  std::unordered_map<std::string_view, Glazing> window_types;  // views into the document
};

// Reads the layers, materials, constructions and window types under the root, in that order.
void read_thermal(Ctx& ctx, dom::Node root, Thermal& out);

Glazing glazing(Ctx& ctx, dom::Node element, std::string_view owner);
std::optional<double> fraction(Ctx& ctx, dom::Node element, std::string_view owner);

// The element's constructionIdRef when it names a read construction; a dangling one is counted.
std::optional<std::string> construction_ref(Ctx& ctx, const Thermal& thermal, dom::Node element,
                                            std::string_view owner);

struct OpeningGlazing {
  std::optional<double> u, shgc, vt;
  std::optional<ql_schemas::analytical::GlazingBasis> basis;
};
// An opening's own glazing values, else its window type's.
OpeningGlazing opening_glazing(Ctx& ctx, const Thermal& thermal, dom::Node opening, std::string_view id);

}  // namespace ql_geo::analytical::gbxml::values
