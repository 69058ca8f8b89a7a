/*
 * Checks pack_mesh_batch_checked, which takes flat coordinates, flat indices and one MeshInputSpan
 * per mesh, checks them against MeshBatchLimits, and returns packed bytes with byte spans or an
 * error. The helper run turns each result into "ok" or its error text, so one table of cases can
 * cover span coverage, contiguity, end and overflow checks, per-mesh coordinate and index checks,
 * and the four limits. Another case checks that the batch bytes equal the single-mesh packers
 * applied to the whole arrays, and that every output span is its input span times four.
 */
#include "ql_geo/packing_batch/packing_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/packing/packing.hpp"

namespace {

namespace pb = ql_geo::packing_batch;
using pb::MeshInputSpan;

// Field order, as the limit cases' messages show: mesh count, coordinate source count, index
// source count, packed byte count; these values are far above anything the cases build.
constexpr pb::MeshBatchLimits kRoomy{1000, 1000, 1000, 100000};
// Shared tail of every range message; the batch prefixes it with "mesh N: coordinate V".
const std::string kRange =
    " is not a finite tile-local value (require |coord| < 1e5): recenter via frame::recenter_f32 before packing (rule 5)";

// Reduces the expected-like result to "ok" or the error text, so each case is one string
// comparison.
std::string run(const std::vector<double>& c, const std::vector<std::uint32_t>& i, const std::vector<MeshInputSpan>& s,
                pb::MeshBatchLimits lim = kRoomy) {
  auto r = pb::pack_mesh_batch_checked(c, i, s, lim);
  return r ? "ok" : r.error().message();
}

// One triangle: three vertices, nine coordinates, all well inside the tile-local range.
const std::vector<double> kTri = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// Joins coordinate lists end to end, as a batch source lays meshes out back to back.
std::vector<double> cat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PackMeshBatch, Cases) {
  // Two meshes of nine coordinates each, 18 values in all.
  const auto two = cat({kTri, kTri});
  // A start of M plus a count of 2 wraps a 64-bit sum; the overflow cases use this.
  const std::uint64_t M = std::numeric_limits<std::uint64_t>::max();
  // Copies the triangle and overwrites its third value, the z of vertex 0, to inject a bad
  // coordinate.
  auto bad = [](double v) {
    auto t = kTri;
    t[2] = v;
    return t;
  };
  struct Case {
    std::vector<double> c;
    std::vector<std::uint32_t> i;
    std::vector<MeshInputSpan> s;
    pb::MeshBatchLimits lim;
    std::string want;
  };
  // Each span is {coordinate_start, coordinate_count, index_start, index_count}; spans must cover
  // the source with no gaps, so mesh 1 must start where mesh 0 ended (0 + 9 = 9, 0 + 3 = 3). The
  // NaN row also has a bad index, yet NaN is reported, while the 1e6 row reports its index: a
  // non-finite value fails first, and an out-of-range finite one only after the index check.
  // 99999.999 fails because its nearest f32 is 100000.
  const Case cases[] = {
      {{}, {}, {}, kRoomy, "ok"},
      {{0, 0, 0}, {}, {}, kRoomy, "coordinate spans cover 0 values, but the source has 3"},
      {kTri, {0, 1, 2}, {{0, 9, 0, 0}}, kRoomy, "index spans cover 0 values, but the source has 3"},
      {two, {0, 1, 2, 0, 1, 2}, {{0, 9, 0, 3}, {10, 8, 3, 3}}, kRoomy, "mesh 1 coordinate span starts at 10, expected 9"},
      {two, {0, 1, 2, 0, 1, 2}, {{0, 9, 0, 3}, {9, 9, 2, 4}}, kRoomy, "mesh 1 index span starts at 2, expected 3"},
      {two, {0, 1, 2}, {{0, 9, 0, 3}, {9, 12, 3, 0}}, kRoomy, "mesh 1 coordinate span ends at 21, beyond source count 18"},
      {two, {0, 1, 2}, {{0, 9, 0, 3}, {9, 9, 3, 3}}, kRoomy, "mesh 1 index span ends at 6, beyond source count 3"},
      {two, {}, {{M, 2, 0, 0}}, kRoomy, "mesh 0 coordinate span arithmetic overflowed"},
      {two, {}, {{0, 18, 1, M}}, kRoomy, "mesh 0 index span arithmetic overflowed"},
      // The mesh's own vertex count decides, not the whole source's.
      {two, {0, 1, 3, 0, 1, 2}, {{0, 9, 0, 3}, {9, 9, 3, 3}}, kRoomy, "mesh 0: index 3 out of range: the mesh has 3 vertices"},
      {cat({kTri, kTri, bad(100000)}), {}, {{0, 9, 0, 0}, {9, 9, 0, 0}, {18, 9, 0, 0}}, kRoomy,
       "mesh 2: coordinate 100000" + kRange},
      {cat({kTri, bad(99999.999)}), {}, {{0, 9, 0, 0}, {9, 9, 0, 0}}, kRoomy, "mesh 1: coordinate 99999.999" + kRange},
      {bad(NAN), {0, 1, 9}, {{0, 9, 0, 3}}, kRoomy, "mesh 0: coordinate NaN" + kRange},  // non-finite before range
      {bad(1e6), {0, 1, 9}, {{0, 9, 0, 3}}, kRoomy, "mesh 0: index 9 out of range: the mesh has 3 vertices"},
      {{0, 0, 0, 0}, {}, {{0, 4, 0, 0}}, kRoomy, "mesh 0: coordinates length 4 is not a multiple of 3"},
      {kTri, {0, 1}, {{0, 9, 0, 2}}, kRoomy, "mesh 0: indices length 2 is not a multiple of 3"},
      // Limits, each met exactly and exceeded by one.
      {kTri, {0, 1, 2}, {{0, 9, 0, 3}}, {1, 9, 3, 48}, "ok"},
      {kTri, {0, 1, 2}, {{0, 9, 0, 3}}, {1, 9, 3, 47}, "packed output is 48 bytes, above the configured limit of 47 bytes"},
      {kTri, {0, 1, 2}, {{0, 9, 0, 3}}, {0, 9, 3, 48}, "mesh count 1 exceeds the configured limit of 0"},
      {kTri, {0, 1, 2}, {{0, 9, 0, 3}}, {1, 8, 3, 48}, "coordinate source count 9 exceeds the configured limit of 8"},
      {kTri, {0, 1, 2}, {{0, 9, 0, 3}}, {1, 9, 2, 48}, "index source count 3 exceeds the configured limit of 2"},
  };
  // Mesh, coordinate and index counts are checked against the limits, and so is the packed size of
  // 9*4 + 3*4 = 48 bytes. The limit rows pass at 48 and fail at 47.
  for (const auto& c : cases) EXPECT_EQ(run(c.c, c.i, c.s, c.lim), c.want);
}

