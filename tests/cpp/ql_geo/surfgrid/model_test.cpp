// The synthesis vocabulary: mode tags, the version range, the parameter checks in their order,
// the error texts, and the mask identity against its byte table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ql_base/digest/digest.hpp"
#include "ql_geo/surfgrid/mask_hash.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace {

namespace sg = ql_geo::surfgrid;
using ql_geo::mesh_clean::MeshCleaning;

// Each tag maps to its number (facades 0, roofs 1, all 2), and tag() gives back exactly the text
// that was parsed.
TEST(SurfgridModel, ModeTags) {
  for (auto [tag, number] : {std::pair{"facades", 0}, {"roofs", 1}, {"all", 2}}) {
    auto m = sg::Mode::from_tag(tag);
    ASSERT_TRUE(m) << tag;
    EXPECT_EQ(m->number(), number);
    EXPECT_EQ(m->tag(), tag);
  }
  // from_tag needs an exact match: it is case-sensitive, does no trimming and does no prefix or
  // plural matching, and the empty string is refused. Every refusal uses the same message, which
  // quotes the input and lists the three tags.
  for (const char* bad : {"Facades", " facades", "facade", "", "ALL"}) {
    auto m = sg::Mode::from_tag(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), std::string("invalid mode '") + bad + "' (expected one of: facades, roofs, all)");
  }
}

// The accepted range is 5 to 7, both ends included, and check_version returns the value itself.
// The values 4 and 8 sit just outside it. SURFGRID_VERSION is the top of the range, and
// check_params falls back to it when no version is given.
TEST(SurfgridModel, VersionRange) {
  for (std::uint32_t v : {5u, 6u, 7u}) EXPECT_EQ(sg::check_version(v).value(), v);
  EXPECT_EQ(sg::check_version(4).error().message(), "surfgrid-version 4 is not supported (expected 5 to 7)");
  EXPECT_EQ(sg::check_version(8).error().message(), "surfgrid-version 8 is not supported (expected 5 to 7)");
  EXPECT_EQ(sg::SURFGRID_VERSION, 7u);
}

// mesh() puts "mesh <id>: " in front of its text, and budget() gives the cells before the budget.
// The Budget kind lets a caller tell a budget refusal apart from the others by kind instead of by
// text.
TEST(SurfgridModel, ErrorTexts) {
  EXPECT_EQ(sg::SurfgridError::text("plain").message(), "plain");
  EXPECT_EQ(sg::SurfgridError::mesh("b1", "index 9 out of range").message(), "mesh b1: index 9 out of range");
  EXPECT_EQ(sg::SurfgridError::budget(1200, 1000).message(), "surfgrid region grid cells 1200 exceed work budget 1000");
  EXPECT_EQ(sg::SurfgridError::budget(1200, 1000).kind(), sg::SurfgridError::Kind::Budget);
}

// Each row repairs the check that failed in the row before it, so the next check comes into view.
// This shows the order: mode, then the max_sensors cap, then mesh-cleaning, then version.
TEST(SurfgridModel, ParameterChecksInOrder) {
  const std::string cap_text =
      "max_sensors 4294967296 exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, because "
      "wasm32 would narrow it to a different value (and therefore a different cache key)";
  struct Case {
    const char* mode;
    std::uint64_t cap;
    std::optional<std::string_view> cleaning;
    std::optional<std::uint32_t> version;
    std::string error;
  };
  // 1 << 32 is 4294967296, one more than the largest accepted cap, 0xFFFFFFFF. 'AUTO' fails
  // because cleaning tags are case-sensitive. Only the last row passes every check.
  const Case cases[] = {
      {"Roofs", 1ull << 32, "AUTO", 4, "invalid mode 'Roofs' (expected one of: facades, roofs, all)"},
      {"roofs", 1ull << 32, "AUTO", 4, cap_text},
      {"roofs", 0xFFFFFFFFull, "AUTO", 4, "invalid mesh-cleaning 'AUTO' (expected one of: auto, off)"},
      {"roofs", 0xFFFFFFFFull, "off", 4, "surfgrid-version 4 is not supported (expected 5 to 7)"},
      {"roofs", 0xFFFFFFFFull, "off", 6, ""},
  };
  for (const auto& c : cases) {
    auto p = sg::check_params(c.mode, c.cap, c.cleaning, c.version);
    // An empty expected error marks the row that passes, and the field checks below use that row's
    // inputs.
    if (c.error.empty()) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->mode, sg::Mode::Roofs);
      EXPECT_EQ(p->max_sensors, 0xFFFFFFFFu);
      EXPECT_EQ(p->mesh_cleaning, MeshCleaning::Off);
      EXPECT_EQ(p->surfgrid_version, 6u);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  // When cleaning and version are not given, they default to Auto and 7. A max_sensors of 0 passes
  // the cap check.
  auto defaults = sg::check_params("all", 0, std::nullopt, std::nullopt).value();
  EXPECT_EQ(defaults.mesh_cleaning, MeshCleaning::Auto);
  EXPECT_EQ(defaults.surfgrid_version, 7u);
}

