// libFuzzer target: one tile result archive (ZIP or GZIP around a QLBF grid frame or a JSON grid)
// turned into an area grid tile. An input that is not an archive but starts like a frame or a JSON
// document is first wrapped into a valid GZIP member, so that mutations reach the frame and grid
// readers behind the archive checks. The tile is then pushed into area mergers of the tile's own side under the
// default and the directional strategy and finished. Every refusal is a text; a tile's cells
// match its shape; a finished grid has one cell per canvas position. The archive is also decoded
// into a content kept from input to input (as a merger's pushes reuse inflated blocks): the
// answer is the same, and a tile read in place copies out to the same cells and places the same
// crop on a default merger's canvas as its owned copy.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] area_tile_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ql_base/deflate/deflate.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_grid_merger/area_grid_merger.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"

namespace agt = ql_geo::area_grid_tile;
namespace agm = ql_geo::area_grid_merger;

namespace {

std::size_t cell_count(const agt::GridTile& t) {
  return std::visit(
      [&](const auto& c) -> std::size_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, agt::F16Cells>) return c.bits.size();
        else if constexpr (std::is_same_v<C, agt::CategoricalCells>) return c.codes.size();
        else if constexpr (std::is_same_v<C, agt::NoData>) return t.rows * t.cols;
        else return c.values.size();
      },
      t.cells);
}

void merge(const agt::GridTile& tile, const char* strategy) {
  if (tile.rows != tile.cols || tile.rows == 0 || tile.rows > 64) return;
  const std::uint64_t side = tile.rows, step = side / 2 + 1;
  const ql_geo::tiling::config::TilingConfig config{1.0, side, 1.0, 1.0, step, 1.0};
  auto polygon = ql_base::json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[0.0001,0],[0,0.0001]]]})");
  if (!polygon) std::abort();
  auto m = agm::AreaGridMerger::make(2, 2, config, *polygon, strategy, 45.0, 7);
  if (!m) std::abort();
  (void)m->push(1, 0, tile);
  (void)m->push(1, 0, tile);  // the same place twice
  const auto grid = std::move(*m).finish();
  if (grid.canvas.size() != 4 * step * step) std::abort();
}

std::string gzip(std::string_view content) {
  std::string g = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  const auto raw = ql_base::deflate::deflate_raw(content);
  g.append(raw.begin(), raw.end());
  const std::uint32_t crc = ql_base::deflate::crc32(content);
  const auto n = static_cast<std::uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(n >> (8 * i)));
  return g;
}

std::string column_bytes(const ql_geo::surface_values::ValueColumn& c) {
  namespace sv = ql_geo::surface_values;
  auto raw = [](const auto& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])); };
  switch (c.kind()) {
    case sv::Kind::F16: return raw(std::get<sv::F16Cells>(c.cells()).bits);
    case sv::Kind::F32: return raw(std::get<sv::F32Cells>(c.cells()).values);
    case sv::Kind::I16: return raw(std::get<sv::I16Cells>(c.cells()).values) + raw(std::get<sv::I16Cells>(c.cells()).valid);
    case sv::Kind::F64: return raw(std::get<sv::F64Cells>(c.cells()).values);
  }
  return {};
}

// The tile read in place and its owned copy, pushed twice each into default mergers: the grids
// agree byte for byte.
void same_placement(const agt::FrameTile& frame, const agt::GridTile& owned) {
  if (frame.rows != frame.cols || frame.rows == 0 || frame.rows > 64) return;
  const std::uint64_t side = frame.rows, step = side / 2 + 1;
  const ql_geo::tiling::config::TilingConfig config{1.0, side, 1.0, 1.0, step, 1.0};
  auto polygon = ql_base::json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[0.0001,0],[0,0.0001]]]})");
  if (!polygon) std::abort();
  auto a = agm::AreaGridMerger::make(2, 2, config, *polygon, "default", std::nullopt, std::nullopt);
  auto b = agm::AreaGridMerger::make(2, 2, config, *polygon, "default", std::nullopt, std::nullopt);
  if (!a || !b) std::abort();
  for (std::uint64_t col : {0, 1, 1}) {
    if (a->push(1, col, frame).has_value() != b->push(1, col, owned).has_value()) std::abort();
  }
  const auto ga = std::move(*a).finish(), gb = std::move(*b).finish();
  if (column_bytes(ga.canvas) != column_bytes(gb.canvas) || ga.range != gb.range) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  if (size > 0 && (archive.starts_with("QLBF") || data[0] == '{' || data[0] == '[')) {
    wrapped = gzip(archive);
    archive = wrapped;
  }
  auto tile = agt::decode_tile(archive);
  static ql_geo::result_archive::Content kept;  // a block from earlier inputs, of any size
  auto in_place = agt::decode_tile_in(archive, kept);
  if (in_place.has_value() != tile.has_value()) std::abort();
  if (!tile) {
    if (tile.error().empty() || in_place.error() != tile.error()) std::abort();
    return 0;
  }
  if (const auto* frame = std::get_if<agt::FrameTile>(&*in_place)) {
    const agt::GridTile owned = frame->owned();
    if (owned.kind() != tile->kind() || owned.rows != tile->rows || owned.cols != tile->cols) std::abort();
    same_placement(*frame, owned);
  }
  if (cell_count(*tile) != tile->rows * tile->cols) std::abort();
  if (const auto* cat = std::get_if<agt::CategoricalCells>(&tile->cells))
    for (std::uint32_t code : cat->codes)
      if (code != agt::CategoricalCells::kNoCode && (code >= cat->labels.size() || cat->labels[code].empty()))
        std::abort();
  merge(*tile, "default");
  merge(*tile, "directional_blend");
  return 0;
}
