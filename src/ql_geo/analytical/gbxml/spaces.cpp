/*
 * Collects every Space element under each Building of the Campus, in document order. For each it
 * reads the declared area and volume converted by a unit table, along with its id, reference, name
 * and condition type. The index maps each id to a position in that vector. Its keys are
 * string_views into the SpaceIn ids, so the vector must not be resized or have its ids changed
 * while the index is in use.
 */
#include "ql_geo/analytical/gbxml/spaces.hpp"

#include "ql_base/unicode/unicode.hpp"

namespace ql_geo::analytical::gbxml {

namespace {

// One declared quantity: the child's own known unit, else the document default; with neither
// the value is dropped and counted against the space.
template <class Table>
std::optional<double> read_space(Ctx& ctx, dom::Node space, std::string_view child, std::optional<double> fallback,
                                 Table table, std::string_view id) {
  const dom::Node c = dom::child(space, child);
  if (!c) return std::nullopt;
  auto v = dom::number_text(c);
  // An unreadable value is dropped silently; only a missing factor is warned about.
  if (!v) return std::nullopt;
  std::optional<double> factor = fallback;
  // The child's own unit replaces the default even when the table does not know it, so the value
  // is then dropped although a document default exists.
  if (auto unit = c.attribute("unit")) factor = table(*unit);
  if (!factor) {
    ctx.warnings.add(warnings::Code::UnitUnknown, id);
    return std::nullopt;
  }
  // For example, a value of 120 with a factor of 0.5 gives 60.
  return *v * *factor;
}

std::optional<bool> conditioned(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  // Other condition types, and none, leave conditioned unknown. Only an explicit false makes
  // neighbouring sides Unconditioned in surfaces.
  if (*t == "Heated" || *t == "Cooled" || *t == "HeatedAndCooled") return true;
  if (*t == "Unconditioned" || *t == "Vented" || *t == "NaturallyVentedOnly") return false;
  return std::nullopt;
}

SpaceIn read_one(Ctx& ctx, dom::Node s, const UnitDefaults& defaults) {
  SpaceIn out;
  out.element = s;
  out.id = std::string(s.attribute("id").value_or(std::string_view()));
  out.area = read_space(ctx, s, "Area", defaults.area, units::area, out.id);
  out.volume = read_space(ctx, s, "Volume", defaults.volume, units::volume, out.id);
  out.ref = dom::reference(s);
  if (const dom::Node n = dom::child(s, "Name")) {
    auto t = dom::trimmed_text(n);
    // A blank Name is left unset rather than stored empty.
    if (t && !t->empty()) out.name = std::move(t);
  }
  out.conditioned = conditioned(s.attribute("conditionType"));
  return out;
}

}  // namespace

std::vector<SpaceIn> read_spaces(Ctx& ctx, dom::Node campus, const UnitDefaults& defaults) {
  std::vector<SpaceIn> out;
  for (dom::Node b = dom::child(campus, "Building"); b; b = dom::next_named(b, "Building")) {
    // Every Space below the building in document order, walked without recursion: a deep file
    // costs no stack.
    dom::Node n = b.first_child();
    while (n) {
      const bool element = n.is_element();
      // A Space is read and still descended into, so a Space nested inside another is also
      // collected.
      if (element && n.local_name() == "Space") out.push_back(read_one(ctx, n, defaults));
      if (element) {
        if (dom::Node c = n.first_child()) {
          n = c;
          continue;
        }
      }
      // Climbs until a node has a next sibling. Reaching the Building ends the walk, so nodes
      // outside it are never visited.
      while (n && !n.next_sibling()) {
        n = n.parent();
        if (n == b) n = dom::Node();
      }
      if (n) n = n.next_sibling();
    }
  }
  return out;
}

SpaceIndex index_spaces(const std::vector<SpaceIn>& spaces) {
  SpaceIndex index;
  index.reserve(spaces.size());
  // A later duplicate id overwrites the earlier entry. Keys view spaces[i].id, so spaces must
  // outlive the index.
  for (std::size_t i = 0; i < spaces.size(); ++i) index[spaces[i].id] = i;
  return index;
}

}  // namespace ql_geo::analytical::gbxml
