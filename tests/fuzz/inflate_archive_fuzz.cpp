// libFuzzer target: result-archive opening and decoding on arbitrary bytes. Every input gives
// content or an error; no read leaves the archive, no content passes the 512 MiB limit, and a
// decoded grid holds exactly rows × columns cells. The input is also read as archive content
// (the JSON route alone) and, past its first byte, as a raw DEFLATE stream under a size hint
// that the first byte picks. The archive is inflated a second time with a reader's need (frame
// limits the first byte picks): the kept bytes are the whole content's first bytes, and the
// answer read from them (a cut frame from its header, cut text from its first bytes and the
// rest's UTF-8 verdict, positions after skipped white space shifted) is the answer the whole
// content gives.
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] inflate_archive_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <string>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/result_archive/decode.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

namespace {

namespace ra = ql_geo::result_archive;
namespace bf = ql_geo::binary_frame;

std::string frame_answer(std::string_view bytes, std::uint64_t length, bool cut, const bf::FrameLimits& limits) {
  if (cut) {
    auto header = bf::decode::check_header(bytes, length, limits);
    if (header) std::abort();  // a frame is cut only when its header settles the answer
    return header.error().message();
  }
  auto frame = bf::decode::decode_frame(bytes, limits);
  return frame ? std::string("frame") : frame.error().message();
}

std::string answer(const ra::Content& c, const bf::FrameLimits& limits) {
  if (c.view().starts_with(bf::types::kMagicText)) return frame_answer(c.view(), c.length(), c.cut(), limits);
  if (c.cut() && !c.rest_utf8()) return ra::ResultArchiveError::not_utf8().message();
  auto grid = ra::decode_json_grid(c.view());
  if (grid) return "grid";
  if (c.skipped() && grid.error().kind() == ra::ResultArchiveError::Kind::InvalidGrid)
    return ra::ResultArchiveError::invalid_grid(ra::shift_json_position(grid.error().detail(), c)).message();
  return grid.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

  {
    const std::uint8_t pick = size > 0 ? data[size - 1] : 0;
    const bf::FrameLimits limits{std::uint64_t{pick} * 8, std::uint64_t{pick}, pick / 4u, pick % 8u, 32};
    const ra::ContentNeed need{limits};
    auto kept = ra::inflate_archive(input, &need);
    // The archive's verdict does not depend on what is kept.
    if (kept.has_value() != content.has_value()) std::abort();
    if (!content) {
      if (kept.error().message() != content.error().message()) std::abort();
    } else {
      if (kept->length() != content->size()) std::abort();
      // Kept bytes are the first bytes, unless leading white space was skipped for a stand-in.
      if (!kept->skipped() && content->view().substr(0, kept->size()) != kept->view()) std::abort();
      if (answer(*kept, limits) != answer(*content, limits)) std::abort();
    }
  }

  if (size > 0) {
    auto raw = ra::inflate_raw(input.substr(1), std::uint32_t{data[0]} << (data[0] % 24));
    if (raw && raw->size() > raw->capacity()) std::abort();
  }
  return 0;
}
