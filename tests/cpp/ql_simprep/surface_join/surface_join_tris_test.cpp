/*
 * Checks triangles, which rebuilds per-cell and outline triangles for joined surface jobs from
 * their captures. Each job's echoed layout hash and synthesis params are read, and jobs whose
 * params give the same synthesis share one synth key. A cached synthesis is used when the source
 * has one. Otherwise each capture key is synthesised once and a slim copy is cached. order_frames
 * fits the frames to the job's surface ids. Jobs that cannot be rebuilt are reported as fallbacks
 * in job order, and server triangles are kept when present.
 */
#include "ql_simprep/surface_join_tris/surface_join_tris.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_join_fit/surface_join_fit.hpp"

namespace {

namespace json = ql_base::json;
namespace tris = ql_simprep::surface_join_tris;
namespace fitns = ql_simprep::surface_join_fit;
using ql_simprep::surface_capture::CaptureBuffers;
using ql_simprep::surface_join::CaptureKey;
using ql_simprep::surface_join::JoinEntry;
using ql_simprep::surface_join::SharedBuffers;
using tris::JoinFallback;
using tris::SurfaceSynthParams;

// A source whose every answer is set by the test, and which records what the rebuild asked.
class FakeCaptures final : public ql_simprep::surface_join::JoinCaptures {
 public:
  // One job's answers: whether it wants a capture, its capture bytes, and an optional key under
  // which syntheses are shared.
  struct Job {
    bool wants = false;
    std::string capture;
    std::optional<CaptureKey> key;
  };
  std::vector<Job> jobs;
  bool offer_slices = true;
  // A null answer means nothing is cached, which forces the rebuild to synthesise.
  SharedBuffers cached_answer;  // handed out for any key when set

  // Indices past the configured jobs want nothing.
  bool wants(std::size_t g) const override { return g < jobs.size() && jobs[g].wants; }
  std::string_view capture(std::size_t g) const override {
    // Counting reads shows whether the rebuild took captures from slices() or one at a time.
    ++captures_read;
    return jobs[g].capture;
  }
  std::optional<std::vector<std::optional<std::string_view>>> slices() const override {
    ++slices_asked;
    // With offer_slices false, the rebuild must fall back to capture(g) for each capture it needs.
    if (!offer_slices) return std::nullopt;
    std::vector<std::optional<std::string_view>> out;
    for (const auto& j : jobs) out.push_back(j.wants ? std::optional<std::string_view>(j.capture) : std::nullopt);
    return out;
  }
  std::optional<CaptureKey> key(std::size_t g) const override { return g < jobs.size() ? jobs[g].key : std::nullopt; }
  // Records each synth key asked for, in the order asked, so tests can see how jobs were grouped.
  SharedBuffers cached(const CaptureKey&, std::string_view synth_key) const override {
    asked_keys.emplace_back(synth_key);
    return cached_answer;
  }
  // Records every copy the rebuild hands back for caching.
  void cache(const CaptureKey&, std::string synth_key, SharedBuffers buffers) const override {
    cached_keys.push_back(std::move(synth_key));
    cached_buffers.push_back(std::move(buffers));
  }

  // These are mutable because the overridden methods are const.
  mutable std::size_t captures_read = 0;
  mutable std::size_t slices_asked = 0;
  mutable std::vector<std::string> asked_keys;
  mutable std::vector<std::string> cached_keys;
  mutable std::vector<SharedBuffers> cached_buffers;
};

// Keys differ only in their first byte, so key_of(7) twice gives equal keys and key_of(1) a
// different one.
CaptureKey key_of(std::uint8_t b) {
  CaptureKey k{};
  k[0] = b;
  return k;
}

// A job of `cells` cells per surface id, with optional server triangles.
JoinEntry job(std::vector<std::string> ids, std::vector<std::uint32_t> cells, double ax = 0.0, double ay = 0.0) {
  // Value offsets are running totals, so cells {3,1} give {0,3,4}. Every value is 1.0, and there
  // are no server triangles unless a test sets decode.triangles.
  JoinEntry e;
  e.entry_id = "e";
  e.decode.ids = std::move(ids);
  e.decode.value_offsets = {0};
  for (const auto c : cells) e.decode.value_offsets.push_back(e.decode.value_offsets.back() + c);
  e.decode.values = ql_geo::surface_values::ValueColumn::f64(std::vector<double>(e.decode.value_offsets.back(), 1.0));
  e.anchor = {ax, ay};
  return e;
}

json::Object root(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return std::move(v->as_object());
}

// The synthesis params in object form, with cell triangles on, partial cells on and version 7.
const std::string kParams =
    R"({"mode":"facades","grid-size":1.0,"offset":0.1,"max-sensors":100000,"partial-cells":true,)"
    R"("min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7})";

