// libFuzzer target: tree boxes on terrain sheets. The input is a tile centre (two doubles), a
// sheet made of the next bytes, and a JSON text of tree entries; every run either fails with a
// vegetation error or accounts for every entry, and never reads outside what it was given.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/tree_boxes_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/parallel/*.cpp src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp \
//     src/ql_geo/terrain_sample/*.cpp src/ql_simprep/vegetation/*.cpp src/ql_simprep/vegetation_box/*.cpp \
//     src/ql_simprep/vegetation_box/terrain/*.cpp -ltbb -o tree_boxes_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/vegetation_box/vegetation_box.hpp"

namespace vb = ql_simprep::vegetation_box;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return 0;
  double lon, lat;
  std::memcpy(&lon, data, 8);
  std::memcpy(&lat, data + 8, 8);
  const std::size_t sheet_values = data[16] % 16, sheet_indices = data[17] % 16;
  data += 18;
  size -= 18;
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  for (std::size_t i = 0; i < sheet_values && size >= 1; ++i, ++data, --size) xyz.push_back(static_cast<double>(*data) * 4.0);
  for (std::size_t i = 0; i < sheet_indices && size >= 1; ++i, ++data, --size) idx.push_back(*data % 8);
  auto doc = ql_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->is_object()) return 0;
  std::vector<vb::TreeEntry> entries;
  for (const auto& m : doc->as_object()) entries.push_back({m.key, &m.value});
  const vb::terrain::SheetIn sheet{"s", xyz, std::span<const std::uint32_t>(idx)};
  auto group = vb::terrain::TerrainGroup::from_sheets(std::span(&sheet, 1));
  if (!group) {
    (void)group.error().message();
    return 0;
  }
  std::unordered_set<std::string_view> present;
  if (!entries.empty()) present.insert(entries.front().id);
  auto boxes = vb::trees_to_boxes(entries, *group, &present, lon, lat);
  if (!boxes) {
    (void)boxes.error().message();
    return 0;
  }
  if (boxes->boxes.size() + boxes->report.already_meshed.size() != entries.size() ||
      boxes->report.boxed != boxes->boxes.size() || boxes->report.trees != entries.size())
    std::abort();
  return 0;
}
