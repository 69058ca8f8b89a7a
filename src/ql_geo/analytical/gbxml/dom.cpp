/*
 * Implements the element helpers as linear scans over direct children or following siblings,
 * matching element local names byte for byte. The text readers build on Node::text and trim
 * Unicode white space. number_text also requires a non-blank, finite decimal, and child_number
 * pairs that number with the child's raw unit attribute. reference prefers a non-blank CADObjectId
 * over the ifcGUID attribute.
 */
#include "ql_geo/analytical/gbxml/dom.hpp"

#include <cmath>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_geo::analytical::gbxml::dom {

Node child(Node element, std::string_view name) noexcept {
  // Non-element children are skipped, so text or comments never match a name.
  for (Node c = element.first_child(); c; c = c.next_sibling())
    if (c.is_element() && c.local_name() == name) return c;
  return Node();
}

Node next_named(Node node, std::string_view name) noexcept {
  for (Node c = node.next_sibling(); c; c = c.next_sibling())
    if (c.is_element() && c.local_name() == name) return c;
  return Node();
}

std::optional<std::string> trimmed_text(Node element) {
  std::string scratch;
  // scratch must stay alive until t is copied, because a run of several text nodes is joined into
  // scratch and t then views it.
  auto t = element.text(scratch);
  if (!t) return std::nullopt;
  return std::string(ql_base::unicode::trim_white_space(*t));
}

std::optional<double> number_text(Node element) {
  // Callers can pass dom::child's result directly: a missing child reads as no number and text()
  // is never reached.
  if (!element) return std::nullopt;
  std::string scratch;
  auto t = element.text(scratch);
  if (!t) return std::nullopt;
  const std::string_view s = ql_base::unicode::trim_white_space(*t);
  // A blank element is absent, not zero.
  if (s.empty()) return std::nullopt;
  auto v = ql_base::numtext::parse_decimal(s);
  // Infinite and NaN results are refused, so every number handed out is finite.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<Number> child_number(Node element, std::string_view name) {
  const Node c = child(element, name);
  if (!c) return std::nullopt;
  auto v = number_text(c);
  if (!v) return std::nullopt;
  return Number{*v, c.attribute("unit")};
}

std::optional<std::string> reference(Node element) {
  if (const Node cad = child(element, "CADObjectId")) {
    auto t = trimmed_text(cad);
    // A blank CADObjectId falls through to ifcGUID rather than giving an empty reference.
    if (t && !t->empty()) return t;
  }
  if (auto guid = element.attribute("ifcGUID")) return std::string(*guid);
  return std::nullopt;
}

}  // namespace ql_geo::analytical::gbxml::dom
