// libFuzzer target: a site's mesh group documents and the facade ownership readers. Any text is
// read against a fixed packed site (as "geometries" and as "context-geometry"): the read fails
// exactly when the text is not a JSON object, and whatever it prepares must give tile geometry,
// group hashes and the arena of every tile without failing on bad geometry. The same tree is
// partitioned and split as a facade payload and as a building map. The prepared groups and kept
// documents must equal what the whole tree gives, and a fault must be the whole reader's text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/facade_ownership/facade_ownership.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

namespace json = ql_base::json;
using namespace ql_geo::tiling::site_assign;

namespace {

const SiteAssignment& site() {
  static const SiteAssignment a = [] {
    SiteAssignment s;
    s.buildings = PackedGroup{{"a", "b", "a", "\xc3\xa9"}, {0, 0, 0, 1, 0, 0, 0, 1, -0.0, 5, 5, 5, 7}, {0, 9, 9, 12, 13}};
    s.context_geometry = PackedGroup{{"c", "a", "d"}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 0, 9, 9}};
    s.frames = {{"t0", {}, 1.0, 0.0, 0.0, 512, 512}, {"t1", {}, 0.75, -3.5, 2.0, 512, 512}};
    s.members = {{0, 1, 2, 3}, {2}};
    s.context = {{0, 1, 2}, {}};
    return s;
  }();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = json::parse(text);
  const bool object = tree && tree->is_object();
  const SiteAssignment& a = site();

  auto geometries = layers::slim::read_mesh_group(a, false, text, "geometries");
  auto context = layers::slim::read_mesh_group(a, true, text, "context_geometry");
  if (geometries.has_value() != object || context.has_value() != object) std::abort();
  if (!tree && (geometries.error() != "geometries: " + tree.error().message())) std::abort();
  if (object) {
    // The prepared group and the kept document are what the whole tree gives.
    for (bool in_context : {false, true}) {
      const PackedGroup& packed = in_context ? a.context_geometry : a.buildings;
      const auto& read = in_context ? *context : *geometries;
      const char* key = in_context ? "context-geometry" : "geometries";
      auto want = arena::mesh_text::MeshGroup::prepare(packed.ids, id_map::IdMap(tree->as_object()), key);
      if (want.has_value() != read.meshes.has_value()) std::abort();
      if (want ? want->meshes != read.meshes->meshes : want.error() != read.meshes.error()) std::abort();
      json::Object slim = tree->as_object();
      for (auto& m : slim) {
        bool carried = false;
        for (std::size_t p = 0; p < packed.size(); ++p)
          carried = carried || (packed.ids[p] == m.key && packed.offsets[p + 1] > packed.offsets[p]);
        if (carried && m.value.is_object())
          std::erase_if(m.value.as_object(), [](const json::Member& e) { return e.key == "coordinates" || e.key == "indices"; });
      }
      if (json::to_plain(json::Value(std::move(slim))) != json::to_plain(json::Value(read.slim_document.members())))
        std::abort();
    }

    layers::SiteLayers l;
    l.leaf_memo = layers::LeafMemo::for_assignment(a);
    if (geometries->meshes) l.geometry_texts = *geometries->meshes;
    if (context->meshes) l.context_texts = *context->meshes;
    const arena::Documents docs{nullptr, &context->slim_document, nullptr, nullptr, nullptr};
    for (std::size_t t = 0; t < a.tile_count(); ++t) {
      auto g = layers::tile_geometry_inner(a, t, l, &geometries->slim_document, &context->slim_document,
                                           layers::GeometrySelector::All);
      if (g) (void)g->mesh_group_hashes();
    }
    auto bodies = arena::arena_range_selected(a, a.tile_count(), l, docs, 0, a.tile_count(), nullptr);
    if (!bodies) std::abort();
    auto joined = arena::ArenaParts::join(std::move(*bodies));
    if (joined && joined->arena_offsets.size() != 11) std::abort();
    // The arena written without a buffer per tile must be the joined one, failures included.
    auto direct = arena::arena_range_joined(a, a.tile_count(), l, docs, 0, a.tile_count());
    if (direct.has_value() != joined.has_value()) std::abort();
    if (joined && (direct->bytes != joined->bytes || direct->arena_offsets != joined->arena_offsets ||
                   direct->hashes != joined->hashes))
      std::abort();
    if (!joined && direct.error() != joined.error()) std::abort();
    const std::string targets[] = {"a"};
    (void)arena::facade_body(a, a.tile_count(), l, docs, 0, targets);
  }

  if (tree) {
    namespace fo = ql_geo::tiling::facade_ownership;
    (void)fo::split_facade_core_context_report(*tree, {400, 512}, {512, 512});
    if (object) {
      auto p = fo::partition_map(tree->as_object(), {400, 512}, {512, 512});
      if (p.core.size() + p.context.size() != tree->as_object().size()) std::abort();
      (void)fo::document(p);
    }
  }
  return 0;
}