// The synth-params text is spliced in raw, so it can be the object form or the positional array
// form.
json::Object echo(const std::string& hash = "H", const std::string& params = kParams) {
  return root(R"({"sensor-layout-hash":")" + hash + R"(","synth-params":)" + params + "}");
}

// A synthesis of two frames "a" (cells: kept 0, not kept, kept 1) and "b" (kept 2), one outline
// triangle each, cell triangles one per sensor, back to back.
CaptureBuffers synthesis(const std::string& hash = "H") {
  // Sensor s owns floats 9s to 9s+8 of cell_tris (0 to 26), one triangle each. points is filled so
  // that a slim copy can be told apart.
  CaptureBuffers b;
  b.sensor_layout_hash = hash;
  ql_geo::surfgrid::SurfaceFrame a;
  a.key = "a";
  a.cells = {0u, std::nullopt, 1u};
  a.outline = {0, 0, 1, 0, 0, 1};
  ql_geo::surfgrid::SurfaceFrame f;
  f.key = "b";
  f.cells = {2u};
  f.outline = {0, 0, 2, 0, 0, 2};
  b.frames = {a, f};
  std::vector<float> t(27);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i);
  b.cell_tris = t;
  b.cell_tris_offsets = std::vector<std::uint32_t>{0, 9, 18, 27};
  b.points = {1, 2, 3};
  return b;
}

// Everything the position callback saw, keyed by job index, next to the rebuild's result and
// fallbacks.
struct Run {
  std::expected<tris::Rebuild, ql_geo::area_surface_merge::SurfaceAreaMergeError> result;
  std::vector<JoinFallback> fallbacks;
  std::map<std::size_t, std::vector<float>> positions;
  std::map<std::size_t, std::span<const float>> views;  // valid while the result's keep is held
  std::size_t position_calls = 0;
};

Run rebuild(const std::vector<JoinEntry>& entries, const std::vector<json::Object>& roots, const FakeCaptures& source,
            bool emit) {
  // std::expected needs a value to start from; the call below replaces it.
  Run r{tris::Rebuild{}, {}, {}, {}, 0};
  r.result = tris::triangles(
      entries, roots, source,
      [&](std::size_t g, std::span<const float> v) {
        ++r.position_calls;
        r.positions[g].assign(v.begin(), v.end());
        r.views[g] = v;
      },
      r.fallbacks, emit);
  return r;
}

SurfaceSynthParams params_of(const std::string& text) {
  auto v = json::parse(text);
  // synth_params_from accepts both the object and the array forms used in these tests.
  auto p = ql_schemas::surfaces_hashes::synth_params_from(*v);
  EXPECT_TRUE(p) << text;
  return *p;
}

TEST(SurfaceJoinTris, SynthKey) {
  SurfaceSynthParams p;
  p.mode = "facades";
  p.grid_size = 1.0;
  p.offset = 0.5;
  p.max_sensors = 5000;
  p.partial_cells = true;
  p.min_coverage = 0.25;
  p.surfgrid_version = 7;
  p.emit_cell_tris = false;  // the echoed flag does not count
  // The fields are mode, grid size, offset, max sensors, partial cells, min coverage, mesh
  // cleaning ("auto" when unset), version, and the emit argument. Doubles are written as the hex
  // of their bits.
  EXPECT_EQ(tris::synth_key(p, true), "facades|3ff0000000000000|3fe0000000000000|5000|true|3fd0000000000000|auto|7|true");
  p.grid_size = 0.0;
  p.offset = -0.0;
  p.partial_cells = false;
  p.mesh_cleaning = "off";
  // 0.0 is written as "0", while -0.0 keeps its sign bit. So the key tells the two zeros apart
  // even though same_synthesis does not.
  EXPECT_EQ(tris::synth_key(p, false), "facades|0|8000000000000000|5000|false|3fd0000000000000|off|7|false");
  // capture_params keeps the mesh cleaning value as given and takes the emit flag from its
  // argument, not from p.
  const auto c = tris::capture_params(p, true);
  EXPECT_EQ(c.mesh_cleaning, "off");
  EXPECT_TRUE(c.emit_cell_tris);
  p.mesh_cleaning.reset();
  EXPECT_EQ(tris::capture_params(p, false).mesh_cleaning, "auto");
}