// 2^31 is also past the portable index bound, but the mesh's vertex count is checked first, so
// that message wins.
TEST(PackMeshBatch, IndexAtPortableLimitFailsTheVertexCheckFirst) {
  EXPECT_EQ(run(kTri, {0, 1, 2147483648u}, {{0, 9, 0, 3}}),
            "mesh 0: index 2147483648 out of range: the mesh has 3 vertices");
}

TEST(PackMeshBatch, BytesEqualTheSingleMeshPackersAndSpansAreTimesFour) {
  std::vector<double> c;
  std::vector<std::uint32_t> idx;
  std::vector<MeshInputSpan> spans;
  // Mesh m has m+3 vertices and m triangles (t, t+1, t+2); the largest index m+1 stays below m+3,
  // and mesh 0 has no indices at all.
  for (int m = 0; m < 5; ++m) {
    const std::uint64_t c0 = c.size(), i0 = idx.size();
    // ldexp scales by 2^m, so values reach a few hundred at most, which stays in range while still
    // giving varied f32 bit patterns.
    for (int v = 0; v < 3 * (m + 3); ++v) c.push_back(std::ldexp(v * 1.1 - m, m) + 1e-3 * m);
    for (int t = 0; t < m; ++t) idx.insert(idx.end(), {std::uint32_t(t), std::uint32_t(t + 1), std::uint32_t(t + 2)});
    // Each span is taken from the array sizes before and after the mesh is appended, so the spans
    // are contiguous by construction.
    spans.push_back({c0, c.size() - c0, i0, idx.size() - i0});
  }
  auto r = pb::pack_mesh_batch_checked(c, idx, spans, kRoomy);
  ASSERT_TRUE(r) << r.error().message();
  // Equal bytes show that meshes are packed back to back with no header or padding between them.
  EXPECT_EQ(r->coordinate_bytes, *ql_geo::packing::coordinates_to_bytes(c));
  EXPECT_EQ(r->index_bytes, *ql_geo::packing::indices_to_bytes(idx));
  ASSERT_EQ(r->spans.size(), spans.size());
  // Each f32 coordinate and u32 index takes four bytes, so byte offsets and lengths are the
  // element ones times four.
  for (std::size_t k = 0; k < spans.size(); ++k)
    EXPECT_EQ(r->spans[k], (pb::MeshByteSpan{spans[k].coordinate_start * 4, spans[k].coordinate_count * 4,
                                             spans[k].index_start * 4, spans[k].index_count * 4}));

  // Nine coordinates give 36 bytes and three indices give 12.
  auto one = pb::pack_mesh_batch_checked(kTri, std::vector<std::uint32_t>{0, 1, 2}, std::vector<MeshInputSpan>{{0, 9, 0, 3}}, kRoomy);
  EXPECT_EQ(one->spans, (std::vector<pb::MeshByteSpan>{{0, 36, 0, 12}}));
}

TEST(PackMeshBatch, EmptyMeshesAndErrorTexts) {
  // Two zero-length spans at the same start are accepted, and each still gets its own output span.
  auto r = pb::pack_mesh_batch_checked({}, {}, std::vector<MeshInputSpan>{{0, 0, 0, 0}, {0, 0, 0, 0}}, kRoomy);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->coordinate_bytes.empty() && r->index_bytes.empty());
  EXPECT_EQ(r->spans.size(), 2u);
  // The two factory messages are checked directly, since no case above can easily reach them.
  EXPECT_EQ(pb::MeshBatchError::byte_overflow().message(), "packed byte-count arithmetic overflowed");
  EXPECT_EQ(pb::MeshBatchError::reserve(64, "mesh-span").message(), "could not reserve 64 bytes for mesh-span output");
}

}  // namespace
