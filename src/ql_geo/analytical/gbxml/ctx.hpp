// The state of one gbXML read: its warning list and the document's length factor.
#pragma once

#include <string_view>

#include "ql_geo/analytical/gbxml/dom.hpp"
#include "ql_geo/analytical/gbxml/units.hpp"
#include "ql_geo/analytical/gbxml/warnings.hpp"

namespace ql_geo::analytical::gbxml {

struct Ctx {
  warnings::Warnings warnings;
  double length = 1.0;  // metres per length unit of the file

  // The length factor of a geometry element: its own known `unit`, else the document's (a
  // `unit` naming no known length is counted against `id`).
  double length_of(dom::Node element, std::string_view id) {
    if (auto unit = element.attribute("unit")) {
      if (auto f = units::length(*unit)) return *f;
      warnings.add(warnings::Code::UnitUnknown, id);
    }
    return length;
  }
};

}  // namespace ql_geo::analytical::gbxml