TEST(SurfaceJoinTris, Grouping) {
  const auto base = params_of(kParams);
  struct Case {
    std::string other;
    bool same;
  };
  // The array form is positional: mode, grid size, offset, max sensors, partial cells, min
  // coverage, emit, version, then an optional mesh cleaning value.
  const Case cases[] = {
      {R"(["facades",1.0,0.1,100000,true,0.05,false,7])", true},          // echoed emit-cell-tris ignored
      {R"(["facades",1.0,0.1,100000,true,0.05,true,7,"auto"])", true},    // absent mesh-cleaning is "auto"
      {R"(["facades",1.0,0.1,100000,true,0.05,true,7,"off"])", false},
      {R"(["roofs",1.0,0.1,100000,true,0.05,true,7])", false},
      {R"(["facades",1,0.1,100000,true,0.05,true,7])", true},             // numbers by value
      {R"(["facades",1.0,0.1,100001,true,0.05,true,7])", false},
      {R"(["facades",1.0,0.1,100000,false,0.05,true,7])", false},
      {R"(["facades",1.0,0.1,100000,true,0.05,true,6])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tris::same_synthesis(base, params_of(c.other)), c.same) << c.other;
  auto zero = base, negative = base;
  zero.offset = 0.0;
  negative.offset = -0.0;
  // Zero and negative zero give the same synthesis, though their synth keys differ.
  EXPECT_TRUE(tris::same_synthesis(zero, negative));
  auto nan = base;
  nan.grid_size = std::numeric_limits<double>::quiet_NaN();
  // A NaN param never matches, not even itself, so such a job cannot share a group.
  EXPECT_FALSE(tris::same_synthesis(nan, nan));

  // Through the rebuild: one group (one synth key asked per member, all equal) for the first
  // three, a group of its own for the NaN-free "roofs" job; groups in order of first member.
  FakeCaptures source;
  std::vector<JoinEntry> entries;
  std::vector<json::Object> roots;
  const std::string echoes[] = {kParams, R"(["facades",1.0,-0.0,100000,true,0.05,false,7])",
                                R"(["facades",1.0,0.0,100000,true,0.05,true,7,"auto"])",
                                R"(["roofs",1.0,0.1,100000,true,0.05,true,7])"};
  for (std::size_t g = 0; g < 4; ++g) {
    entries.push_back(job({"a", "b"}, {3, 1}));
    roots.push_back(echo("H", echoes[g]));
    source.jobs.push_back({true, "c", key_of(static_cast<std::uint8_t>(g))});
  }
  source.cached_answer = std::make_shared<const CaptureBuffers>(synthesis());
  // Job 0 is made the group's first member, with offset written as 0.0 in array form.
  roots[0] = echo("H", R"(["facades",1.0,0.0,100000,true,0.05,true,7])");
  auto r = rebuild(entries, roots, source, false);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(source.asked_keys.size(), 4u);
  // All three facades jobs are asked under the first member's key. The offset shows as "0"
  // although job 1 echoed -0.0, and the key ends in false because emit is off.
  EXPECT_EQ(source.asked_keys[0], "facades|3ff0000000000000|0|100000|true|3fa999999999999a|auto|7|false");
  EXPECT_EQ(source.asked_keys[1], source.asked_keys[0]);
  EXPECT_EQ(source.asked_keys[2], source.asked_keys[0]);
  EXPECT_EQ(source.asked_keys[3].substr(0, 6), "roofs|");
  EXPECT_TRUE(r.fallbacks.empty());
}

TEST(SurfaceJoinTris, OneSynthesisPerCaptureAndNoneWhenCached) {
  // A real capture, synthesised once here to learn its layout, then rebuilt for two jobs with the
  // same capture bytes: the rebuild synthesises it once and caches one slim copy.
  const std::string box =
      R"({"v":1,"geometries":{"b":{"coordinates":[0,0,0,10,0,0,10,8,0,0,8,0,0,0,12,10,0,12,10,8,12,0,8,12],)"
      R"("indices":[0,2,1,0,3,2,4,5,6,4,6,7,0,1,5,0,5,4,1,2,6,1,6,5,2,3,7,2,7,6,3,0,4,3,4,7]}},"ground-geometry":null})";
  const auto params = params_of(kParams);
  auto whole = ql_simprep::surface_capture::synthesize_buffers_from_capture_at_version(box, tris::capture_params(params, true));
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> ids;
  std::vector<std::uint32_t> cells;
  for (const auto& f : whole->frames) {
    ids.push_back(f.key);
    cells.push_back(static_cast<std::uint32_t>(f.cells.size()));
  }
  for (const bool offer_slices : {true, false}) {
    FakeCaptures source;
    source.offer_slices = offer_slices;
    std::vector<JoinEntry> entries;
    std::vector<json::Object> roots;
    for (std::size_t g = 0; g < 3; ++g) {
      entries.push_back(job(ids, cells));
      roots.push_back(echo(whole->sensor_layout_hash));
      // Jobs 0 and 2 share their bytes; job 1 has no key, so it is synthesised on its own.
      source.jobs.push_back({true, box, g == 1 ? std::nullopt : std::optional<CaptureKey>(key_of(7))});
    }
    auto r = rebuild(entries, roots, source, true);
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.fallbacks.empty());
    // Jobs 0 and 2 share key 7, so only that synthesis is cached, under the synth key for these
    // params with emit on.
    ASSERT_EQ(source.cached_keys.size(), 1u);  // one synthesis for the key, none cached for job 1
    EXPECT_EQ(source.cached_keys[0], tris::synth_key(params, true));
    const auto& slim = *source.cached_buffers[0];
    // The slim copy drops points, normals and cell areas, but keeps the cell triangles the rebuild
    // needs.
    EXPECT_TRUE(slim.points.empty() && slim.normals.empty() && !slim.cell_area);
    EXPECT_EQ(slim.cell_tris, whole->cell_tris);
    EXPECT_EQ(r.position_calls, 3u);
    for (std::size_t g = 0; g < 3; ++g) EXPECT_EQ(r.positions[g], *whole->cell_tris) << g;
    // With slices offered, nothing is read one at a time. Without them, capture() is read once for
    // key 7 and once for job 1, not three times.
    EXPECT_EQ(source.captures_read, offer_slices ? 0u : 2u);
    // The spans handed out stay readable while the rebuild's owners are held, also once the
    // source has dropped its cached copy (job 1's synthesis is held by nothing else).
    source.cached_buffers.clear();
    // Each held span must still match the copy taken during the call.
    for (std::size_t g = 0; g < 3; ++g)
      EXPECT_TRUE(std::equal(r.views[g].begin(), r.views[g].end(), r.positions[g].begin(), r.positions[g].end())) << g;
    EXPECT_EQ(r.result->triangles->group_engaged, (std::vector<std::uint8_t>{1, 1, 1}));
  }

  // Cached under the asked key: nothing is read or synthesised, and nothing new is cached.
  FakeCaptures source;
  source.cached_answer = std::make_shared<const CaptureBuffers>(synthesis());
  std::vector<JoinEntry> entries = {job({"a", "b"}, {3, 1})};
  std::vector<json::Object> roots = {echo()};
  // This text would fail to synthesise, so success proves the cached answer was used without
  // reading the capture.
  source.jobs.push_back({true, "not a capture", key_of(1)});
  auto r = rebuild(entries, roots, source, true);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.fallbacks.empty());
  EXPECT_EQ(source.captures_read, 0u);
  EXPECT_TRUE(source.cached_keys.empty());
  // In frame a cells 0 and 2 are kept, giving 0,1,1,2. Frame b's one kept cell adds 3.
  EXPECT_EQ(r.result->triangles->cell_offsets, (std::vector<std::uint32_t>{0, 1, 1, 2, 3}));
  EXPECT_EQ(r.result->triangles->drawn, (std::vector<std::uint8_t>{1, 0, 1, 1}));
  // Each frame's outline is six floats and counts as one triangle, so the offsets step by one per
  // surface.
  EXPECT_EQ(r.result->outline_offsets, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(r.result->outline, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 2}));
}

