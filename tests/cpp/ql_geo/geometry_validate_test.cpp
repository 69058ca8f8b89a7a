/*
 * Checks that geometry validation enforces its limits and layout rules, and checks the parsing of
 * geometry metadata and of point features. triangles(n) builds n identical one-triangle meshes in
 * one group, with coordinate and index sections made from the same bytes the metadata points into.
 * check() runs validate and turns success into an empty string, so each test compares messages
 * directly. roomy() raises only the per-section element limit, so the limit under test is the one
 * that trips.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_geometry/metadata.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"

namespace {

namespace bg = ql_geo::binary_geometry;
namespace bv = ql_geo::binary_geometry::validate;
using ql_geo::binary_frame::Dtype;
using ql_geo::binary_frame::FrameSection;

template <class T>
std::string bytes_of(std::vector<T> v) {
  std::string s(v.size() * sizeof(T), '\0');
  // The copy is guarded because data() of an empty vector may be null.
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

struct Doc {
  std::string coordinates;
  std::string indices;
  bg::GeometryMetadata md;

  // Both sections have 4-byte elements, so element counts are byte sizes / 4; coordinates take
  // role 1 and indices role 2.
  FrameSection coordinate_section() const { return {coordinates, coordinates.size() / 4, 1, Dtype::F32}; }
  FrameSection index_section() const { return {indices, indices.size() / 4, 2, Dtype::U32}; }
};

// `n` triangles in "geometries", ids m0, m1, ...
Doc triangles(int n) {
  Doc d;
  d.md.schema_version = 1;
  d.md.groups.push_back({"geometries", {}});
  std::vector<float> c;
  std::vector<std::uint32_t> x;
  for (int k = 0; k < n; ++k) {
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) c.push_back(v);
    for (std::uint32_t i : {0u, 1u, 2u}) x.push_back(i);
    // Mesh k covers coordinates 9k..9k+8 and indices 3k..3k+2, and its indices 0, 1, 2 are local
    // to its own vertices.
    d.md.groups[0].meshes.push_back({"m" + std::to_string(k), 9u * k, 9, 3u * k, 3, {}});
  }
  d.coordinates = bytes_of(c);
  d.indices = bytes_of(x);
  return d;
}

// instances defaults to no instance section.
std::string check(const Doc& d, bg::GeometryLimits limits, const FrameSection* instances = nullptr) {
  auto c = d.coordinate_section();
  auto x = d.index_section();
  auto ok = bv::validate(d.md, c, x, instances, limits);
  return ok ? "" : ok.error().message();
}

bg::GeometryLimits roomy() {
  bg::GeometryLimits l;
  l.frame.max_section_elements = 1 << 20;
  return l;
}

TEST(GeometryValidate, MeshLimitCountsOverTheWholeDocument) {
  Doc d = triangles(3);
  // Move the third mesh into a second group: the ordinal does not restart there.
  d.md.groups.push_back({"context-geometry", {d.md.groups[0].meshes.back()}});
  d.md.groups[0].meshes.pop_back();
  auto limits = roomy();
  limits.max_meshes = 3;
  EXPECT_EQ(check(d, limits), "");
  limits.max_meshes = 2;
  // Three meshes over two groups are counted together, so a limit of 2 fails.
  EXPECT_EQ(check(d, limits), "invalid geometry document: duplicate mesh id or mesh count limit exceeded");
}

TEST(GeometryValidate, SectionElementLimit) {
  Doc d = triangles(1);
  auto limits = roomy();
  // One triangle has 9 coordinate elements, and a limit equal to the count passes.
  limits.frame.max_section_elements = 9;
  EXPECT_EQ(check(d, limits), "");
  limits.frame.max_section_elements = 8;
  EXPECT_EQ(check(d, limits), "invalid geometry document: geometry section count or limit is invalid");
}

TEST(GeometryValidate, CheckSection) {
  const std::string four(4, '\0');
  // The arguments are: section, expected role, expected dtype, element limit.
  EXPECT_TRUE(bv::check_section({four, 1, 1, Dtype::F32}, 1, Dtype::F32, 1));
  // The message names the expected role, not the section's own role 3.
  EXPECT_EQ(bv::check_section({four, 1, 3, Dtype::F32}, 1, Dtype::F32, 1).error(),
            "invalid role or dtype for geometry section 1");
  EXPECT_EQ(bv::check_section({four, 1, 3, Dtype::U32}, 3, Dtype::F64, 1).error(),
            "invalid role or dtype for geometry section 3");
  // 2^62 four-byte elements make 2^64 bytes, so the byte size overflows even with no element
  // limit.
  EXPECT_EQ(bv::check_section({four, std::uint64_t{1} << 62, 1, Dtype::F32}, 1, Dtype::F32, UINT64_MAX).error(),
            "section length overflow");
  // A count of 2 cannot fit in 4 bytes of 4-byte elements.
  EXPECT_EQ(bv::check_section({four, 2, 1, Dtype::F32}, 1, Dtype::F32, 9).error(),
            "geometry section count or limit is invalid");
}

TEST(GeometryValidate, IndexOffsetsFromTwoToThe62) {
  const std::string x = bytes_of(std::vector<std::uint32_t>{0, 1, 2});
  const FrameSection s{x, 3, 2, Dtype::U32};
  const std::uint64_t cap = std::uint64_t{1} << 62;
  // A start plus count of exactly 2^62 already counts as overflow.
  EXPECT_EQ(bv::validate_mesh_indices(s, cap, 0, 3).error(), "index offset overflow");
  EXPECT_EQ(bv::validate_mesh_indices(s, cap - 3, 3, 3).error(), "index offset overflow");
  // 2^62 - 1 does not overflow, but it lies far past the 3-element section.
  EXPECT_EQ(bv::validate_mesh_indices(s, cap - 4, 3, 3).error(), "index span is outside section");
  EXPECT_TRUE(bv::validate_mesh_indices(s, 0, 3, 3));
  // The last argument bounds the local indices: index 2 passes with 3 and fails with 2.
  EXPECT_EQ(bv::validate_mesh_indices(s, 0, 3, 2).error(), "mesh index is outside its local vertex buffer");
}

TEST(GeometryValidate, InstanceLimit) {
  Doc d = triangles(0);
  // oak's two ids plus elm's one make 3 instances, carried by 12 values.
  d.md.instances = bg::InstanceMetadata{"r", {{"oak", {"a", "b"}, 0}, {"elm", {"c"}, 8}}};
  const std::string values = bytes_of(std::vector<float>(12, 1.0f));
  const FrameSection inst{values, 12, 3, Dtype::F32};
  auto limits = roomy();
  limits.max_instances = 3;
  EXPECT_EQ(check(d, limits, &inst), "");
  limits.max_instances = 2;
  EXPECT_EQ(check(d, limits, &inst), "invalid geometry document: instance count limit exceeded");
}

TEST(GeometryValidate, UnsupportedSchemaVersion) {
  Doc d = triangles(1);
  d.md.schema_version = 2;
  // Schema versions 1 and 2 both validate; 3 does not.
  EXPECT_EQ(check(d, roomy()), "");
  d.md.schema_version = 3;
  EXPECT_EQ(check(d, roomy()), "invalid geometry document: unsupported geometry schema version");
}

TEST(GeometryMetadataParse, LimitStrictnessAndVersion) {
  const std::string ok = R"({"schemaVersion":1,"groups":[]})";
  // The second argument is a byte limit (inclusive, since the exact size passes) and the third a
  // nesting limit.
  EXPECT_TRUE(bg::parse_metadata(ok, static_cast<std::uint32_t>(ok.size()), 32));
  auto over = bg::parse_metadata(ok, static_cast<std::uint32_t>(ok.size() - 1), 32);
  EXPECT_EQ(over.error().message(), "invalid geometry document: geometry metadata limit exceeded");
  // The object and two arrays nest three deep, past the limit of 2.
  auto deep = bg::parse_metadata(R"({"schemaVersion":1,"groups":[[]]})", 100, 2);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().is_frame());
  // rfind(..., 0) == 0 checks only the start of the message, so any text after it is allowed.
  EXPECT_EQ(deep.error().message().rfind("metadata must be a strict JSON object: metadata nesting limit exceeded", 0),
            0u);
  auto trailing = bg::parse_metadata(R"({"schemaVersion":1,"groups":[]} x)", 100, 32);
  EXPECT_TRUE(trailing.error().is_frame());
}

TEST(PointFeature, Shapes) {
  auto parse = [](const char* text) { return *ql_base::json::parse(text); };
  EXPECT_TRUE(bv::is_point_feature(parse(R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2.5]}})")));
  // Extra keys, any key order and four coordinates are all accepted.
  EXPECT_TRUE(bv::is_point_feature(
      parse(R"({"x":0,"geometry":{"coordinates":[1,2,3,4],"type":"Point","y":1},"type":"Feature"})")));
  // Each is refused: one coordinate, a lowercase type, MultiPoint, a null coordinate, missing
  // coordinates, a missing geometry, and an array.
  for (const char* bad : {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1]}})",
                          R"({"type":"feature","geometry":{"type":"Point","coordinates":[1,2]}})",
                          R"({"type":"Feature","geometry":{"type":"MultiPoint","coordinates":[1,2]}})",
                          R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,null]}})",
                          R"({"type":"Feature","geometry":{"type":"Point"}})", R"({"type":"Feature"})", R"([1,2])"})
    EXPECT_FALSE(bv::is_point_feature(parse(bad))) << bad;
}

}  // namespace
