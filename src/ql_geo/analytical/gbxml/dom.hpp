// The element helpers every step of the gbXML read uses. Names are compared by local name,
// byte for byte, so a namespace or a prefix never changes what is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ql_base/xml/xml.hpp"

namespace ql_geo::analytical::gbxml::dom {

using Node = ql_base::xml::Node;

// The first child element named `name`.
Node child(Node element, std::string_view name) noexcept;
// The next sibling element named `name` after `node`.
Node next_named(Node node, std::string_view name) noexcept;

// The element's text trimmed of Unicode white space; none when it has no leading character data.
std::optional<std::string> trimmed_text(Node element);
// The element's text read as a finite decimal number.
std::optional<double> number_text(Node element);

struct Number {
  double value;
  std::optional<std::string_view> unit;  // the child's `unit` attribute, untrimmed
};
std::optional<Number> child_number(Node element, std::string_view name);

// The CADObjectId text (trimmed, when not blank), else the ifcGUID attribute as written.
std::optional<std::string> reference(Node element);

}  // namespace ql_geo::analytical::gbxml::dom
