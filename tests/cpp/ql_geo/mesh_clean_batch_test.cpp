/*
 * Tests `clean_batch`, which cleans many meshes packed into shared position and face arrays.
 * Entity e's part of each array runs between consecutive entries of the vertex and face offset
 * arrays, and face indices are local to the entity. The cases check the validation messages, zero
 * and empty entities, that results and errors do not depend on the TBB worker count, and agreement
 * with per-entity `clean_mesh` and between float and double. A final group checks that running the
 * exposed steps by hand reproduces the whole batch and that the region copier packs kept prefixes
 * correctly.
 */
#include "ql_geo/mesh_clean/batch/batch.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <thread>

#include "mesh_fixtures.hpp"

namespace {

using namespace ql_geo::mesh_clean;
using batch::clean_batch;
using mesh_fixtures::P3;
using U32 = std::vector<std::uint32_t>;

// Both offset arrays start at {0}, and each `add` appends the running totals, so entity e occupies
// [vo[e], vo[e+1]).
struct Packed {
  std::vector<P3> pos;
  U32 vo{0};
  std::vector<Face> faces;
  U32 fo{0};
  void add(const std::vector<P3>& p, const std::vector<Face>& f) {
    pos.insert(pos.end(), p.begin(), p.end());
    faces.insert(faces.end(), f.begin(), f.end());
    vo.push_back(static_cast<std::uint32_t>(pos.size()));
    fo.push_back(static_cast<std::uint32_t>(faces.size()));
  }
};

// Gives "ok" on success so a test can compare a single string.
std::string error_of(const Packed& b) {
  auto r = clean_batch<double>(b.pos, b.vo, b.faces, b.fo);
  return r ? "ok" : r.error().message();
}

TEST(MeshCleanBatch, OffsetAndTotalMessages) {
  const std::vector<P3> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  struct Case {
    const char* name;
    U32 vo, fo;
    std::vector<Face> faces;
    std::string message;
  };
  // The cases check, in order: length agreement, vertex offsets against the position count (3),
  // face offsets against the face count (1), and finally an index that is past its own entity. In
  // that last case entity 1 owns only vertices [1, 3), so local index 2 is out of range for 2.
  const std::vector<Case> cases = {
      {"lengths differ even when both valid", {0, 3, 3}, {0, 1}, {{0, 1, 2}}, "invalid batch offsets: vertex and face offsets must have the same length"},
      {"vertex offsets decrease", {0, 4, 3}, {0, 1, 1}, {{0, 1, 2}}, "invalid batch offsets: vertex offsets must start at 0, not decrease, and end at 3"},
      {"vertex offsets empty", {}, {}, {}, "invalid batch offsets: vertex offsets must start at 0, not decrease, and end at 3"},
      {"vertex offsets start late", {1, 3}, {0, 1}, {{0, 1, 2}}, "invalid batch offsets: vertex offsets must start at 0, not decrease, and end at 3"},
      {"face offsets end short", {0, 3}, {0, 0}, {{0, 1, 2}}, "invalid batch offsets: face offsets must start at 0, not decrease, and end at 1"},
      {"entity index past its own positions", {0, 1, 3}, {0, 0, 1}, {{0, 1, 2}}, "index 2 out of range for 2 vertices"},
  };
  for (const auto& c : cases) {
    auto r = clean_batch<double>(three, c.vo, c.faces, c.fo);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Totals are checked before anything else; a view with a huge extent is never read.
  static const P3 one{};
  // The span claims 2^32 elements over a single object. Only its size may be used, and 2^32
  // exceeds the largest u32 offset.
  std::span<const P3> huge(&one, std::size_t{1} << 32);
  auto r = clean_batch<double>(huge, U32{0}, std::vector<Face>{}, U32{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "batch vertex total 4294967296 passes the u32 offset limit");
}

TEST(MeshCleanBatch, ZeroEntitiesAndEmptyEntities) {
  auto none = clean_batch<double>({}, U32{0}, {}, U32{0});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->positions.empty() && none->faces.empty() && none->reports.empty());
  EXPECT_EQ(none->vert_offsets, U32{0});
  EXPECT_EQ(none->face_offsets, U32{0});

  // Entity 0 is a tetrahedron, entity 1 is empty, and entity 2 is an inward cube with a repeat of
  // vertex 0. The weld drops entity 2 to 8 vertices, and all 12 of its faces are flipped.
  Packed b;
  auto inward = mesh_fixtures::cube_faces();
  for (auto& f : inward) f = mesh_fixtures::reversed(f);
  b.add(mesh_fixtures::tetra_positions(), mesh_fixtures::tetra_faces());
  b.add({}, {});
  auto dup = mesh_fixtures::cube_positions();
  dup.push_back(dup[0]);
  b.add(dup, inward);
  auto r = clean_batch<double>(b.pos, b.vo, b.faces, b.fo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vert_offsets, (U32{0, 4, 4, 12}));
  EXPECT_EQ(r->face_offsets, (U32{0, 4, 4, 16}));
  EXPECT_EQ(r->reports[1], CleanReport{});
  EXPECT_EQ(r->reports[2].vertices_welded, 1u);
  EXPECT_EQ(r->reports[2].faces_flipped, 12u);
  // Indices stay local to each entity.
  std::vector<Face> third(r->faces.begin() + 4, r->faces.end());
  EXPECT_EQ(third, mesh_fixtures::cube_faces());
}

// A scene of random closed and open shapes per entity, some entities failing.
Packed random_batch(std::mt19937_64& rng, std::size_t entities, const std::vector<std::size_t>& failing) {
  Packed b;
  std::uniform_real_distribution<double> coord(-20, 20);
  for (std::size_t e = 0; e < entities; ++e) {
    std::vector<P3> pos;
    std::vector<Face> faces;
    const int boxes = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < boxes; ++k) {
      const auto base = static_cast<std::uint32_t>(pos.size());
      auto p = mesh_fixtures::cube_positions({coord(rng), coord(rng), coord(rng)}, 1 + rng() % 3);
      pos.insert(pos.end(), p.begin(), p.end());
      for (auto f : mesh_fixtures::cube_faces(base)) faces.push_back(rng() % 3 ? f : mesh_fixtures::reversed(f));
    }
    pos.push_back(pos[rng() % pos.size()]);  // one weld
    faces.push_back({0, 1, static_cast<std::uint32_t>(pos.size() - 1)});
    if (std::find(failing.begin(), failing.end(), e) != failing.end())
      faces.push_back({0, 1, static_cast<std::uint32_t>(pos.size() + e)});  // message names the entity
    std::shuffle(faces.begin(), faces.end(), rng);
    b.add(pos, faces);
  }
  return b;
}

template <class F>
auto with_workers(int n, F&& f) {
  // The arena caps the TBB threads used inside `f` at `n` and returns `f`'s result.
  oneapi::tbb::task_arena arena(n);
  return arena.execute(std::forward<F>(f));
}

TEST(MeshCleanBatch, SameResultAndSameErrorWhateverTheWorkerCount) {
  std::mt19937_64 rng(3);
  const Packed ok = random_batch(rng, 300, {});
  auto one = with_workers(1, [&] { return clean_batch<double>(ok.pos, ok.vo, ok.faces, ok.fo); });
  auto many = with_workers(8, [&] { return clean_batch<double>(ok.pos, ok.vo, ok.faces, ok.fo); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->positions, many->positions);
  EXPECT_EQ(one->faces, many->faces);
  EXPECT_EQ(one->vert_offsets, many->vert_offsets);
  EXPECT_EQ(one->face_offsets, many->face_offsets);
  EXPECT_EQ(one->reports, many->reports);
  // Every entity equals its own single clean, run on a fresh thread: working storage reused
  // from earlier meshes must never show in a result.
  for (std::size_t e = 0; e < 300; e += 37) {
    // The initial error value makes a thread that never assigns leave `single` empty. A new thread
    // starts with no scratch left over from earlier meshes.
    std::expected<Cleaned<double>, CleanError> single = std::unexpected(CleanError(InternalFault{}));
    std::thread([&] {
      single = clean_mesh<double>(std::span<const P3>(ok.pos).subspan(ok.vo[e], ok.vo[e + 1] - ok.vo[e]),
                                  std::span<const Face>(ok.faces).subspan(ok.fo[e], ok.fo[e + 1] - ok.fo[e]));
    }).join();
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->report, one->reports[e]);
    EXPECT_EQ(single->faces, std::vector<Face>(one->faces.begin() + one->face_offsets[e],
                                               one->faces.begin() + one->face_offsets[e + 1]));
  }

  // With entities 17, 211 and 260 failing, the reported error is always entity 17's, the lowest
  // index, whatever the worker count. Its bad index is n + 17, where n is its vertex count.
  const Packed bad = random_batch(rng, 300, {211, 17, 260});
  for (int workers : {1, 2, 8}) {
    const std::string msg = with_workers(workers, [&] { return error_of(bad); });
    const auto n = bad.vo[18] - bad.vo[17];
    EXPECT_EQ(msg, "index " + std::to_string(n + 17) + " out of range for " + std::to_string(n) + " vertices")
        << workers << " workers";
  }
}

TEST(MeshCleanBatch, F32MatchesF64) {
  std::mt19937_64 rng(11);
  const Packed b = random_batch(rng, 40, {});
  // Narrowing to float and widening back is exact, so both runs clean identical values.
  std::vector<std::array<float, 3>> narrow;
  for (auto& p : b.pos) narrow.push_back({float(p[0]), float(p[1]), float(p[2])});
  std::vector<P3> wide;
  for (auto& p : narrow) wide.push_back({p[0], p[1], p[2]});
  auto a = clean_batch<float>(narrow, b.vo, b.faces, b.fo);
  auto w = clean_batch<double>(wide, b.vo, b.faces, b.fo);
  ASSERT_TRUE(a && w);
  EXPECT_EQ(a->faces, w->faces);
  EXPECT_EQ(a->reports, w->reports);
  EXPECT_EQ(a->vert_offsets, w->vert_offsets);
}

TEST(MeshCleanBatch, StepsGiveWhatTheWholeBatchGives) {
  std::mt19937_64 rng(5);
  const Packed b = random_batch(rng, 200, {});
  auto whole = clean_batch<double>(b.pos, b.vo, b.faces, b.fo);
  ASSERT_TRUE(whole.has_value());

  // Positions into exact regions from the weld's counts, faces into input-sized regions.
  auto counts = batch::kept_position_counts<double>(b.pos, b.vo, b.faces, b.fo);
  ASSERT_TRUE(counts.has_value());
  U32 starts{0};
  for (std::uint32_t c : *counts) starts.push_back(starts.back() + c);
  EXPECT_EQ(starts, whole->vert_offsets);
  std::vector<P3> pos(starts.back());
  // The face room has the input's size: entity e writes into [fo[e], fo[e+1]), and `close_up`
  // later packs each kept prefix to the output offsets.
  std::vector<Face> room_f(b.faces.size());
  auto results = batch::clean_regions<double>(b.pos, b.vo, b.faces, b.fo, starts, pos, room_f);
  ASSERT_TRUE(results.has_value());
  const batch::Totals t = batch::totals(*results);
  U32 vo(b.vo.size()), fo(b.fo.size());
  batch::output_offsets(*results, vo, fo);
  std::vector<Face> faces(t.faces);
  batch::close_up<Face>(room_f, b.fo, fo, faces);
  EXPECT_EQ(t.positions, pos.size());
  EXPECT_EQ(vo, whole->vert_offsets);
  EXPECT_EQ(fo, whole->face_offsets);
  EXPECT_EQ(pos, std::vector<P3>(whole->positions.begin(), whole->positions.end()));
  EXPECT_EQ(faces, std::vector<Face>(whole->faces.begin(), whole->faces.end()));
  for (std::size_t e = 0; e < results->size(); ++e) EXPECT_EQ((*results)[e].report, whole->reports[e]);

  // Input-sized position regions closed up the same way give the same positions.
  std::vector<P3> room_p(b.pos.size());
  // Passing the input offsets as starts gives regions the size of the input. Closing them up with
  // the output offsets must give the same positions.
  auto again = batch::clean_regions<double>(b.pos, b.vo, b.faces, b.fo, b.vo, room_p, room_f);
  ASSERT_TRUE(again.has_value());
  std::vector<P3> closed(t.positions);
  batch::close_up<P3>(room_p, b.vo, vo, closed);
  EXPECT_EQ(closed, pos);

  // Rooms that do not fit the input, or a region too small for what its mesh keeps, are faults
  // of the caller, never writes out of bounds.
  auto small = batch::clean_regions<double>(b.pos, b.vo, b.faces, b.fo, b.vo, room_p, std::span<Face>(room_f).first(3));
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().is_fault());
  U32 short_starts = starts;
  // Each inner start moves down by e, so region 0 ends up one slot smaller than its mesh's kept
  // count, which must be reported as a fault.
  for (std::size_t e = 1; e < short_starts.size(); ++e) short_starts[e] -= static_cast<std::uint32_t>(e);
  short_starts.back() = starts.back();  // still ends at the room size: the last region is larger
  auto tight = batch::clean_regions<double>(b.pos, b.vo, b.faces, b.fo, short_starts, pos, room_f);
  ASSERT_FALSE(tight.has_value());
  EXPECT_TRUE(tight.error().is_fault());
}

