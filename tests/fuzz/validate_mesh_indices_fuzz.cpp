// libFuzzer target: validate_mesh_indices. The first byte picks the vertex count; the rest is
// the JSON index text. The one-pass check, its counting form and the reading of a checked text
// must give exactly what the checks give when applied one after another to a value tree (the
// reference below), and accepted indices come in whole triangles below the vertex count.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] validate_mesh_indices_fuzz
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace {

namespace wi = ql_geo::wire_index;
namespace json = ql_base::json;

std::expected<std::vector<std::uint32_t>, std::string> reference(std::string_view text, std::uint64_t vertices) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("indices are not valid JSON: " + doc.error().message());
  if (!doc->is_array()) return std::unexpected("indices must be a JSON array");
  const json::Array& items = doc->as_array();
  std::vector<std::uint32_t> flat;
  if (!items.empty() && items.front().is_array()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_array()) return std::unexpected("indices[" + std::to_string(i) + "] must be a triangle array");
      const json::Array& tri = items[i].as_array();
      if (tri.size() != 3)
        return std::unexpected("indices[" + std::to_string(i) + "] has " + std::to_string(tri.size()) +
                               " values, not one triangle of 3 indices");
      for (const auto& v : tri) {
        auto idx = wi::index_from_json(v);
        if (!idx) return std::unexpected(idx.error().message());
        flat.push_back(*idx);
      }
    }
  } else {
    auto all = wi::indices_from_json(items);
    if (!all) return std::unexpected(all.error().message());
    flat = std::move(*all);
  }
  if (flat.size() % 3 != 0)
    return std::unexpected("indices has " + std::to_string(flat.size()) + " values, not a whole number of triangles");
  for (const std::uint32_t i : flat)
    if (i >= vertices) return std::unexpected(ql_geo::GeoError::index_out_of_range(i, vertices).message());
  return flat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t vertices = data[0] == 255 ? ~std::uint64_t{0} : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto flat = ql_geo::wire_index::validate_mesh_indices(text, vertices);
  auto want = reference(text, vertices);
  // The counting check and the reading of a checked text give the same as the full check.
  auto count = ql_geo::wire_index::check_mesh_indices(text, vertices);
  if (count.has_value() != want.has_value()) std::abort();
  if (!count && count.error().message() != want.error()) std::abort();
  if (count) {
    std::vector<std::uint32_t> read;
    ql_geo::wire_index::for_each_checked_index(text, [&](std::uint32_t i) { read.push_back(i); });
    if (*count != want->size() || read != *want) std::abort();
  }
  auto kept = ql_geo::wire_index::check_mesh_indices_kept(text, vertices);
  if (kept.has_value() != want.has_value()) std::abort();
  if (!kept && kept.error().message() != want.error()) std::abort();
  if (kept) {
    std::vector<std::uint32_t> read;
    kept->for_each([&](std::uint32_t i) { read.push_back(i); });
    if (kept->count != want->size() || read != *want) std::abort();
  }
  if (flat.has_value() != want.has_value()) std::abort();
  if (!flat) {
    if (flat.error().message() != want.error()) std::abort();
    return 0;
  }
  if (*flat != *want) std::abort();
  if (flat->size() % 3 != 0) std::abort();
  for (auto i : *flat)
    if (i >= vertices) std::abort();
  return 0;
}
