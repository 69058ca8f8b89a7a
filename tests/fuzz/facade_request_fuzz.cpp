// libFuzzer target: the facade batch request reader over arbitrary text, against a fixed site of
// three tiles whose ids share a prefix ("T", "T1", "U"). Whatever the text, the read gives a
// request or a non-empty refusal. A request's saved records name tiles of the site; under the
// exact policy each record's key is its tile's id or "{id}#batch{n}", and the records come in
// (tile, key position) order.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] facade_request_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_simprep/site_handle/facade_request/facade_request.hpp"

namespace fr = ql_simprep::site_handle::facade_request;
using ql_geo::tiling::tiles::TileEntry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<TileEntry> tiles = {{0, 0, "T"}, {0, 1, "T1"}, {1, 0, "U"}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = fr::read_request(text, tiles);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  const bool exact = std::holds_alternative<fr::ExactPolicy>(r->policy);
  if (r->cap_given && !exact) std::abort();
  if (!r->saved || !exact) return 0;
  std::pair<std::uint64_t, std::pair<unsigned, std::uint64_t>> last{0, {0, 0}};
  bool first = true;
  for (const fr::SavedRecord& s : *r->saved) {
    if (s.tile_index >= tiles.size()) std::abort();
    auto place = fr::exact_key_order(s.key, tiles[s.tile_index].tile_id);
    if (!place) std::abort();
    const std::pair<std::uint64_t, std::pair<unsigned, std::uint64_t>> at{s.tile_index, *place};
    if (!first && at < last) std::abort();
    last = at;
    first = false;
  }
  return 0;
}