TEST(MeshCleanBatch, CloseUpAcrossPiecesAndEmptyRegions) {
  // Regions of every size (empty ones, one far longer than a copy piece, runs of tiny ones),
  // each keeping some prefix of itself, closed up against a plain serial copy.
  std::mt19937_64 rng(7);
  // The sizes include empty regions, runs of tiny ones, and several large ones, so copies cross
  // any internal piece boundary.
  const std::vector<std::uint32_t> sizes = {0, 5, 0, 0, 200000, 1, 0, 3, 90000, 7, 0, 1, 2, 87382, 0};
  U32 in{0}, out{0}, kept;
  for (std::uint32_t n : sizes) {
    // k lies in [0, n] and is the length of the kept prefix of that region.
    const std::uint32_t k = n == 0 ? 0 : static_cast<std::uint32_t>(rng() % (n + 1));
    kept.push_back(k);
    in.push_back(in.back() + n);
    out.push_back(out.back() + k);
  }
  std::vector<Face> room(in.back());
  // Each slot gets distinct contents, so any copy from the wrong place fails the comparison.
  for (std::size_t i = 0; i < room.size(); ++i)
    room[i] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 7), static_cast<std::uint32_t>(i ^ 5)};
  std::vector<Face> expect;
  for (std::size_t e = 0; e < sizes.size(); ++e)
    expect.insert(expect.end(), room.begin() + in[e], room.begin() + in[e] + kept[e]);
  for (int workers : {1, 8}) {
    std::vector<Face> got(out.back());
    with_workers(workers, [&] { batch::close_up<Face>(room, in, out, got); return 0; });
    EXPECT_EQ(got, expect) << workers << " workers";
  }
}

}  // namespace