TEST(SurfaceJoinTris, FallbackOrderAndReasons) {
  FakeCaptures source;
  // The cached layout hash "other" differs from the echoed "H", so hash checks fail wherever the
  // params agree.
  source.cached_answer = std::make_shared<const CaptureBuffers>(synthesis("other"));
  std::vector<JoinEntry> entries;
  std::vector<json::Object> roots;
  auto add = [&](bool wants, json::Object r) {
    entries.push_back(job({"a", "b"}, {3, 1}));
    roots.push_back(std::move(r));
    source.jobs.push_back({wants, "c", key_of(1)});
  };
  add(true, echo());                                    // 0: hash_mismatch, found in the second pass
  add(true, root(R"({"sensor-layout-hash":""})"));      // 1: no_hash
  add(true, root(R"({"sensor-layout-hash":42})"));      // 2: no_hash
  add(true, root(R"({"sensor-layout-hash":"H"})"));     // 3: no_echo (missing)
  add(true, echo("H", R"({"mode":"Facades","grid-size":1,"offset":0,"max-sensors":1,"partial-cells":true,)"
                      R"("min-coverage":0,"emit-cell-tris":true,"surfgrid-version":7})"));  // 4: no_echo (mode)
  add(true, echo("H", R"(["facades",1.0,0.1,100000,false,0.05,true,7])"));  // 5: not_clipped
  add(false, root("{}"));                               // 6: no capture: nothing
  // 7: server triangles and a capture: already_present, then its outline's hash_mismatch.
  add(true, echo());
  // Server offsets count coordinates, nine per triangle, so {0,9,9,18,18} means 1,0,1,0 triangles
  // over the job's four cells, with a mask to match.
  entries[7].decode.triangles = ql_geo::surface_archive::DecodedTriangles{std::vector<double>(18, 0.5), {0, 9, 9, 18, 18}, {1, 0, 1, 0}};
  auto r = rebuild(entries, roots, source, true);
  ASSERT_TRUE(r.result);
  const std::string version7 = "params agree \xE2\x80\x94 the geometry itself differs (conform? terrain?)";
  // Fallbacks come sorted by job index even though job 0's is found in a later pass. Job 7 reports
  // both of its reasons, in this order.
  const std::vector<JoinFallback> want = {{0, "hash_mismatch", version7}, {1, "no_hash", std::nullopt},
                                          {2, "no_hash", std::nullopt},   {3, "no_echo", std::nullopt},
                                          {4, "no_echo", std::nullopt},   {5, "not_clipped", std::nullopt},
                                          {7, "already_present", std::nullopt}, {7, "hash_mismatch", version7}};
  EXPECT_EQ(r.fallbacks, want);
  const auto& t = *r.result->triangles;
  // Only job 7 is engaged, through its server triangles. Every rebuild from the capture failed.
  EXPECT_EQ(t.group_engaged, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(t.cell_offsets.back(), 2u);  // job 7 keeps the server's counts
  EXPECT_EQ(std::vector<std::uint8_t>(t.drawn.end() - 4, t.drawn.end()), (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // The server's double positions reach the callback narrowed to float.
  EXPECT_EQ(r.positions.at(7), std::vector<float>(18, 0.5f));

  // Without cell triangles, not_clipped is not a reason, and job 5 is rebuilt.
  source.cached_answer = std::make_shared<const CaptureBuffers>(synthesis());
  r = rebuild(entries, roots, source, false);
  ASSERT_TRUE(r.result);
  // Only jobs 1 to 4 remain. Job 0's hash agrees, job 5 is rebuilt, and job 7's server triangles
  // are not asked for.
  EXPECT_EQ(r.fallbacks.size(), 4u);
  EXPECT_FALSE(r.result->triangles);
  EXPECT_EQ(r.position_calls, 0u);
}

TEST(SurfaceJoinTris, EmptyRunsAndJobsWithoutCapture) {
  FakeCaptures source;
  std::vector<JoinEntry> none;
  std::vector<json::Object> no_roots;
  // With no jobs there are no triangles, no outline and no callbacks.
  auto r = rebuild(none, no_roots, source, true);
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(r.result->triangles);
  EXPECT_TRUE(r.result->outline_offsets.empty() && r.fallbacks.empty() && r.position_calls == 0);

  // No capture and no server triangles: the same, even with cell triangles asked for; server
  // triangles without a capture and without them asked for are ignored.
  std::vector<JoinEntry> entries = {job({"a"}, {2}), job({"b"}, {1})};
  entries[1].decode.triangles = ql_geo::surface_archive::DecodedTriangles{std::vector<double>(9, 1.0), {0, 9}, {1}};
  std::vector<json::Object> roots = {echo(), echo()};
  source.jobs = {{false, "", std::nullopt}, {false, "", std::nullopt}};
  // Job 0 alone has neither a capture nor server triangles, so nothing is built even with emit on.
  r = rebuild({entries[0]}, {roots[0]}, source, true);
  EXPECT_FALSE(r.result->triangles);
  EXPECT_TRUE(r.result->outline_offsets.empty());
  // With emit off, job 1's server triangles are ignored, and no outline is built.
  r = rebuild(entries, roots, source, false);
  EXPECT_TRUE(r.result->outline_offsets.empty() && r.position_calls == 0);

  // Server triangles without a capture, asked for: engaged, no fallback, zero outline.
  r = rebuild(entries, roots, source, true);
  ASSERT_TRUE(r.result->triangles);
  EXPECT_TRUE(r.fallbacks.empty());
  // Job 1 is engaged by its server triangles alone, without any capture.
  EXPECT_EQ(r.result->triangles->group_engaged, (std::vector<std::uint8_t>{0, 1}));
  // Job 0's two cells add nothing; job 1's one cell adds its single triangle.
  EXPECT_EQ(r.result->triangles->cell_offsets, (std::vector<std::uint32_t>{0, 0, 0, 1}));
  // There is one offset per surface after a leading zero, and all are zero because no outline
  // exists.
  EXPECT_EQ(r.result->outline_offsets, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(r.positions.at(1), std::vector<float>(9, 1.0f));

  // One job with a capture and one without: the second gets copies of the running counts.
  source.cached_answer = std::make_shared<const CaptureBuffers>(synthesis());
  entries = {job({"a", "b"}, {3, 1}, 1.5, 2.5), job({"c", "d"}, {2, 0})};
  roots = {echo(), echo()};
  source.jobs = {{true, "c", key_of(1)}, {false, "", std::nullopt}};
  r = rebuild(entries, roots, source, true);
  ASSERT_TRUE(r.result);
  const auto& t = *r.result->triangles;
  // Job 0 gives 0,1,1,2,3 as above. Job 1's two cells repeat the running count of 3.
  EXPECT_EQ(t.cell_offsets, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 3, 3}));
  EXPECT_EQ(t.drawn, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0}));
  // Both are running totals per job: surfaces 0, 2, 4 and triangles 0, 3, 3.
  EXPECT_EQ(t.group_surfaces, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(t.group_triangles, (std::vector<std::uint32_t>{0, 3, 3}));
  EXPECT_EQ(t.group_engaged, (std::vector<std::uint8_t>{1, 0}));
  // Anchors are x, y pairs per job; job 1 keeps the default 0, 0.
  EXPECT_EQ(t.anchors, (std::vector<double>{1.5, 2.5, 0.0, 0.0}));
  // Job 1's two surfaces add no outline triangles.
  EXPECT_EQ(r.result->outline_offsets, (std::vector<std::uint32_t>{0, 1, 2, 2, 2}));
  EXPECT_TRUE(r.fallbacks.empty());
}

TEST(SurfaceJoinTris, CountsUpToTwoToThe32Minus1) {
  // 9 cells of 477,218,588 triangles and one of 3 make 4,294,967,295 exactly.
  FakeCaptures source;
  constexpr std::uint32_t kBig = 477218588;
  // Offsets step nine per triangle, with one mask bit per cell. No positions are given.
  auto server = [](std::vector<std::uint32_t> counts) {
    ql_geo::surface_archive::DecodedTriangles t;
    t.offsets = {0};
    for (const auto c : counts) {
      t.offsets.push_back(t.offsets.back() + 9 * c);
      t.mask.push_back(1);
    }
    return t;
  };
  std::vector<std::uint32_t> counts(9, kBig);
  counts.push_back(3);
  std::vector<JoinEntry> entries = {job({"a"}, {10})};
  entries[0].decode.triangles = server(counts);
  // These roots have no hash and no echo, and no job wants a capture, so only server triangles
  // engage the job.
  std::vector<json::Object> roots = {root("{}"), root("{}")};
  source.jobs = {{false, "", std::nullopt}, {false, "", std::nullopt}};
  auto r = rebuild(entries, roots, source, true);
  ASSERT_TRUE(r.result);
  // The last running total is the whole count: 9 × 477,218,588 + 3 = 4,294,967,295.
  EXPECT_EQ(r.result->triangles->group_triangles.back(), 4294967295u);
  entries.push_back(job({"b"}, {1}));
  entries[1].decode.triangles = server({1});
  // One more triangle from job b makes 2^32, which is refused as a merge error on "<merge>".
  r = rebuild(entries, roots, source, true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "surface \"<merge>\": the merged result exceeds 2^32 triangles");
}

TEST(SurfaceJoinTris, FrameFitting) {
  const auto s = synthesis();
  auto decode = job({"a", "b"}, {3, 1}).decode;
  // Hash first, then frame count, then ids and cells.
  auto m = fitns::order_frames(s, "x", 7, decode);
  // Hash "x" against the synthesis hash "H" gives hash_mismatch.
  EXPECT_EQ(m.error().reason, "hash_mismatch");
  m = fitns::order_frames(s, "x", 6, decode);
  // The detail names both versions as "surfgrid-version: local=7 server=6".
  EXPECT_EQ(m.error().detail, "surfgrid-version: local=7 server=6");
  // One id against two frames is a mismatch with no detail.
  EXPECT_EQ(fitns::order_frames(s, "H", 7, job({"a"}, {3}).decode).error().detail, std::nullopt);
  // The order gives, for each job id, the index of the frame with that key.
  EXPECT_EQ(fitns::order_frames(s, "H", 7, job({"b", "a"}, {1, 3}).decode).value(), (std::vector<std::uint32_t>{1, 0}));
  // Frame b has one cell but the job says two, so b is named.
  EXPECT_EQ(fitns::order_frames(s, "H", 7, job({"a", "b"}, {3, 2}).decode).error().detail, "b");
  const std::string long_id = std::string(199, 'x') + "\xC3\xA9" + "yz";  // 202 scalar values
  // The unmatched id has 202 code points, and the detail keeps its first 200. This keeps the
  // two-byte é whole.
  m = fitns::order_frames(s, "H", 7, job({"a", long_id}, {3, 1}).decode);
  EXPECT_EQ(m.error().reason, "frame_mismatch");
  EXPECT_EQ(m.error().detail, std::string(199, 'x') + "\xC3\xA9");
  // No ids against two frames is still a frame_mismatch.
  EXPECT_EQ(fitns::order_frames(s, "H", 7, job({}, {}).decode).error().reason, "frame_mismatch");
  auto no_frames = s;
  no_frames.frames.clear();
  // No frames and no ids fit trivially, giving an empty order.
  EXPECT_TRUE(fitns::order_frames(no_frames, "H", 7, job({}, {}).decode).value().empty());
  auto dup = s;
  dup.frames.push_back(dup.frames[0]);
  dup.frames.back().cells = {0u};
  // The duplicate third frame is keyed "a" and has one cell, so the unknown id "c" is named.
  EXPECT_EQ(fitns::order_frames(dup, "H", 7, job({"a", "b", "c"}, {1, 1, 1}).decode).error().detail, "c");
  EXPECT_EQ(fitns::order_frames(dup, "H", 7, job({"a", "b", "a2"}, {1, 1, 1}).decode).error().detail, "a2");
  dup.frames.back().key = "c";
  dup.frames[0].key = "c";  // two frames keyed c: the later one counts
  // Frames 0 and 2 are both keyed c, so c fits frame 2's one cell, and x has no frame.
  EXPECT_EQ(fitns::order_frames(dup, "H", 7, job({"c", "b", "x"}, {1, 1, 1}).decode).error().detail, "x");
  dup.frames[0].key = "x";
  // Frame 0, renamed x, keeps its three cells, so the order becomes {2,1,0}.
  EXPECT_EQ(fitns::order_frames(dup, "H", 7, job({"c", "b", "x"}, {1, 1, 3}).decode).value(),
            (std::vector<std::uint32_t>{2, 1, 0}));
  auto ragged = s;
  ragged.frames[1].outline.push_back(1);
  const std::uint32_t order[] = {0, 1};
  // Outlines come in six floats per triangle, and seven floats is not whole.
  EXPECT_EQ(fitns::outline_of(ragged.frames, order).error().detail, "outline is not whole triangles");
  // first_chars counts code points, so the three-byte dash counts as one.
  EXPECT_EQ(fitns::first_chars("\xE2\x80\x94" "ab", 2), "\xE2\x80\x94" "a");

  // Through the rebuild, with cell triangles: sensor index out of range, none kept, no cell
  // triangles, a gap between kept cells, a failed synthesis cut to 200 characters.
  struct Case {
    std::function<void(CaptureBuffers&)> change;
    std::optional<JoinFallback> fallback;
    std::vector<float> positions;
  };
  auto range = [](std::uint32_t lo, std::uint32_t hi) {
    std::vector<float> v;
    for (auto i = lo; i < hi; ++i) v.push_back(static_cast<float>(i));
    return v;
  };
  // Row 1: sensor 3 has no offsets entry. Row 2: offset 28 runs past the 27 floats. Row 3: there
  // are no cell triangles. Row 4: no cell is kept, so the job is still engaged with an empty
  // callback. Row 5: positions follow the job's cell order, giving floats 18–26, 9–17, then 0–8.
  // Row 6: unchanged input gives 0–26.
  const Case cases[] = {
      {[](CaptureBuffers& b) { b.frames[1].cells = {3u}; }, JoinFallback{0, "synth_error", "cell triangle offsets out of range"}, {}},
      {[](CaptureBuffers& b) { (*b.cell_tris_offsets)[3] = 28; }, JoinFallback{0, "synth_error", "cell triangle offsets out of range"}, {}},
      {[](CaptureBuffers& b) { b.cell_tris.reset(); }, JoinFallback{0, "no_cell_triangles", "This layout has no cell triangles. Build it with emit_cell_tris=True."}, {}},
      {[](CaptureBuffers& b) { b.frames[0].cells = {std::nullopt, std::nullopt, std::nullopt}; b.frames[1].cells = {std::nullopt}; }, std::nullopt, {}},
      {[](CaptureBuffers& b) { b.frames[1].cells = {0u}; b.frames[0].cells = {2u, std::nullopt, 1u}; }, std::nullopt,
       [&] { auto v = range(18, 27); auto w = range(9, 18); auto x = range(0, 9); v.insert(v.end(), w.begin(), w.end()); v.insert(v.end(), x.begin(), x.end()); return v; }()},
      {[](CaptureBuffers&) {}, std::nullopt, range(0, 27)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto b = synthesis();
    cases[i].change(b);
    FakeCaptures source;
    // Each case is served from the cache, so the changed buffers are fitted without a synthesis.
    source.cached_answer = std::make_shared<const CaptureBuffers>(b);
    source.jobs = {{true, "c", key_of(1)}};
    auto r = rebuild({job({"a", "b"}, {3, 1})}, {echo()}, source, true);
    ASSERT_TRUE(r.result);
    if (cases[i].fallback) {
      EXPECT_EQ(r.fallbacks, std::vector<JoinFallback>{*cases[i].fallback}) << i;
      EXPECT_EQ(r.result->triangles->group_engaged[0], 0) << i;
      EXPECT_EQ(r.position_calls, 0u) << i;
    } else {
      EXPECT_TRUE(r.fallbacks.empty()) << i;
      EXPECT_EQ(r.position_calls, 1u) << i;
      EXPECT_EQ(r.positions[0], cases[i].positions) << i;
      EXPECT_EQ(r.result->triangles->group_engaged[0], 1) << i;
    }
  }

  // A synthesis that fails: the message, cut to 200 characters.
  FakeCaptures source;
  // 300 opening braces are not a capture, and without a key the job is synthesised on its own and
  // fails.
  source.jobs = {{true, std::string(300, '{'), std::nullopt}};
  auto r = rebuild({job({"a"}, {1})}, {echo()}, source, false);
  ASSERT_EQ(r.fallbacks.size(), 1u);
  EXPECT_EQ(r.fallbacks[0].reason, "synth_error");
  // The synthesis message is cut to at most 200 characters but is never empty.
  EXPECT_LE(r.fallbacks[0].detail->size(), 200u);
  EXPECT_FALSE(r.fallbacks[0].detail->empty());
}

}  // namespace
