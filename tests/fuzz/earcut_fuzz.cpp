// libFuzzer target: the ear clipper on arbitrary rings, and footprint normalisation, extrusion,
// flat layer tessellation and mesh translation on arbitrary text. Rings come from the bytes as small integer coordinates (so repeated,
// collinear and crossing vertices are common) with a few hole starts; every call must end,
// within its budget or with a failure, and give whole triples of in-range, counter-clockwise
// triangles. Any text is either not JSON or normalises and extrudes without a fault.
//
// Built by tests/fuzz/run_all.sh (clang's libFuzzer, AddressSanitizer, UBSan).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/earcut/earcut.hpp"
#include "ql_geo/extrude/extrude.hpp"
#include "ql_geo/convert/convert.hpp"
#include "ql_geo/drop_to_grade/drop_to_grade.hpp"
#include "ql_geo/tessellate/tessellate.hpp"
#include "ql_geodata/buildings/buildings.hpp"
#include "ql_geodata/buildings/tiles/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 2) {
    // Byte 0: hole count (0..31; from 8 on the bridges are found through the grid); then pairs
    // of bytes, one vertex each, coordinates -8..7.
    const std::size_t holes = data[0] % 32;
    std::vector<double> xy;
    for (std::size_t i = 1; i + 1 < size; i += 2) {
      xy.push_back(static_cast<double>(static_cast<int>(data[i] & 15) - 8));
      xy.push_back(static_cast<double>(static_cast<int>(data[i + 1] & 15) - 8));
    }
    const std::size_t n = xy.size() / 2;
    std::vector<std::uint32_t> starts;
    for (std::size_t h = 1; h <= holes && n > 0; ++h) starts.push_back(static_cast<std::uint32_t>(n * h / (holes + 1)));
    ql_geo::earcut::Stats stats;
    auto tri = ql_geo::earcut::triangulate(xy, starts, &stats);
    if (stats.split_steps > ql_geo::earcut::split_budget_for(n) || stats.steps > ql_geo::earcut::work_budget_for(n))
      std::abort();
    if (!tri && tri.error() != ql_geo::earcut::Failure::BadLayout &&
        ql_geo::earcut::describe(tri.error(), n).find(std::to_string(n) + " vertices") == std::string::npos)
      std::abort();
    if (tri) {
      if (tri->size() % 3 != 0) std::abort();
      for (std::size_t t = 0; t < tri->size(); t += 3) {
        for (int k = 0; k < 3; ++k)
          if ((*tri)[t + k] >= n) std::abort();
        const double ax = xy[2 * (*tri)[t]], ay = xy[2 * (*tri)[t] + 1];
        const double bx = xy[2 * (*tri)[t + 1]], by = xy[2 * (*tri)[t + 1] + 1];
        const double cx = xy[2 * (*tri)[t + 2]], cy = xy[2 * (*tri)[t + 2] + 1];
        if ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax) < 0) std::abort();
      }
    }
  }
  // The drop to grade over the bytes as values, cut by offsets taken from the first bytes.
  {
    std::vector<std::byte> values(reinterpret_cast<const std::byte*>(data),
                                  reinterpret_cast<const std::byte*>(data) + size / 8 * 8);
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < size && i < 6; ++i) offsets.push_back(data[i] % 64);
    offsets.push_back(static_cast<std::uint32_t>(values.size() / 8));
    auto removed = ql_geo::drop_to_grade::drop(values, offsets);
    if (removed && removed->size() + 1 != offsets.size()) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The rectangles read from the text on the pool answer what the tree-based pass answers.
  static constexpr std::string_view kTiles = R"([{"id":"a","bbox":[-1,-1,1,1]},{"id":"b","bbox":[0,0,20,20]}])";
  auto tiled = ql_geodata::buildings::tiles::assign_and_extrude_text(text, "osm", kTiles, 10.0, false);
  if (auto tiles = ql_base::json::parse(kTiles)) {
    if (auto fc = ql_base::json::parse(text)) {
      auto out = ql_geodata::buildings::tiles::assign_and_extrude_bytes(std::move(*fc), "osm", *tiles, 10.0);
      if (out.has_value() != tiled.has_value()) std::abort();
      if (!out && out.error().message() != tiled.error()) std::abort();
      if (out) {
        std::string a, b;
        for (const auto& piece : *out) a += piece;
        for (const auto& piece : *tiled) b += piece;
        if (a != b) std::abort();
      }
    }
  }
  if (auto n = ql_geodata::buildings::normalize_text(text, "osm"); !n) (void)n.error();
  // The older conversions: the streamed readers answer exactly what the tree-based ones do.
  auto layers = ql_geo::tessellate::layers_to_dotbim_text(text);
  auto moved = ql_geo::convert::translate_meshes_text(text, 1.0, 2.0, -3.5, 4.25);
  if (auto doc = ql_base::json::parse(text)) {
    (void)ql_geo::convert::wrap_mesh_to_bim_file(*doc, "g");
    if (doc->is_object()) {
      auto tree = ql_geo::tessellate::layers_to_dotbim(*doc);
      if (tree.has_value() != layers.has_value()) std::abort();
      if (tree && *tree != *layers) std::abort();
      if (!tree && tree.error().message() != layers.error()) std::abort();
    }
    if (doc->is_array()) {
      auto tree = ql_geo::convert::translate_meshes(doc->as_array(), 1.0, 2.0, -3.5, 4.25);
      if (tree.has_value() != moved.has_value()) std::abort();
      if (tree && *tree != *moved) std::abort();
    }
  }
  auto streamed = ql_geo::extrude::extrude_text(text, 16.0, 48.0, 10.0, true);
  auto doc = ql_base::json::parse(text);
  if (!doc) return 0;
  // The streamed pieces, joined, are the tree reader's text whenever both succeed.
  if (auto e = ql_geo::extrude::extrude_document(*doc, 16.0, 48.0, 10.0)) {
    const std::string whole = ql_geo::extrude::write_with_attributes(*e);
    if (streamed) {
      std::string joined;
      for (const std::string& piece : *streamed) joined += piece;
      if (joined != whole) std::abort();
    }
  } else {
    (void)e.error().message();
  }
  if (auto n = ql_geodata::buildings::normalize(std::move(*doc), "osm"); !n) (void)n.error().message();
  return 0;
}
