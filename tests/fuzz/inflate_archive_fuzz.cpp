// libFuzzer target: result-archive opening and decoding on arbitrary bytes. Every input gives
// content or an error; no read leaves the archive, no content passes the 512 MiB limit, and a
// decoded grid holds exactly rows × columns cells. The input is also read as archive content
// (the JSON route alone) and, past its first byte, as a raw DEFLATE stream under a size hint
// that the first byte picks.
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] inflate_archive_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_geo/result_archive/decode.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ra = ql_geo::result_archive;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto content = ra::inflate_archive(input);
  if (content && content->size() > ra::kMaxContentBytes) std::abort();
  if (!content) (void)content.error().message();

  auto decoded = ra::decode_result_archive(input);
  if (!decoded) (void)decoded.error().message();

  auto grid = ra::decode_json_grid(input);
  if (grid) {
    const std::size_t cells = std::size_t{grid->rows} * grid->columns;
    const std::size_t n = grid->is_numeric() ? std::get<ra::F64Column>(grid->values).size()
                                             : std::get<ra::CategoricalValues>(grid->values).codes.size();
    if (n != cells) std::abort();
  } else {
    (void)grid.error().message();
  }

  if (size > 0) {
    auto raw = ra::inflate_raw(input.substr(1), std::uint32_t{data[0]} << (data[0] % 24));
    if (raw && raw->size() > raw->capacity()) std::abort();
  }
  return 0;
}
