// The site arena of 100 tiles with 500 member buildings each (12 triangles, 8 vertices and a few
// properties per building), against writing the same "geometries" bodies from value trees with
// the canonical writer (the tree built per tile from the document's members and the re-anchored
// coordinates). Both sides are checked equal first. The arena runs once with one worker and once
// on the pool; its leaf cells are filled by the warm-up, as they are after a site's first query.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "numbered.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"

namespace {

using namespace ql_geo::tiling::site_assign;
using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// 5000 buildings in the document; each of 100 tiles takes 500 of them.
constexpr std::size_t kTiles = 100, kMembers = 500, kBuildings = 5000;

struct Fixture {
  SiteAssignment assignment;
  id_map::IdMap document;
  layers::SiteLayers layers;
  arena::Documents documents{};

  Fixture() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> at(0.0, 2000.0), size(5.0, 40.0), z(0.0, 60.0);
    // Flat coordinates: building i's 24 doubles, 8 vertices times 3, lie between offsets[i] and
    // offsets[i+1].
    PackedGroup& g = assignment.buildings;
    g.offsets.push_back(0);
    Object doc;
    for (std::size_t i = 0; i < kBuildings; ++i) {
      const std::string id = bench::numbered("b", i);
      g.ids.push_back(id);
      const double x = at(rng), y = at(rng), w = size(rng), h = size(rng), top = z(rng);
      // The bottom ring comes first, then the top, corners in the order (0,0), (w,0), (w,h),
      // (0,h), so vertex = 4*level + corner.
      for (double zz : {0.0, top})
        for (auto [dx, dy] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
          g.coordinates.push_back(x + dx);
          g.coordinates.push_back(y + dy);
          g.coordinates.push_back(zz);
        }
      g.offsets.push_back(g.coordinates.size());
      Array idx;
      // 36 indices, 12 triangles over those 8 vertices: two each for bottom, top and the four
      // walls.
      for (std::uint64_t k : {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                              3, 0, 4, 3, 4, 7})
        idx.emplace_back(k);
      Object props{{"height", Value(top)}, {"name", Value("building " + id)}, {"levels", Value(std::uint64_t{4})}};
      doc.push_back(Member{id, Value(Object{{"properties", Value(std::move(props))}, {"indices", Value(std::move(idx))},
                                            {"kind", Value(std::string("solid"))}})});
    }
    document = id_map::IdMap(std::move(doc));
    assignment.context_geometry.offsets = {0};
    for (std::size_t t = 0; t < kTiles; ++t) {
      // The third to fifth fields move with t: t=13 gives 0.9999884, -1536.75 and -256.5.
      assignment.frames.push_back({bench::numbered("t", t), {}, 0.9999871 + 1e-7 * t, -512.25 * (t % 10), -256.5 * (t / 10), 512, 512});
      std::vector<std::size_t> m;
      // Members are (t*37 + 9k) % 5000; for k < 500 the 9k differ by less than 5000, so none
      // repeat, but values wrap past 5000 (t=99 starts at 3663) and sorting puts them back in
      // order.
      for (std::size_t k = 0; k < kMembers; ++k) m.push_back((t * 37 + k * 9) % kBuildings);
      std::sort(m.begin(), m.end());
      m.erase(std::unique(m.begin(), m.end()), m.end());
      assignment.members.push_back(std::move(m));
      assignment.context.emplace_back();
    }
    // The leaf memo and each building's geometry text are prepared once, outside any timed loop.
    layers.leaf_memo = layers::LeafMemo::for_assignment(assignment);
    layers.geometry_texts = *arena::mesh_text::MeshGroup::prepare(g.ids, document, "geometries");
  }

  arena::ArenaParts arena() const {
    // One call renders all 100 tiles, range 0 to kTiles.
    return *arena::arena_range_joined(assignment, kTiles, layers, documents, 0, kTiles);
  }

  // The peer: per tile a value tree of the same meshes, written canonically.
  std::vector<std::string> trees() const {
    std::vector<std::string> out;
    std::vector<double> c;
    for (std::size_t t = 0; t < kTiles; ++t) {
      Object tile;
      for (std::size_t i : assignment.members[t]) {
        // c is reused: each call writes the current building's coordinates re-anchored to the
        // tile's frame.
        layers::reanchor_building(layers::packed_range(assignment.buildings, i), assignment.frames[t], c);
        // A copy of the document's member; coordinates are appended after its existing members.
        Object mesh = document.find(assignment.buildings.ids[i])->as_object();
        Array coords;
        coords.reserve(c.size());
        for (double v : c) coords.emplace_back(v);
        mesh.push_back(Member{"coordinates", Value(std::move(coords))});
        tile.push_back(Member{assignment.buildings.ids[i], Value(std::move(mesh))});
      }
      std::string text;
      ql_geo::json_js::write_canonical(text, Value(std::move(tile)));
      out.push_back(std::move(text));
    }
    return out;
  }
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    // This warm-up both fills the leaf cells and supplies the bytes compared below.
    auto a = x.arena();  // fills the leaf cells
    auto peer = x.trees();
    for (std::size_t t = 0; t < kTiles; ++t) {
      // arena_offsets holds five entries per tile; tile t's body lies between entries 5t and 5t+1,
      // so tile 2 spans offsets[10] to offsets[11].
      const std::string ours = a.bytes.substr(a.arena_offsets[5 * t], a.arena_offsets[5 * t + 1] - a.arena_offsets[5 * t]);
      if (ours != peer[t]) {
        std::fprintf(stderr, "tile %zu differs\n", t);
        std::abort();
      }
    }
    return x;
  }();
  return f;
}

void BM_ArenaOneWorker(benchmark::State& state) {
  const Fixture& f = fixture();
  // A one-slot arena limits the call to one worker; BM_ArenaPool below runs the same call with no
  // arena of its own.
  oneapi::tbb::task_arena one(1);
  for (auto _ : state) one.execute([&] { benchmark::DoNotOptimize(f.arena()); });
}

void BM_ArenaPool(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.arena());
}

// The peer route, per tile a value tree written canonically, timed on the same fixture.
void BM_ValueTreesCanonical(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.trees());
}

BENCHMARK(BM_ArenaOneWorker)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ArenaPool)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ValueTreesCanonical)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
