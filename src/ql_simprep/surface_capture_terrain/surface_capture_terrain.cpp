/*
 * Reads a ground-geometry JSON object into one merged terrain mesh while keeping the numbers the
 * document gives. Each member of the object is one patch entry. read_entry takes its coordinates
 * and triangle indices, each from a packed string member or from a JSON array, checks that both
 * lengths are multiples of three and that every index names an existing vertex. The entries are
 * read in member order, and the first bad entry fails the whole ground, with its error prefixed by
 * the quoted member key. The checked entries then go to the merge, whose error also becomes the
 * result's.
 */
#include "ql_simprep/surface_capture_terrain/surface_capture_terrain.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_simprep::surface_capture_terrain {
namespace {

namespace json = ql_base::json;
using ql_geo::geo_hash_terrain::TerrainPatch;

struct Entry {
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
};

constexpr std::string_view kMissingCoordinates = "missing coordinates or string coordinates_bin";

// A member's value only when the entry holds it with the wanted kind.
const json::Value* member_of_kind(const json::Value& entry, std::string_view key, json::Kind kind) {
  // Null both when the key is absent and when it holds another kind, so the caller falls through
  // to its other form.
  const json::Value* v = entry.find(key);
  return v && v->kind() == kind ? v : nullptr;
}

std::expected<std::vector<double>, std::string> read_coordinates(const json::Value& entry) {
  // A string coordinates_bin wins over a coordinates array; a coordinates_bin of any other kind is
  // ignored.
  if (const auto* bin = member_of_kind(entry, "coordinates_bin", json::Kind::String)) {
    auto lanes = ql_geo::packing::unpack_coordinates_enc(bin->as_string(), ql_geo::bin_encoding::Encoding::Raw);
    if (!lanes) return std::unexpected(lanes.error().message());
    return std::vector<double>(lanes->begin(), lanes->end());  // each f32 widened exactly
  }
  const auto* coords = member_of_kind(entry, "coordinates", json::Kind::Array);
  if (!coords) return std::unexpected(std::string(kMissingCoordinates));
  const json::Array& items = coords->as_array();
  // An empty array is an empty list, which read_entry accepts, since zero is a multiple of three.
  if (items.empty()) return std::vector<double>{};
  // First pass checks the form and counts, so the list is allocated once at its size.
  const bool nested = items.front().is_array();
  std::size_t count = 0;
  if (nested) {
    for (const auto& inner : items) {
      if (!inner.is_array()) return std::unexpected(std::string("mixed flat and nested coordinates"));
      for (const auto& v : inner.as_array())
        if (!v.is_number()) return std::unexpected(std::string("non-numeric coordinate"));
      count += inner.as_array().size();
    }
  } else {
    for (const auto& v : items)
      if (!v.is_number()) return std::unexpected(std::string("non-numeric coordinate"));
    count = items.size();
  }
  std::vector<double> out;
  out.reserve(count);
  if (nested) {
    for (const auto& inner : items)
      for (const auto& v : inner.as_array()) out.push_back(v.to_double());
  } else {
    for (const auto& v : items) out.push_back(v.to_double());
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> read_indices(const json::Value& entry) {
  if (const auto* bin = member_of_kind(entry, "indices_bin", json::Kind::String)) {
    auto lanes = ql_geo::packing::unpack_indices_enc(bin->as_string());
    if (!lanes) return std::unexpected(lanes.error().message());
    return std::move(*lanes);
  }
  const auto* indices = member_of_kind(entry, "indices", json::Kind::Array);
  if (!indices) return std::unexpected(std::string("missing indices or string indices_bin"));
  const json::Array& items = indices->as_array();
  // An empty array, or one whose first item is not an array, goes whole to the flat index reader;
  // otherwise every item must be an array of exactly three.
  if (items.empty() || !items.front().is_array()) {
    auto flat = ql_geo::wire_index::indices_from_json(items);
    if (!flat) return std::unexpected(flat.error().message());
    return std::move(*flat);
  }
  // Every item's shape is checked before any value is converted, so a shape error is reported even
  // when an earlier triangle holds an invalid index value.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_array()) return std::unexpected("indices[" + std::to_string(i) + "] must be a triangle array");
    if (const std::size_t n = items[i].as_array().size(); n != 3)
      return std::unexpected("indices[" + std::to_string(i) + "] has " + std::to_string(n) + " values, not 3");
  }
  std::vector<std::uint32_t> out;
  out.reserve(3 * items.size());
  for (const auto& triple : items) {
    for (const auto& v : triple.as_array()) {
      auto index = ql_geo::wire_index::index_from_json(v);
      if (!index) return std::unexpected(index.error().message());
      out.push_back(*index);
    }
  }
  return out;
}

std::expected<Entry, std::string> read_entry(const json::Value& entry) {
  // A non-object entry gets the same message as an entry without coordinates.
  if (!entry.is_object()) return std::unexpected(std::string(kMissingCoordinates));
  auto coordinates = read_coordinates(entry);
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  // The coordinate length is checked before the indices are read, so it masks any index error.
  if (coordinates->size() % 3 != 0) return std::unexpected(std::string("coordinates length not a multiple of 3"));
  auto indices = read_indices(entry);
  if (!indices) return std::unexpected(std::move(indices.error()));
  if (indices->size() % 3 != 0) return std::unexpected(std::string("indices length not a multiple of 3"));
  const std::uint64_t vertices = coordinates->size() / 3;
  // Example: nine coordinate values make three vertices, so index 3 is out of range.
  for (const std::uint32_t index : *indices)
    if (index >= vertices) return std::unexpected("index " + std::to_string(index) + " out of range");
  return Entry{std::move(*coordinates), std::move(*indices)};
}

}  // namespace

std::expected<std::optional<MergedTerrain>, std::string> prepare_terrain_preserving_json_precision(
    const json::Value* ground) {
  // Null, non-object or empty ground means no terrain: a success holding none, not an error.
  if (!ground || !ground->is_object() || ground->as_object().empty()) return std::nullopt;
  const json::Object& members = ground->as_object();
  std::vector<Entry> entries;
  for (const auto& member : members) {
    auto entry = read_entry(member.value);
    // The first failing entry ends the read; later members are not read.
    if (!entry) return std::unexpected("ground geometry " + ql_base::debug_quote::quoted(member.key) + ": " + entry.error());
    entries.push_back(std::move(*entry));
  }
  std::vector<TerrainPatch> patches;
  patches.reserve(entries.size());
  for (const auto& e : entries) patches.push_back({e.coordinates, e.indices});
  // The merge runs only once every entry has passed its checks.
  auto merged = ql_geo::geo_hash_terrain::merge_terrain_mesh(patches);
  if (!merged) return std::unexpected(merged.error().message());
  return std::optional<MergedTerrain>(std::move(*merged));
}

}  // namespace ql_simprep::surface_capture_terrain
