// libFuzzer target: the tile records of the tile merges and the grid wire decoder on arbitrary
// text. A text the tree reader refuses is refused by the record reader too (its typed reading
// may meet a type fault first); the centre-crop merge on small presets either fails with a message or
// writes a wire object of exactly the merged size; the wind merges (directional and blended) fail
// with the centre crop's message or write a wire object of the same size; the wire decoder either
// fails or yields rows × cols cells.
//
// Built by tests/fuzz/run_all.sh (any seconds, any work dir, target tile_records_fuzz).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/merge/merge_json.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"
#include "ql_geo/tiling/merge_smart/merge_smart.hpp"
#include "ql_geo/tiling/merge_stream/smart_json.hpp"

using namespace ql_geo::tiling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the preset and the tile grid; the rest is the text.
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint64_t N = 1 + (pick & 3), n = 1 + ((pick >> 2) & 3) % N;
  const std::uint64_t num_rows = (pick >> 4) & 3, num_cols = (pick >> 6) & 3;

  std::size_t visited = 0;
  auto records = merge::read_tile_records(text, [&](const merge::TileRecord& r) -> std::optional<std::string> {
    ++visited;
    if (r.data_bin.size() > text.size()) std::abort();
    return std::nullopt;
  });
  auto tree = ql_base::json::parse(text);
  // Text that is not JSON is refused (the typed reading may meet a type fault before the syntax one).
  if (!tree && records) std::abort();
  if (records && (!tree || !tree->is_array())) std::abort();

  auto merged = merge::merge_tiles_json(text, num_rows, num_cols, N, n);
  if (merged) {
    if (records.has_value() == false) std::abort();
    const std::uint64_t H = num_rows * n, W = num_cols * n;
    const std::string head = "{\"rows\":" + std::to_string(H) + ",\"cols\":" + std::to_string(W) + ",\"data_bin\":\"";
    if (merged->size() != head.size() + ql_base::base64::encoded_size(H * W * 4) + 2) std::abort();
    if (merged->compare(0, head.size(), head) != 0) std::abort();
  }

  // The wind merges read the same records with the same checks; only an empty array on an empty
  // tile grid is no fault for them.
  const double bearing = static_cast<double>(pick) * 7.0 - 300.0;
  auto directional = merge_smart::merge_tiles_directional_json(text, num_rows, num_cols, N, n, bearing);
  auto smart = merge_stream::merge_tiles_smart_json(text, num_rows, num_cols, N, n, bearing, pick & 7);
  for (const auto* wind : {&directional, &smart}) {
    if (merged && !wind->has_value()) std::abort();
    if (!merged && wind->has_value() && !(num_rows == 0 || num_cols == 0)) std::abort();
    if (!merged && !wind->has_value() && wind->error() != merged.error()) std::abort();
    if (*wind) {
      const std::uint64_t H = num_rows * n, W = num_cols * n;
      if ((*wind)->size() != ("{\"rows\":" + std::to_string(H) + ",\"cols\":" + std::to_string(W) + ",\"data_bin\":\"\"}").size() +
                                  ql_base::base64::encoded_size(H * W * 4))
        std::abort();
    }
  }

  auto g = grid::Grid::from_base64_f32(text, pick & 15, pick >> 4);
  if (g && g->cells.size() != static_cast<std::size_t>((pick & 15) * (pick >> 4))) std::abort();
  return 0;
}