// Appends the raw object bytes in host byte order, so the preimage below matches only if mask_hash
// writes its numbers the same native way.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Rebuilds the bytes mask_hash is expected to hash: the domain tag, the version as u32, the geo
// hash text, a presence byte and then the terrain hash if there is one, the mode tag with a u64
// length in front, three doubles, max_sensors as u64, two flag bytes, and the cleaning tag with a
// u64 length in front.
std::string mask_preimage(const std::string& geo, const std::string* terrain, const sg::SynthesisParams& p) {
  std::string out = "ql-geo/mask/v1";
  put<std::uint32_t>(out, p.surfgrid_version);
  out += geo;
  out += terrain ? '\x01' : '\x00';
  if (terrain) out += *terrain;
  put<std::uint64_t>(out, p.mode.tag().size());
  out += p.mode.tag();
  // v == 0.0 is also true for -0.0, so both zeros are written as +0.0. The test sets offset to
  // -0.0 to exercise this.
  for (double v : {p.grid_size, p.offset, p.min_coverage}) put<double>(out, v == 0.0 ? 0.0 : v);
  put<std::uint64_t>(out, p.max_sensors);
  out += p.partial_cells ? '\x01' : '\x00';
  out += p.emit_cell_tris ? '\x01' : '\x00';
  const std::string_view cleaning = ql_geo::mesh_clean::tag(p.mesh_cleaning);
  put<std::uint64_t>(out, cleaning.size());
  out += cleaning;
  return out;
}

TEST(SurfgridMaskHash, MatchesTheByteTable) {
  const std::string geo = ql_base::digest::sha256_hex("geometry");
  const std::string terrain = ql_base::digest::sha256_hex("terrain");
  sg::SynthesisParams p;
  p.grid_size = 1.5;
  p.offset = -0.0;
  p.max_sensors = 4294967295u;
  // 208 = 14 (domain tag) + 4 (version) + 64 (geo) + 1 (presence) + 64 (terrain) + 16 (two length
  // fields) + 24 (doubles) + 8 (max_sensors) + 2 (flags) + 11 bytes for the default mode and
  // cleaning tags. Without the terrain, 64 bytes go away, which gives 144.
  EXPECT_EQ(mask_preimage(geo, &terrain, p).size(), 208u);
  EXPECT_EQ(mask_preimage(geo, nullptr, p).size(), 144u);
  EXPECT_EQ(sg::mask_hash(geo, terrain, p).value(), ql_base::digest::sha256_hex(mask_preimage(geo, &terrain, p)));
  p.mode = sg::Mode::All;
  p.mesh_cleaning = MeshCleaning::Off;
  p.emit_cell_tris = false;
  p.surfgrid_version = 5;
  // "all" and "off" take 3 bytes each, so 133 + 6 = 139. The flag and version changes alter bytes
  // but not the length.
  EXPECT_EQ(mask_preimage(geo, nullptr, p).size(), 139u);
  EXPECT_EQ(sg::mask_hash(geo, std::nullopt, p).value(), ql_base::digest::sha256_hex(mask_preimage(geo, nullptr, p)));
}

// Refusals follow the order of the preimage: the geo hash first, then the terrain hash, then the
// doubles. bad is 63 characters long, one short of a valid hash.
TEST(SurfgridMaskHash, RefusalsInPreimageOrder) {
  const std::string geo = ql_base::digest::sha256_hex("geometry");
  const std::string bad = geo.substr(1);
  sg::SynthesisParams p;
  p.offset = std::nan("");
  const std::string hash_text = "not hashable: \"" + bad +
                                "\" is not a 64-char lowercase-hex hash. A content hash that silently accepted a "
                                "malformed input would partition the cache instead of failing (geo_hash)";
  EXPECT_EQ(sg::mask_hash(bad, std::nullopt, p).error().message(), hash_text);
  EXPECT_EQ(sg::mask_hash(geo, bad, p).error().message(), hash_text);
  // With both hashes well formed, the NaN offset is the first thing refused.
  EXPECT_EQ(sg::mask_hash(geo, std::nullopt, p).error().message(),
            "not hashable: offset is NaN, which has no canonical byte form. A content hash that silently accepted a "
            "malformed input would partition the cache instead of failing (geo_hash)");
  // An infinite min_coverage is refused as well; only the start of that message is checked.
  p.offset = 0.0;
  p.min_coverage = -std::numeric_limits<double>::infinity();
  EXPECT_NE(sg::mask_hash(geo, std::nullopt, p).error().message().find("min_coverage is -inf,"), std::string::npos);
}

}  // namespace
