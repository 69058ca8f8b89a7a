#include "ql_simprep/surface_capture_run/seat.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/mesh_wire/read.hpp"

namespace ql_simprep::surface_capture_run {

namespace {

// The first `n` characters (code points) of a valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return s.substr(0, at);
}

}  // namespace

std::expected<bool, std::string> alignment_seats(const ql_base::json::Value* value) {
  if (!value || !value->is_string()) return true;
  const std::string& tag = value->as_string();
  if (tag == "auto-align") return true;
  if (tag == "assume-aligned" || tag == "as-is") return false;
  return std::unexpected("terrain-alignment: unrecognized value " + ql_base::debug_quote::quoted(first_chars(tag, 64)) +
                         "; accepted values are \"auto-align\", \"assume-aligned\", \"as-is\"");
}

std::expected<std::optional<ql_geo::geo_hash_terrain::MergedTerrain>, std::string> seat_terrain(
    const ql_base::json::Value* ground) {
  using Result = std::optional<ql_geo::geo_hash_terrain::MergedTerrain>;
  if (!ground || !ground->is_object()) return Result();
  struct Flat {
    std::vector<double> coordinates;
    std::vector<std::uint32_t> indices;
  };
  std::vector<Flat> kept;
  for (const auto& member : ground->as_object()) {
    auto mesh = ql_geo::mesh::read(member.value);
    if (!mesh) return std::unexpected("ground geometry " + ql_base::debug_quote::quoted(member.key) + ": " + mesh.error());
    if (mesh->triangles.empty()) continue;
    Flat f;
    f.coordinates.reserve(mesh->positions.size() * 3);
    for (const auto& p : mesh->positions) f.coordinates.insert(f.coordinates.end(), p.begin(), p.end());
    f.indices.reserve(mesh->triangles.size() * 3);
    for (const auto& t : mesh->triangles) f.indices.insert(f.indices.end(), t.begin(), t.end());
    kept.push_back(std::move(f));
  }
  if (kept.empty()) return Result();
  std::vector<ql_geo::geo_hash_terrain::TerrainPatch> patches;
  patches.reserve(kept.size());
  for (const auto& f : kept) patches.push_back({f.coordinates, f.indices});
  auto merged = ql_geo::geo_hash_terrain::merge_terrain_mesh(patches);
  if (!merged) return std::unexpected(merged.error().message());
  return Result(std::move(*merged));
}

}  // namespace ql_simprep::surface_capture_run
