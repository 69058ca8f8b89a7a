/*
 * Exercises the checks applied to surface result frames: schema-2 surface tables read by
 * surface_v2::read, the per-section checks in surface_checks and surface_helpers, and the
 * whole-frame flow through validate_surface, decode_surfaces_frame and validate_surfaces_frame.
 * Each helper builds parts with the surface_frames builders, turns them into sections, runs one
 * entry and reduces the result to "ok" or the error message. Cases can then compare plain strings
 * against the shared message constants. The last test flips and truncates encoded frames of both
 * schemas and expects the decode and validate routes to agree on success and on the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/binary_result/surface_checks.hpp"
#include "ql_geo/binary_result/surface_helpers.hpp"
#include "ql_geo/binary_result/surface_roles.hpp"
#include "ql_geo/binary_result/surface_v2.hpp"
#include "surface_frames.hpp"

namespace {

using namespace surface_frames;
namespace br = ql_geo::binary_result;
using br::BinaryResultError;
using br::surface_checks::FrameSpan;

// Passed as a cell, triangle or count cap when a test does not mean to hit that cap.
constexpr std::uint64_t kBig = std::numeric_limits<std::uint64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixed error texts the readers return; kMeta is a prefix that metadata errors extend with their
// own detail.
const std::string kRoles = "result roles or dtypes do not match the family contract";
const std::string kBound = "result shape or length exceeds its bound";
const std::string kValidity = "validity bitmap length or trailing bits are invalid";
const std::string kZero = "missing result values must use canonical zero data";
const std::string kFinite = "a valid numeric result value is not finite";
const std::string kReserved = "an attribute shadows a reserved result field";
const std::string kMeta = "result metadata is invalid: ";

// Lets a whole-frame result be compared as a string, with "ok" standing for success.
std::string text_of(const std::expected<br::surface::SurfaceHeader, BinaryResultError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// ---- schema 2 -------------------------------------------------------------------------------

std::string v2_meta(std::uint64_t n, std::string extra = "", std::uint64_t b = 0, bool aggregates = false,
                    std::uint64_t w = 0) {
  // The key order and spacing here fix the character positions that the expected parse errors
  // quote, so a change to this text moves their column numbers. extra is spliced just before the
  // closing brace.
  return "{\"schemaVersion\":2,\"surfaceCount\":" + std::to_string(n) +
         ",\"aggregates\":" + (aggregates ? "true" : "false") + ",\"buildingCount\":" + std::to_string(b) +
         ",\"warningCount\":" + std::to_string(w) + extra + "}";
}

// max_cells defaults to no cap, so only CellBound exercises the cell limit through this helper.
std::string read_table(const std::string& meta, const Table& t, std::uint64_t max_cells = kBig) {
  auto parts = t.parts();
  auto secs = sections(parts);
  auto r = br::surface_v2::read(meta, secs, max_cells);
  return r ? std::string("ok") : r.error().message();
}

// An empty table still reads, even with a cell cap of 0.
TEST(SurfaceTable, EmptyTableReads) {
  Table t;
  auto parts = t.parts();
  auto secs = sections(parts);
  auto r = br::surface_v2::read(v2_meta(0, ",\"attributes\":{\"k\":1}"), secs, 0);
  ASSERT_TRUE(r) << r.error().message();
  // With no surfaces, starts still holds a single leading 0.
  EXPECT_EQ(r->starts, std::vector<std::uint64_t>{0});
  auto root = r->root_attributes();
  ASSERT_EQ(root.size(), 1U);
  EXPECT_EQ(root[0].key, "k");
}

// Root attributes come out as aggregates first, then warnings, after any attributes from the
// metadata.
TEST(SurfaceTable, RootAttributesAppendAggregatesAndWarnings) {
  Table t = one_surface(1, 1);
  t.buildings = {"b1", ""};
  // Three aggregate values per building. The NaN at index 1 falls in b1's triple and the infinity
  // at index 5 in the second building's triple; both come out as JSON null.
  t.aggregates = {1, kNaN, 3, 4, 5, kInf};
  t.warnings = {"w"};
  auto parts = t.parts();
  auto secs = sections(parts);
  // One surface, aggregates on, two buildings and one warning, matching the sections set on t.
  auto r = br::surface_v2::read(v2_meta(1, "", 2, true, 1), secs, kBig);
  ASSERT_TRUE(r) << r.error().message();
  auto root = r->root_attributes();
  ASSERT_EQ(root.size(), 2U);
  EXPECT_EQ(root[0].key, "aggregates");
  const auto& b = root[0].value.find("buildings")->as_object();
  ASSERT_EQ(b.size(), 2U);
  EXPECT_EQ(b[0].key, "b1");
  EXPECT_TRUE(b[0].value.find("mean")->is_null());
  EXPECT_EQ(b[1].key, "");
  EXPECT_TRUE(b[1].value.find("peak")->is_null());
  EXPECT_EQ(root[1].key, "warnings");

  // With aggregates on but no buildings, aggregates is still emitted with an empty buildings
  // object. No warnings entry appears.
  Table none = one_surface(1, 1);
  parts = none.parts();
  secs = sections(parts);
  r = br::surface_v2::read(v2_meta(1, "", 0, true), secs, kBig);
  ASSERT_TRUE(r);
  root = r->root_attributes();
  ASSERT_EQ(root.size(), 1U);
  EXPECT_TRUE(root[0].value.find("buildings")->as_object().empty());
}

// Each case starts from a one-surface table and v2_meta(1) and changes one thing, so the reported
// error belongs to that change alone.
TEST(SurfaceTable, Refusals) {
  struct Case {
    const char* name;
    std::function<void(std::string&, Table&)> change;
    std::string error;
  };
  // Surface-table errors are metadata errors with a "surface table: " prefix added.
  auto table = [](const std::string& t) { return kMeta + "surface table: " + t; };
  const Case cases[] = {
      {"buildings without aggregates",
       [](std::string& m, Table& t) {
         // The counts and sections match, but the metadata says aggregates is false.
         t.buildings = {"a", "b"};
         t.aggregates = {1, 2, 3, 4, 5, 6};
         m = v2_meta(1, "", 2, false);
       },
       table("buildings without aggregates")},
      {"empty surface id",
       [](std::string& m, Table& t) {
         // The second surface is 0 x 0 and holds no cells, so the only fault is its empty id.
         t = one_surface(1, 1);
         t.ids = {"abc", ""};
         t.dims = {1, 1, 0, 0};
         t.flags = {0, 0};
         // Going to two surfaces resizes each per-surface section: nine placement values and four
         // stats per surface. IdOffsets builds the same sizes for roles 12 and 13.
         t.placement.resize(18, 0.0);
         t.stats.resize(8, 1.0);
         m = v2_meta(2);
       },
       table("surface ids must not be empty")},
      {"repeated surface id",
       [](std::string& m, Table& t) {
         // Both surfaces are 1 x 1, so only the repeated id is at fault.
         t.ids = {"s", "s"};
         t.dims = {1, 1, 1, 1};
         t.flags = {0, 0};
         t.placement.resize(18, 0.0);
         t.stats.resize(8, 1.0);
         m = v2_meta(2);
       },
       table("surface ids must be unique")},
      {"repeated building id",
       [](std::string& m, Table& t) {
         // Same layout as a valid two-building table except for the repeated id.
         t.buildings = {"b", "b"};
         t.aggregates = {1, 2, 3, 4, 5, 6};
         m = v2_meta(1, "", 2, true);
       },
       table("building ids must be unique")},
      {"flag 4", [](std::string&, Table& t) { t.flags = {4}; }, table("unknown surface flag")},
      {"NaN placement", [](std::string&, Table& t) { t.placement[4] = kNaN; }, table("surface placement must be finite")},
      {"infinite placement", [](std::string&, Table& t) { t.placement[8] = -kInf; },
       table("surface placement must be finite")},
      {"65536 x 65536", [](std::string&, Table& t) { t.dims = {65536, 65536}; }, kBound},
      {"reserved output", [](std::string& m, Table&) { m = v2_meta(1, ",\"attributes\":{\"output\":1}"); }, kReserved},
      {"reserved output_x", [](std::string& m, Table&) { m = v2_meta(1, ",\"attributes\":{\"output_x\":1}"); },
       kReserved},
      {"reserved surfaces", [](std::string& m, Table&) { m = v2_meta(1, ",\"attributes\":{\"surfaces\":1}"); },
       kReserved},
      {"reserved aggregates", [](std::string& m, Table&) { m = v2_meta(1, ",\"attributes\":{\"aggregates\":{}}"); },
       kReserved},
      {"reserved warnings", [](std::string& m, Table&) { m = v2_meta(1, ",\"attributes\":{\"warnings\":[]}"); },
       kReserved},
      {"version key",
       [](std::string& m, Table&) { m = v2_meta(1, ",\"version\":2"); },
       kMeta +
           "unknown field `version`, expected one of `schemaVersion`, `surfaceCount`, `aggregates`, "
           "`buildingCount`, `warningCount`, `valueDivisor`, `attributes` at line 1 column 99"},
      {"missing warningCount",
       [](std::string& m, Table&) {
         // The error points at the end of the object, where the missing key was still expected.
         m = "{\"schemaVersion\":2,\"surfaceCount\":1,\"aggregates\":false,\"buildingCount\":0}";
       },
       kMeta + "missing field `warningCount` at line 1 column 73"},
      {"surfaceCount 2.0",
       [](std::string& m, Table&) {
         // An integral float is refused for a u64 count; the value must be written as an integer.
         m = "{\"schemaVersion\":2,\"surfaceCount\":2.0,\"aggregates\":false,\"buildingCount\":0,\"warningCount\":0}";
       },
       kMeta + "invalid type: floating point `2.0`, expected u64 at line 1 column 37"},
      {"wrong role 12 count", [](std::string&, Table& t) { t.placement.pop_back(); }, kRoles},
  };
  // A fresh meta and table per case keep one case's change from leaking into the next.
  for (const auto& c : cases) {
    std::string meta = v2_meta(1);
    Table t = one_surface(1, 1);
    c.change(meta, t);
    EXPECT_EQ(read_table(meta, t), c.error) << c.name;
  }
}

// Replaces one id bytes section and its offsets: roles 8 and 9 for surface ids, 14 and 15 for
// building ids. The other sections are resized so that n ids stay consistent.
TEST(SurfaceTable, IdOffsets) {
  auto with_offsets = [](std::vector<std::uint32_t> offsets, std::string bytes, bool building) {
    Table t = one_surface(1, 1);
    auto parts = t.parts();
    std::uint16_t bytes_role = building ? 14 : 8;
    // offsets holds one more entry than there are ids. For example, {0, 3, 3} over "abc" gives two
    // ids, "abc" and "".
    std::uint64_t n = offsets.size() - 1;
    for (auto& p : parts) {
      if (p.role == bytes_role) p = part(bytes_role, Dtype::U8, bytes);
      if (p.role == bytes_role + 1) p = part(bytes_role + 1, Dtype::U32, le(offsets));
      // Three aggregate values per building, the same count the aggregates tests use.
      if (building && p.role == 16) p = part(16, Dtype::F64, le(std::vector<double>(3 * n, 1.0)));
    }
    if (!building) {
      for (auto& p : parts) {
        // For n surfaces: two u32 dims, one flag byte, nine placement and four stat values each.
        if (p.role == 10) p = part(10, Dtype::U32, le(std::vector<std::uint32_t>(2 * n, 1)));
        if (p.role == 11) p = part(11, Dtype::U8, std::string(n, '\0'));
        if (p.role == 12) p = part(12, Dtype::F64, le(std::vector<double>(9 * n, 0.0)));
        if (p.role == 13) p = part(13, Dtype::F64, le(std::vector<double>(4 * n, 1.0)));
      }
    }
    auto secs = sections(parts);
    // The building case keeps one surface and declares n buildings with aggregates on.
    auto r = br::surface_v2::read(building ? v2_meta(1, "", n, true) : v2_meta(n), secs, kBig);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string t = kMeta + "surface table: ";
  // The same offsets give an empty second id. That is refused for surfaces but accepted for
  // buildings, as the next line shows.
  EXPECT_EQ(with_offsets({0, 3, 3}, "abc", false), t + "surface ids must not be empty");
  EXPECT_EQ(with_offsets({0, 3, 3}, "abc", true), "ok");
  EXPECT_EQ(with_offsets({0, 4, 2, 6}, "abcdef", false), t + "surface id offsets are not ascending");
  // Offsets must start at 0 and end at the byte length. {1, 6} starts late and {0, 5} stops one
  // byte short of "abcdef".
  EXPECT_EQ(with_offsets({1, 6}, "abcdef", false), t + "surface id offsets do not span the bytes");
  EXPECT_EQ(with_offsets({0, 5}, "abcdef", false), t + "surface id offsets do not span the bytes");
  // A lone 0xFF byte is not valid UTF-8. The message names the id kind that held it.
  EXPECT_EQ(with_offsets({0, 1}, "\xFF", false), t + "surface id is not UTF-8");
  EXPECT_EQ(with_offsets({0, 1}, "\xFF", true), t + "building id is not UTF-8");
}

TEST(SurfaceTable, CellBound) {
  // 3 x 4 gives 12 cells: a cap of 12 passes and 11 is over the bound.
  Table t = one_surface(3, 4);
  EXPECT_EQ(read_table(v2_meta(1), t, 12), "ok");
  EXPECT_EQ(read_table(v2_meta(1), t, 11), kBound);
  Table nan_stats = one_surface(1, 1);
  // A NaN in stats is accepted; the finiteness rule is not applied to this stats entry.
  nan_stats.stats[2] = kNaN;
  EXPECT_EQ(read_table(v2_meta(1), nan_stats), "ok");
}

// ---- section checks -------------------------------------------------------------------------

TEST(SurfaceSectionChecks, ExpectedRoles) {
  using br::surface_roles::expected_roles;
  // Dropping the second flag with the first argument at 2 removes roles 3 and 4, the cell-area
  // pair used in the flow tests below. All 18 roles come only with both flags.
  EXPECT_EQ(expected_roles(1, false, false), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(expected_roles(2, true, true).size(), 18U);
  EXPECT_EQ(expected_roles(2, false, true),
            (std::vector<std::uint16_t>{1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

// narrow is passed to validate_numeric; the cases below show that i16 and f16 values are refused
// when it is false.
std::string numeric(const Part& values, const Part& valid, std::uint64_t cells, std::optional<std::uint32_t> divisor,
                    bool narrow = true) {
  const std::vector<Part> parts = {values, valid};
  auto v = sections(parts);
  auto r = br::surface_checks::validate_numeric(v[0], v[1], cells, divisor, narrow);
  return r ? std::string("ok") : r.error().message();
}

TEST(SurfaceSectionChecks, Numeric) {
  const Part i16 = part(1, Dtype::I16, le<std::int16_t>({-32768, 0}));
  const Part f16 = part(1, Dtype::F16, le<std::uint16_t>({0x3C00, 0}));
  const Part one = bitmap(2, "\x01");
  const Part both = bitmap(2, "\x03");
  const std::string need = kMeta + "i16 values require valueDivisor in 1..=1000000";
  const std::string only = kMeta + "valueDivisor is only valid for i16 values";
  // i16 values need a divisor from 1 through 1000000; 0, 1000001 and no divisor are each refused
  // with the same text.
  EXPECT_EQ(numeric(i16, one, 2, 0), need);
  EXPECT_EQ(numeric(i16, one, 2, 1000001), need);
  EXPECT_EQ(numeric(i16, one, 2, std::nullopt), need);
  EXPECT_EQ(numeric(i16, one, 2, 1000000), "ok");
  // -32768, the lowest i16, is an accepted present value.
  EXPECT_EQ(numeric(i16, both, 2, 1), "ok");  // -32768 present
  EXPECT_EQ(numeric(f16, one, 2, 5), only);
  EXPECT_EQ(numeric(f16, one, 2, std::nullopt), "ok");
  // With narrow off, f16 and i16 become a role mismatch instead of being checked further.
  EXPECT_EQ(numeric(f16, one, 2, std::nullopt, false), kRoles);
  EXPECT_EQ(numeric(i16, one, 2, 10, false), kRoles);
  // Two f64 values for three cells, and a u32 value section, are both contract mismatches.
  EXPECT_EQ(numeric(part(1, Dtype::F64, le<double>({1, 2})), one, 3, std::nullopt), kRoles);
  EXPECT_EQ(numeric(part(1, Dtype::U32, le<std::uint32_t>({1, 2})), one, 2, std::nullopt), kRoles);
  // 0x7C00 reads as infinity (see the route test), and cell 0 is present, so the value fails the
  // finiteness check.
  EXPECT_EQ(numeric(part(1, Dtype::F16, le<std::uint16_t>({0x7C00, 0})), one, 2, std::nullopt), kFinite);
  // Cell 1 is missing but holds -0.0. The canonical zero check tells -0.0 apart from 0.0 and
  // refuses it.
  EXPECT_EQ(numeric(part(1, Dtype::F64, le<double>({1, -0.0})), one, 2, std::nullopt), kZero);
  EXPECT_EQ(numeric(part(1, Dtype::F64, le<double>({kNaN, 1})), both, 2, std::nullopt), kFinite);
  // Ten cells: a bit past the last cell, a bitmap one byte too long.
  const Part ten = part(1, Dtype::F32, le(std::vector<float>(10, 1.0f)));
  // Ten cells need two bitmap bytes. 0xFF covers cells 0 to 7, and the second byte may use only
  // its low two bits (0x03). 0x04 sets the bit for cell 10, and a third byte is one too many.
  EXPECT_EQ(numeric(ten, bitmap(2, std::string("\xFF\x03", 2)), 10, std::nullopt), "ok");
  EXPECT_EQ(numeric(ten, bitmap(2, std::string("\xFF\x04", 2)), 10, std::nullopt), kValidity);
  EXPECT_EQ(numeric(ten, bitmap(2, std::string("\xFF\x03\x00", 3)), 10, std::nullopt), kValidity);
  // The first offending cell decides: a non-canonical missing cell before a non-finite one.
  const Part mixed = part(1, Dtype::F32, le<float>({1, 0, 0, 0, 0, 0, 0, 0, 0, 5, std::numeric_limits<float>::infinity()}));
  // Bits are set for cells 0 and 10 only. Cell 9 is missing yet holds 5, and cell 10 is present
  // yet infinite. The earlier cell 9 decides the error.
  EXPECT_EQ(numeric(mixed, bitmap(2, std::string("\x01\x04", 2)), 11, std::nullopt), kZero);
}

TEST(SurfaceSectionChecks, DisabledFrames) {
  // The first span covers cells 0 and 1 and is flagged; the second covers cells 2 and 3 and is
  // not. Only the second span's cells must be empty.
  const std::vector<FrameSpan> spans = {{0, 2, true, false}, {2, 4, false, false}};
  auto run = [&](std::vector<double> area, std::string valid) {
    const std::vector<Part> p = {part(3, Dtype::F64, le(area))};
    auto s = sections(p);
    auto r = br::surface_checks::enforce_disabled_frames(spans, s[0], valid);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(run({1, 2, 0, 0}, "\x03"), "ok");
  // 0x07 sets the bit for cell 2, which lies in the unflagged span.
  EXPECT_EQ(run({1, 2, 0, 0}, "\x07"), kZero);
  // Even a tiny nonzero area such as 1e-300 in the unflagged span breaks the canonical zero rule.
  EXPECT_EQ(run({1, 2, 0, 1e-300}, "\x03"), kZero);
}

// Values are all 0.5, so only counts, offsets and mask bits vary between cases. limit is passed
// through as the last argument of validate_triangles.
std::string triangles(const std::vector<FrameSpan>& spans, std::vector<std::uint64_t> offsets, std::uint64_t values,
                      std::string mask, std::uint64_t cells, std::uint64_t limit = kBig) {
  auto parts = std::vector<Part>{part(5, Dtype::U64, le(offsets)),
                                 part(6, Dtype::F64, le(std::vector<double>(values, 0.5))), bitmap(7, mask)};
  auto s = sections(parts);
  auto r = br::surface_checks::validate_triangles(spans, s[0], s[1], s[2], cells, limit);
  return r ? std::string("ok") : r.error().message();
}

TEST(SurfaceSectionChecks, Triangles) {
  const std::vector<FrameSpan> tris = {{0, 3, false, true}};
  const std::vector<FrameSpan> none = {{0, 3, false, false}};
  // Offsets {0, 9, 9, 18} give cell 0 nine values, cell 1 none and cell 2 nine values. Mask 0x05
  // marks cells 0 and 2.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 18}, 18, "\x05", 3), "ok");
  EXPECT_EQ(triangles(tris, {0, 9, 9, 18}, 18, "\x07", 3), "ok");  // an empty list may have its bit
  // Cell 0 holds nine values but its bit is clear, so the data counts as a missing entry that is
  // not zero.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 18}, 18, "\x04", 3), kZero);
  // Lists of 8 and 1 values are refused; the accepted lists here hold 9 or 0.
  EXPECT_EQ(triangles(tris, {0, 8, 9, 18}, 18, "\x07", 3), kRoles);
  // A final offset of 9 leaves nine of the 18 values unclaimed.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 9}, 18, "\x07", 3), kRoles);
  // Offsets must not decrease.
  EXPECT_EQ(triangles(tris, {0, 9, 0, 18}, 18, "\x07", 3), kRoles);
  // Offsets must start at 0.
  EXPECT_EQ(triangles(tris, {1, 9, 9, 18}, 18, "\x07", 3), kRoles);
  // A final offset of 27 runs past the 18 values.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 27}, 18, "\x07", 3), kRoles);
  // In a span without triangles, all-zero offsets, no values and a clear mask are the one accepted
  // form shown.
  EXPECT_EQ(triangles(none, {0, 0, 0, 0}, 0, std::string(1, '\0'), 3), "ok");
  EXPECT_EQ(triangles(none, {0, 0, 0, 0}, 0, "\x02", 3), kZero);
  // The span has no triangles, so nine values in cell 0 are refused even though the mask is clear.
  EXPECT_EQ(triangles(none, {0, 9, 9, 9}, 9, std::string(1, '\0'), 3), kZero);
  // 0x0D sets bit 3, past the three cells.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 18}, 18, "\x0D", 3), kValidity);
  // A limit of 17 below the 18 values is reported as a contract mismatch here, not as a bound
  // error.
  EXPECT_EQ(triangles(tris, {0, 9, 9, 18}, 18, "\x05", 3, 17), kRoles);
  // Three offsets for three cells is one too few; cells + 1 are needed.
  EXPECT_EQ(triangles(tris, {0, 9, 9}, 18, "\x05", 3), kRoles);
}

// f32 triangle values are accepted by type, but the NaN in the present cell 0 is not.
TEST(SurfaceSectionChecks, TriangleValuesFinite) {
  auto parts = std::vector<Part>{part(5, Dtype::U64, le<std::uint64_t>({0, 9})),
                                 part(6, Dtype::F32, le<float>({0, 0, 0, 0, 0, 0, 0, 0, std::nanf("")})),
                                 bitmap(7, "\x01")};
  auto s = sections(parts);
  const std::vector<FrameSpan> spans = {{0, 1, false, true}};
  auto r = br::surface_checks::validate_triangles(spans, s[0], s[1], s[2], 1, kBig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFinite);
}

TEST(SurfaceSectionChecks, FrameAttributes) {
  using br::surface_helpers::check_frame_attributes;
  // Runs check_frame_attributes on a one-key object built from raw JSON text.
  auto check = [](std::string key, std::string value) {
    auto obj = ql_base::json::parse("{\"" + key + "\":" + value + "}");
    auto r = check_frame_attributes(obj->as_object());
    return r ? std::string("ok") : r.error().message();
  };
  // values_scale, cell-tris_count and nv are reserved as frame attribute names; cell-areas is not.
  EXPECT_EQ(check("values_scale", "1"), kReserved);
  EXPECT_EQ(check("cell-tris_count", "1"), kReserved);
  EXPECT_EQ(check("nv", "1"), kReserved);
  EXPECT_EQ(check("cell-areas", "1"), "ok");
  // A value that is not an array gets the shorter message. A wrong length or a null element gets
  // the "finite 3-number array" message.
  EXPECT_EQ(check("origin", "[0, 0]"), kMeta + "origin must be a finite 3-number array");
  EXPECT_EQ(check("u-axis", "\"x\""), kMeta + "u-axis must be a 3-number array");
  EXPECT_EQ(check("origin", "[1, 2.5, 3]"), "ok");
  EXPECT_EQ(check("v-axis", "[1, null, 3]"), kMeta + "v-axis must be a finite 3-number array");
}

TEST(SurfaceSectionChecks, ScalarBytes) {
  const std::vector<Part> p = {part(1, Dtype::F64, le<double>({1, 2}))};
  auto s = sections(p);
  // On a two-value f64 section, an argument of 1 yields 8 bytes and 2 is refused as a mismatch.
  // kBig / 4 is refused as over the bound.
  EXPECT_EQ(br::surface_helpers::scalar_bytes(s[0], 1)->size(), 8U);
  EXPECT_EQ(br::surface_helpers::scalar_bytes(s[0], 2).error().message(), kRoles);
  EXPECT_EQ(br::surface_helpers::scalar_bytes(s[0], kBig / 4).error().message(), kBound);
}

// ---- the validation flow --------------------------------------------------------------------

std::string frame_json(std::string id, std::string shape, std::uint64_t start, bool area = false, bool tris = false,
                       std::string attributes = "") {
  // Keys follow the same order as the six elements of the positional frames in SchemaOne.
  // attributes is left out when empty.
  return "{\"id\":\"" + id + "\",\"shape\":" + shape + ",\"start\":" + std::to_string(start) +
         ",\"hasCellArea\":" + (area ? "true" : "false") + ",\"hasCellTris\":" + (tris ? "true" : "false") +
         (attributes.empty() ? "" : ",\"attributes\":" + attributes) + "}";
}

std::string v1_meta(std::string frames, std::string extra = "") {
  return "{\"schemaVersion\":1,\"frames\":[" + frames + "]" + extra + "}";
}

// Every cell is valid, and the bits past the last cell stay clear. For example, 5 cells give one
// byte 0x1F and 16 cells give 0xFF 0xFF.
std::vector<Part> f32_cells(std::uint64_t cells) {
  std::string valid((cells + 7) / 8, '\xFF');
  if (cells % 8) valid.back() = static_cast<char>((1U << (cells % 8)) - 1U);
  return {part(1, Dtype::F32, le(std::vector<float>(cells, 2.0f))), bitmap(2, valid)};
}

// Both caps default to no limit; max_tris is passed as the last argument of validate_surface.
std::string validate(const std::string& meta, const std::vector<Part>& parts, std::uint64_t max_cells = kBig,
                     std::uint64_t max_tris = kBig) {
  auto s = sections(parts);
  return text_of(br::surface::validate_surface(meta, s, max_cells, max_tris));
}

TEST(SurfaceFrameValidation, SchemaOne) {
  // One message covers repeated ids, empty ids, gaps and overlaps between frame starts.
  const std::string ids = kMeta + "surface frames must have unique IDs and contiguous starts";
  struct Case {
    const char* name;
    std::string meta;
    std::vector<Part> parts;
    std::string expected;
    std::uint64_t max_cells = kBig;
  };
  // A 0 x 7 frame covers no cells, so the next frame may start at the same index. The version is
  // checked before frames, so frames of 7 still gives the version error. A reserved root attribute
  // is reported before an empty frame id, and an empty id before a frame attribute named values. A
  // 4294967296 x 4294967296 shape is a bound error, although its product, 2^64, would wrap to 0 in
  // u64.
  const std::vector<Case> cases = {
      {"no frames", v1_meta(""), f32_cells(0), "ok"},
      {"0 x 7 then a frame at the same start",
       v1_meta(frame_json("a", "[0,7]", 0) + "," + frame_json("b", "[2,2]", 0)), f32_cells(4), "ok"},
      {"positional frames", v1_meta("[\"a\",[2,2],0,false,false],[\"b\",[1,1],4,false,false,{\"note\":1}]"),
       f32_cells(5), "ok"},
      {"positional frame of 7 values", v1_meta("[\"a\",[2,2],0,false,false,{},1]"), f32_cells(4),
       kMeta + "trailing characters at line 1 column 58"},
      {"positional frame of 4 values", v1_meta("[\"a\",[2,2],0,false]"), f32_cells(4),
       kMeta + "invalid length 4, expected struct SurfaceFrameMetadata with 6 elements at line 1 column 48"},
      {"repeated id", v1_meta(frame_json("a", "[1,1]", 0) + "," + frame_json("a", "[1,1]", 1)), f32_cells(2), ids},
      {"empty id", v1_meta(frame_json("", "[1,1]", 0)), f32_cells(1), ids},
      {"gap", v1_meta(frame_json("a", "[1,1]", 0) + "," + frame_json("b", "[1,1]", 2)), f32_cells(2), ids},
      {"overlap", v1_meta(frame_json("a", "[2,1]", 0) + "," + frame_json("b", "[1,1]", 1)), f32_cells(3), ids},
      {"shape overflow", v1_meta(frame_json("a", "[4294967296,4294967296]", 0)), f32_cells(0), kBound},
      {"max_cells met", v1_meta(frame_json("a", "[3,4]", 0)), f32_cells(12), "ok", 12},
      {"max_cells passed", v1_meta(frame_json("a", "[3,4]", 0)), f32_cells(12), kBound, 11},
      {"version 3", "{\"schemaVersion\":3,\"frames\":7,\"nu\":1}", f32_cells(0), kMeta + "schemaVersion must be 1 or 2"},
      {"version 256", "{\"schemaVersion\":256}", f32_cells(0),
       kMeta + "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"version -1", "{\"schemaVersion\":-1}", f32_cells(0),
       kMeta + "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {"version 1.0", "{\"schemaVersion\":1.0}", f32_cells(0),
       kMeta + "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {"no version", "{\"frames\":[]}", f32_cells(0), kMeta + "missing field `schemaVersion` at line 1 column 13"},
      {"repeated version", "{\"schemaVersion\":1,\"schemaVersion\":1}", f32_cells(0),
       kMeta + "duplicate field `schemaVersion` at line 1 column 34"},
      {"unknown key nu", v1_meta("", ",\"nu\":1"), f32_cells(0),
       kMeta + "unknown field `nu`, expected one of `schemaVersion`, `frames`, `valueDivisor`, `attributes` at line 1 "
               "column 35"},
      {"reserved output_scale", v1_meta("", ",\"attributes\":{\"output_scale\":1}"), f32_cells(0), kReserved},
      {"outputs accepted", v1_meta("", ",\"attributes\":{\"outputs\":1}"), f32_cells(0), "ok"},
      {"reserved before frames", v1_meta(frame_json("", "[1,1]", 0), ",\"attributes\":{\"surfaces\":1}"), f32_cells(1),
       kReserved},
      {"frame attribute values_scale", v1_meta(frame_json("a", "[1,1]", 0, false, false, "{\"values_scale\":1}")),
       f32_cells(1), kReserved},
      {"id before attributes", v1_meta(frame_json("", "[1,1]", 0, false, false, "{\"values\":1}")), f32_cells(1), ids},
      {"area sections without a flag", v1_meta(frame_json("a", "[1,1]", 0)),
       concat(f32_cells(1), {part(3, Dtype::F64, le<double>({0})), bitmap(4, std::string(1, '\0'))}), kRoles},
      {"sections out of order", v1_meta(frame_json("a", "[1,1]", 0, true)),
       {part(1, Dtype::F32, le<float>({1})), bitmap(2, "\x01"), bitmap(4, std::string(1, '\0')),
        part(3, Dtype::F64, le<double>({0}))},
       kRoles},
      {"i16 without divisor", v1_meta(frame_json("a", "[1,1]", 0)),
       {part(1, Dtype::I16, le<std::int16_t>({5})), bitmap(2, "\x01")},
       kMeta + "i16 values require valueDivisor in 1..=1000000"},
      {"f32 with divisor", v1_meta(frame_json("a", "[1,1]", 0), ",\"valueDivisor\":10"), f32_cells(1),
       kMeta + "valueDivisor is only valid for i16 values"},
      {"f16 cell areas", v1_meta(frame_json("a", "[1,1]", 0, true)),
       concat(f32_cells(1), {part(3, Dtype::F16, le<std::uint16_t>({0x3C00})), bitmap(4, "\x01")}), kRoles},
      {"area bit on a frame without areas",
       v1_meta(frame_json("a", "[1,1]", 0, true) + "," + frame_json("b", "[1,1]", 1)),
       concat(f32_cells(2), {part(3, Dtype::F64, le<double>({1, 0})), bitmap(4, "\x03")}), kZero},
  };
  // Positional frames are arrays of the same fields as frame_json: five or six elements pass, four
  // or seven fail. Sections must come in role order, f16 cell areas are refused, and an area bit
  // on a frame without areas breaks the zero rule.
  for (const auto& c : cases) EXPECT_EQ(validate(c.meta, c.parts, c.max_cells), c.expected) << c.name;
}

// The frame holds nine triangle values in its single cell and an infinite present value in role 1.
TEST(SurfaceFrameValidation, TriangleBoundBeforeNumericChecks) {
  const std::string meta = v1_meta(frame_json("a", "[1,1]", 0, false, true));
  // Role 1 is broken (an infinite present value); the triangle bound still wins.
  const std::vector<Part> parts = {part(1, Dtype::F32, le<float>({std::numeric_limits<float>::infinity()})),
                                   bitmap(2, "\x01"), part(5, Dtype::U64, le<std::uint64_t>({0, 9})),
                                   part(6, Dtype::F64, le(std::vector<double>(9, 1.0))), bitmap(7, "\x01")};
  // A triangle cap of 9 passes, so the numeric check reports the infinity. A cap of 8 fails, which
  // shows the triangle bound is checked first.
  EXPECT_EQ(validate(meta, parts, kBig, 9), kFinite);
  EXPECT_EQ(validate(meta, parts, kBig, 8), kBound);
}

TEST(SurfaceFrameValidation, SchemaTwo) {
  // Six cells: bitmap 0x3F marks all six present, and only cell 0 holds triangle values (nine),
  // matching mask 0x01.
  Table t = one_surface(2, 3, 3);
  std::vector<Part> parts = {part(1, Dtype::F64, le(std::vector<double>(6, 1.0))), bitmap(2, "\x3F"),
                             part(3, Dtype::F32, le(std::vector<float>(6, 0.5f))), bitmap(4, "\x3F"),
                             part(5, Dtype::U64, le<std::uint64_t>({0, 9, 9, 9, 9, 9, 9})),
                             part(6, Dtype::F64, le(std::vector<double>(9, 1.0))), bitmap(7, "\x01")};
  // The schema-2 table sections follow the seven value, area and triangle sections.
  parts = concat(parts, t.parts());
  EXPECT_EQ(validate(v2_meta(1), parts), "ok");
  // The same frame through the container and both entries.
  auto bytes = frame(v2_meta(1), parts);
  ql_geo::binary_frame::FrameLimits limits{kBig, kBig, 1U << 20, 64, 32};
  auto f = ql_geo::binary_frame::decode::decode_frame(bytes, limits);
  ASSERT_TRUE(f);
  // The same bytes go through the container decoder and both surface entries, which must agree
  // with the sections-level validate above.
  auto d = br::surface::decode_surfaces_frame(*f, kBig, kBig);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(std::holds_alternative<br::surface_v2::SurfaceTableView>(d->header));
  EXPECT_EQ(d->values.element_count, 6U);
  EXPECT_TRUE(d->triangle_mask.has_value());
  EXPECT_TRUE(br::surface::validate_surfaces_frame(*f, kBig, kBig));
  // A cell cap of 5 is below the six cells.
  EXPECT_EQ(br::surface::validate_surfaces_frame(*f, 5, kBig).error().message(), kBound);
}

TEST(SurfaceFrameValidation, FamilyAndSectionCount) {
  auto limits = ql_geo::binary_frame::FrameLimits{kBig, kBig, 1U << 20, 64, 32};
  // The last argument to frame selects a family other than surfaces, so the surface decoder
  // refuses the frame before reading metadata.
  auto grid = frame(v1_meta(""), f32_cells(0), 2);
  auto f = ql_geo::binary_frame::decode::decode_frame(grid, limits);
  ASSERT_TRUE(f);
  EXPECT_EQ(br::surface::decode_surfaces_frame(*f, kBig, kBig).error().message(),
            "result family does not match the requested decoder");
  std::vector<Part> many;
  // Nineteen sections with roles 1 to 19, one past the 18 that expected_roles can list.
  for (int k = 0; k < 19; ++k) many.push_back(bitmap(static_cast<std::uint16_t>(k + 1), ""));
  auto nineteen = frame("{\"nonsense\":1}", many);
  f = ql_geo::binary_frame::decode::decode_frame(nineteen, limits);
  ASSERT_TRUE(f);
  // The role check fires before the metadata, which lacks schemaVersion, is parsed, on both
  // routes.
  EXPECT_EQ(br::surface::decode_surfaces_frame(*f, kBig, kBig).error().message(), kRoles);
  EXPECT_EQ(br::surface::validate_surfaces_frame(*f, kBig, kBig).error().message(), kRoles);
}

TEST(SurfaceFrameValidation, BothRoutesRefuseReservedNames) {
  auto limits = ql_geo::binary_frame::FrameLimits{kBig, kBig, 1U << 20, 64, 32};
  // One reserved name at the root and one in a frame's attributes, each next to an unreserved
  // array or object value.
  for (std::string meta : {v1_meta("", ",\"attributes\":{\"big\":[1,2,3],\"output_scale\":1}"),
                           v1_meta(frame_json("a", "[1,1]", 0, false, false, "{\"x\":{},\"cell-tris_count\":1}"))}) {
    // The first metadata declares no frames, so it needs zero cells; the second declares one 1 x 1
    // frame.
    auto bytes = frame(meta, f32_cells(meta.find("frames\":[]") != std::string::npos ? 0 : 1));
    auto f = ql_geo::binary_frame::decode::decode_frame(bytes, limits);
    ASSERT_TRUE(f);
    EXPECT_EQ(br::surface::decode_surfaces_frame(*f, kBig, kBig).error().message(), kReserved) << meta;
    EXPECT_EQ(br::surface::validate_surfaces_frame(*f, kBig, kBig).error().message(), kReserved) << meta;
  }
  // The placement rule holds on the validation route too.
  auto bytes = frame(v1_meta(frame_json("a", "[1,1]", 0, false, false, "{\"origin\":[1,2]}")), f32_cells(1));
  auto f = ql_geo::binary_frame::decode::decode_frame(bytes, limits);
  // The origin has only two numbers.
  EXPECT_EQ(br::surface::validate_surfaces_frame(*f, kBig, kBig).error().message(),
            kMeta + "origin must be a finite 3-number array");
}

TEST(SurfaceFrameValidation, Parts) {
  // The same 19-section input is a bound error here rather than a role mismatch, because these
  // part limits are checked on this route.
  br::surface::ResultPartLimits limits{kBig, kBig, 0xFFFFFFFFU, 18, 64, kBig, kBig};
  std::vector<Part> many;
  for (int k = 0; k < 19; ++k) many.push_back(bitmap(1, ""));
  auto s = sections(many);
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(v1_meta(""), s, limits)), kBound);
  auto ok = f32_cells(3);
  s = sections(ok);
  const std::string meta = v1_meta(frame_json("a", "[3,1]", 0));
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(meta, s, limits)), "ok");
  // Metadata that is not an object is refused with a message starting "metadata must be".
  EXPECT_EQ(text_of(br::surface::validate_surface_parts("[1]", s, limits)).rfind("metadata must be", 0), 0U);
  auto small = limits;
  // One byte under the metadata length is enough to fail.
  small.max_metadata_bytes = static_cast<std::uint32_t>(meta.size() - 1);
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(meta, s, small)), kBound);
  small = limits;
  // The three-cell value section is over a cap of 2 elements.
  small.max_elements_per_section = 2;
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(meta, s, small)), kBound);
  small = limits;
  // f32_cells gives two sections, one over this cap.
  small.max_sections = 1;
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(meta, s, small)), kBound);
  auto bad = ok;
  // Four f32 values would need 16 bytes, but the section still carries 12.
  bad[0].count = 4;  // the byte length no longer matches
  s = sections(bad);
  EXPECT_EQ(text_of(br::surface::validate_surface_parts(meta, s, limits)), kBound);
}

}  // namespace

namespace {

// Byte flips and truncations of valid frames of both schemas: every outcome is a value.
TEST(SurfaceFrameValidation, DamagedFramesNeverCrash) {
  // A 3 x 3 schema-2 frame with i16 values and divisor 10. Bitmaps 0xFF 0x01 mark all nine cells,
  // and triangle values sit in cells 0 and 8.
  Table t = one_surface(3, 3, 3);
  std::vector<Part> v2 = {part(1, Dtype::I16, le(std::vector<std::int16_t>(9, 7))), bitmap(2, std::string("\xFF\x01", 2)),
                          part(3, Dtype::F64, le(std::vector<double>(9, 0.25))), bitmap(4, std::string("\xFF\x01", 2)),
                          part(5, Dtype::U64, le<std::uint64_t>({0, 9, 9, 9, 9, 9, 9, 9, 9, 18})),
                          part(6, Dtype::F32, le(std::vector<float>(18, 1.0f))), bitmap(7, std::string("\x01\x01", 2))};
  v2 = concat(v2, t.parts());
  const std::string v2_bytes = frame(v2_meta(1, ",\"valueDivisor\":10,\"attributes\":{\"a\":[1,{\"b\":null}]}"), v2);
  // Schema-1 frame: a 2 x 2 frame with areas and a positional 1 x 1 frame at start 4. The fifth
  // area value is 0 with its bit clear, as required for the frame without areas.
  const std::string v1_bytes =
      frame(v1_meta(frame_json("a", "[2,2]", 0, true, false, "{\"origin\":[0,0,0],\"x\":\"y\"}") + "," +
                        "[\"b\",[1,1],4,false,false]",
                    ",\"attributes\":{\"k\":1}"),
            concat(f32_cells(5), {part(3, Dtype::F32, le<float>({1, 1, 1, 1, 0})), bitmap(4, "\x0F")}));
  ASSERT_FALSE(v2_bytes.empty());
  ASSERT_FALSE(v1_bytes.empty());
  // These limits are tighter than in earlier tests, bounding how large a damaged header can claim
  // to be.
  const ql_geo::binary_frame::FrameLimits limits{1U << 20, 1U << 20, 1U << 16, 64, 32};
  // A fixed nonzero seed for xorshift64 makes each run damage the bytes the same way, so a failure
  // can be replayed.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Each good frame must first decode, so the damaged outcomes are compared against a known-valid
  // start.
  for (const std::string& good : {v1_bytes, v2_bytes}) {
    {
      auto f = ql_geo::binary_frame::decode::decode_frame(good, limits);
      ASSERT_TRUE(f);
      auto d = br::surface::decode_surfaces_frame(*f, 1000, 1000);
      ASSERT_TRUE(d) << d.error().message();
    }
    for (int round = 0; round < 4000; ++round) {
      std::string bytes = good;
      // One to three flips per round. Each xor value is 1 to 255, so a single flip always changes
      // its byte.
      const int flips = 1 + static_cast<int>(next() % 3);
      for (int k = 0; k < flips; ++k) bytes[next() % bytes.size()] ^= static_cast<char>(1 + next() % 255);
      // Every fifth round also cuts the frame to a random strictly shorter length, possibly zero.
      if (round % 5 == 0) bytes.resize(next() % bytes.size());
      auto f = ql_geo::binary_frame::decode::decode_frame(bytes, limits);
      // Damage the container decoder catches never reaches the surface routes.
      if (!f) continue;
      auto d = br::surface::decode_surfaces_frame(*f, 1000, 1000);
      auto v = br::surface::validate_surfaces_frame(*f, 1000, 1000);
      // The decode and validate routes must accept the same frames and, when both refuse, report
      // the same error.
      EXPECT_EQ(d.has_value(), v.has_value());
      if (!d && !v) {
        EXPECT_EQ(d.error(), v.error());
      }
    }
  }
}

}  // namespace
