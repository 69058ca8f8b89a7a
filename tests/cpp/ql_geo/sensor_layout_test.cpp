// The sensor-layout identity rebuilt from its byte table in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"

namespace {

namespace gl = ql_geo::geo_hash_layout;
using ql_geo::mesh_clean::MeshCleaning;

// Appends the raw in-memory bytes of v, so each field is written in the host's byte order with
// exactly sizeof(T) bytes.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The preimage as the byte table lays it out.
std::string preimage(const std::vector<std::string>& entities, const std::string* terrain, const ql_geo::surfgrid::SynthesisParams& p) {
  // Fields go in a fixed order after the tag: version, entity count, entities, terrain flag and
  // terrain, mode, three floats, max_sensors, partial flag, cleaning.
  std::string out = "ql-geo/sensor-layout/v1";
  put<std::uint32_t>(out, p.surfgrid_version);
  // The count is always written as 8 bytes, whatever the width of size().
  put<std::uint64_t>(out, entities.size());
  // Entities are joined with no separator; they can still be told apart because each one must be a
  // 64-char hex digest.
  for (const auto& e : entities) out += e;
  // A presence byte comes before the terrain, so a missing terrain gives different bytes from any
  // terrain value.
  out += terrain ? '\x01' : '\x00';
  if (terrain) out += *terrain;
  const std::string mode(p.mode.tag());
  put<std::uint64_t>(out, mode.size());
  out += mode;
  // -0.0 == 0.0 is true, so negative zero is written as +0.0 and both zeros give the same bytes.
  for (double v : {p.grid_size, p.offset, p.min_coverage}) put<double>(out, v == 0.0 ? 0.0 : v);
  put<std::uint64_t>(out, p.max_sensors);
  out += p.partial_cells ? '\x01' : '\x00';
  const std::string cleaning(ql_geo::mesh_clean::tag(p.mesh_cleaning));
  put<std::uint64_t>(out, cleaning.size());
  out += cleaning;
  return out;
}

// Derives a distinct, well-formed digest per integer for use as an entity or terrain leaf.
std::string leaf(int i) { return ql_base::digest::sha256_hex("entity " + std::to_string(i)); }

ql_geo::surfgrid::SynthesisParams base() {
  ql_geo::surfgrid::SynthesisParams p;
  p.mode = ql_geo::surfgrid::Mode::Roofs;
  p.grid_size = 1.5;
  p.offset = 0.1;
  p.max_sensors = 40000;
  p.partial_cells = true;
  p.min_coverage = 0.05;
  p.mesh_cleaning = MeshCleaning::Auto;
  p.surfgrid_version = 7;
  return p;
}

// Folds the error into the returned string, so one EXPECT_EQ compares either outcome.
std::string hash(const std::vector<std::string>& entities, std::optional<std::string_view> terrain,
                 const ql_geo::surfgrid::SynthesisParams& p) {
  auto r = gl::sensor_layout_hash(std::span<const std::string>(entities), terrain, p);
  return r ? *r : "error: " + r.error().message();
}

TEST(SensorLayoutHash, MatchesTheByteTable) {
  const std::vector<std::string> entities = {leaf(1), leaf(2), leaf(3)};
  const std::string terrain = leaf(9);
  for (auto mode : {ql_geo::surfgrid::Mode::Facades, ql_geo::surfgrid::Mode::Roofs, ql_geo::surfgrid::Mode::All}) {
    for (auto cleaning : {MeshCleaning::Auto, MeshCleaning::Off}) {
      auto p = base();
      p.mode = mode;
      p.mesh_cleaning = cleaning;
      // A negative offset and the largest 32-bit max_sensors check sign and full-width encoding.
      p.offset = -2.25;
      p.max_sensors = 4294967295u;
      EXPECT_EQ(hash(entities, terrain, p), ql_base::digest::sha256_hex(preimage(entities, &terrain, p)));
      EXPECT_EQ(hash(entities, std::nullopt, p), ql_base::digest::sha256_hex(preimage(entities, nullptr, p)));
    }
  }
  // An empty entity list is a real tile.
  EXPECT_EQ(hash({}, std::nullopt, base()), ql_base::digest::sha256_hex(preimage({}, nullptr, base())));
  // 23 tag bytes, 4 version, 8 count, 1 terrain flag, 8 plus 5 for the Roofs mode tag, 24 for
  // three doubles, 8 max_sensors, 1 partial flag, 8 plus 4 for the Auto cleaning tag.
  EXPECT_EQ(preimage({}, nullptr, base()).size(), 23u + 4 + 8 + 1 + 8 + 5 + 24 + 8 + 1 + 8 + 4);
}

TEST(SensorLayoutHash, OrderAndTerrainCountWhereCompositionWouldNot) {
  const std::vector<std::string> ab = {leaf(1), leaf(2)}, ba = {leaf(2), leaf(1)};
  // Swapping two entities changes the layout hash, while compose_hash gives the same digest for
  // both orders.
  EXPECT_NE(hash(ab, std::nullopt, base()), hash(ba, std::nullopt, base()));
  EXPECT_EQ(ql_geo::geo_hash::compose_hash(std::span<const std::string>(ab)),
            ql_geo::geo_hash::compose_hash(std::span<const std::string>(ba)));
  // Adding a terrain changes the hash even when the entities are the same.
  EXPECT_NE(hash(ab, leaf(5), base()), hash(ab, std::nullopt, base()));
}

TEST(SensorLayoutHash, WhichFieldsCount) {
  const std::vector<std::string> e = {leaf(1)};
  const std::string reference = hash(e, std::nullopt, base());
  auto with = [&](auto change) {
    auto p = base();
    change(p);
    return hash(e, std::nullopt, p);
  };
  // emit_cell_tris is not in the preimage, so toggling it must leave the hash unchanged.
  EXPECT_EQ(with([](ql_geo::surfgrid::SynthesisParams& p) { p.emit_cell_tris = !p.emit_cell_tris; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.partial_cells = false; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.mesh_cleaning = MeshCleaning::Off; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.mode = ql_geo::surfgrid::Mode::All; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.max_sensors = 40001; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.surfgrid_version = 6; }), reference);
  EXPECT_NE(with([](ql_geo::surfgrid::SynthesisParams& p) { p.min_coverage = 0.06; }), reference);
  // -0.0 is written as +0.0 for the three floats
  auto zero = base();
  zero.offset = 0.0;
  auto negative_zero = base();
  negative_zero.offset = -0.0;
  EXPECT_EQ(hash(e, std::nullopt, zero), hash(e, std::nullopt, negative_zero));
}

// When several inputs are bad, the error names the first one in preimage order: entities, then
// terrain, then grid_size, offset and min_coverage.
TEST(SensorLayoutHash, RefusalsInPreimageOrder) {
  const std::string suffix =
      ". A content hash that silently accepted a malformed input would partition the cache instead of failing "
      "(geo_hash)";
  std::string upper = leaf(1);
  // Upper-casing a valid leaf makes it fail only the lowercase rule.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto nan_offset = base();
  nan_offset.offset = std::nan("");
  auto inf_grid = base();
  inf_grid.grid_size = -INFINITY;
  // grid_size comes before min_coverage in the preimage, so the NaN here is never reported.
  inf_grid.min_coverage = std::nan("");
  auto inf_coverage = base();
  inf_coverage.min_coverage = INFINITY;
  EXPECT_EQ(hash({leaf(1), upper}, std::nullopt, nan_offset),
            "error: not hashable: \"" + upper + "\" is not a 64-char lowercase-hex hash" + suffix);
  EXPECT_EQ(hash({leaf(1)}, "abc", nan_offset),
            "error: not hashable: \"abc\" is not a 64-char lowercase-hex hash" + suffix);
  // An empty terrain string is refused, not treated as an absent terrain.
  EXPECT_EQ(hash({leaf(1)}, "", base()), "error: not hashable: \"\" is not a 64-char lowercase-hex hash" + suffix);
  EXPECT_EQ(hash({leaf(1)}, leaf(2), nan_offset),
            "error: not hashable: offset is NaN, which has no canonical byte form" + suffix);
  EXPECT_EQ(hash({}, std::nullopt, inf_grid),
            "error: not hashable: grid_size is -inf, which has no canonical byte form" + suffix);
  EXPECT_EQ(hash({}, std::nullopt, inf_coverage),
            "error: not hashable: min_coverage is inf, which has no canonical byte form" + suffix);
}

// The string_view and std::string overloads must give identical results for the same text.
TEST(SensorLayoutHash, ViewsAndTextsAgree) {
  const std::string a = leaf(1), b = leaf(2);
  const std::string_view views[] = {a, b};
  const std::string texts[] = {a, b};
  EXPECT_EQ(gl::sensor_layout_hash(std::span<const std::string_view>(views), std::nullopt, base()),
            gl::sensor_layout_hash(std::span<const std::string>(texts), std::nullopt, base()));
}

}  // namespace
