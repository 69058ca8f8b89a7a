// The facade capture document: exact bytes around canonical JSON, member rules of the two mesh
// groups, and the blobs a re-anchored geometry list must not leave behind.
#include "ql_simprep/site_handle/facade_frames/capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"

namespace {

namespace ff = ql_simprep::site_handle::facade_frames;
using ql_base::json::Object;
using ql_geo::tiling::site_assign::layers::TileMesh;

Object object(const std::string& text) { return ql_base::json::parse(text)->as_object(); }

TileMesh mesh(std::string_view id, std::vector<double> c, std::optional<std::vector<std::uint32_t>> i,
              const Object* entry) {
  TileMesh m;
  m.id = id;
  m.coordinates = std::move(c);
  m.indices = std::move(i);
  if (entry) m.entry = entry;
  return m;
}

const std::vector<double> kTriangle{0, 0, 0, 1, 0, 0, 0, 1, 0};

TEST(FacadeCapture, OneTargetWithoutTerrain) {
  const std::vector<TileMesh> g{mesh("b1", kTriangle, std::vector<std::uint32_t>{0, 1, 2}, nullptr)};
  const std::string ground = ff::ground_text(std::nullopt);
  EXPECT_EQ(ground, "null");
  EXPECT_EQ(ff::write_capture(g, {"b1"}, ground, ff::CaptureChoice::plain()),
            R"({"v":1,"geometries":{"b1":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]}},"ground-geometry":null})");
  // The alignment member comes last, after the ground, for every aligned choice.
  struct Case {
    ff::CaptureChoice choice;
    const char* ending;
  } cases[] = {
      {ff::CaptureChoice::aligned(std::nullopt), R"("ground-geometry":null,"terrain-alignment":null})"},
      {ff::CaptureChoice::aligned("as-is"), R"("ground-geometry":null,"terrain-alignment":"as-is"})"},
      {ff::CaptureChoice::aligned("a\"b"), R"("ground-geometry":null,"terrain-alignment":"a\"b"})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(ff::write_capture(g, {"b1"}, ground, c.choice).ends_with(c.ending));
  // Same job, same bytes.
  EXPECT_EQ(ff::write_capture(g, {"b1"}, ground, ff::CaptureChoice::plain()),
            ff::write_capture(g, {"b1"}, ground, ff::CaptureChoice::plain()));
}

TEST(FacadeCapture, OnlyActiveMembersInUtf16KeyOrder) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: a surrogate pair, below U+E000
  const std::string private_use = "\xEE\x80\x80";  // U+E000
  const Object props = object(R"({"properties":{"z":1,"a":[2.0]},"name":"x"})");
  const std::vector<TileMesh> g{
      mesh("a", {0.1, 1e-7, 2.0}, std::vector<std::uint32_t>{0, 0, 0}, &props),
      mesh("B", {}, std::nullopt, nullptr),
      mesh(private_use, {}, std::nullopt, nullptr),
      mesh(astral, {}, std::nullopt, nullptr),
      mesh("skipped", kTriangle, std::nullopt, nullptr),
  };
  const std::string out =
      ff::write_capture(g, {"a", "B", "missing", astral, private_use}, "{}", ff::CaptureChoice::plain());
  EXPECT_EQ(out, R"({"v":1,"geometries":{"B":{"coordinates":[]},"a":{"coordinates":[0.1,1e-7,2],"indices":[0,0,0],)"
                 R"("name":"x","properties":{"a":[2],"z":1}},")" +
                     astral + R"(":{"coordinates":[]},")" + private_use +
                     R"(":{"coordinates":[]}},"ground-geometry":{}})");
  // The tile's id index gives the same bytes.
  EXPECT_EQ(ff::write_capture(ff::index_meshes(g), {"a", "B", "missing", astral, private_use}, "{}",
                              ff::CaptureChoice::plain()),
            out);
  // No active id, or none in the tile: an empty object.
  EXPECT_EQ(ff::write_capture(g, {}, "null", ff::CaptureChoice::plain()),
            R"({"v":1,"geometries":{},"ground-geometry":null})");
  EXPECT_EQ(ff::write_capture(g, {"nope"}, "null", ff::CaptureChoice::plain()),
            R"({"v":1,"geometries":{},"ground-geometry":null})");
}

TEST(FacadeCapture, BlobsBesideReanchoredLists) {
  // The member's own index blob stays (its indices are the mesh's); a coordinate blob of another
  // frame goes once "coordinates" is set.
  const Object packed = object(
      R"({"indices_bin":"AAAA","indices_bin_encoding":"u32","coordinates_bin":"BBBB","coordinates_bin_encoding":"f64"})");
  const std::vector<TileMesh> g{mesh("b", kTriangle, std::vector<std::uint32_t>{0, 1, 2}, &packed)};
  EXPECT_EQ(ff::write_capture(g, {"b"}, "null", ff::CaptureChoice::plain()),
            R"({"v":1,"geometries":{"b":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices_bin":"AAAA",)"
            R"("indices_bin_encoding":"u32"}},"ground-geometry":null})");
  // Ground: sliced indices replace the source's, blobs included.
  const Object own = object(R"({"coordinates":[9,9,9],"indices":[0,0,0],"indices_bin":"AAAA","material":"soil"})");
  const Object verbatim = object(R"({"coordinates":[5,5,5],"indices":[0,0,0],"z":1.0})");
  std::vector<TileMesh> ground{mesh("t1", kTriangle, std::vector<std::uint32_t>{2, 1, 0}, &own),
                               mesh("t0", {}, std::nullopt, &verbatim),
                               mesh("t2", {1, 2, 3}, std::nullopt, nullptr)};
  EXPECT_EQ(ff::ground_text(ground),
            R"({"t0":{"coordinates":[5,5,5],"indices":[0,0,0],"z":1},)"
            R"("t1":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[2,1,0],"material":"soil"},)"
            R"("t2":{"coordinates":[1,2,3]}})");
  EXPECT_EQ(ff::ground_text(std::vector<TileMesh>{}), "{}");
}

}  // namespace
