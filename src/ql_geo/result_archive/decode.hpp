// Opening one area result archive and routing its content: a QLBF frame is handed back
// undecoded (the result-frame decoders validate it); anything else must be a UTF-8 JSON grid,
// flattened here into one row-major column of f64 values or of u8 category codes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/result_archive/content.hpp"
#include "ql_geo/result_archive/error.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

namespace ql_geo::result_archive {

using F64Column = std::vector<double>;

// Code 255 marks a missing cell; codes 0..254 index the legend.
inline constexpr std::uint8_t kMissingCode = 255;

struct CategoricalValues {
  std::vector<std::uint8_t> codes;  // rows × columns, row-major
  std::vector<std::string> legend;  // at most 255 distinct labels, ascending by UTF-8 bytes
};

struct JsonGridTile {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;  // cell count of row 0, 0 without rows
  std::optional<double> min_legend;
  std::optional<double> max_legend;
  std::variant<F64Column, CategoricalValues> values;  // numeric: NaN for missing

  bool is_numeric() const noexcept { return values.index() == 0; }
};

// The QLBF route: the archive's content, unchanged.
struct QlbfDocument {
  Content bytes;
};

using DecodedArchive = std::variant<QlbfDocument, JsonGridTile>;

// With `need` (the limits its caller will read a frame under), only the part of the content that
// can matter to the answer is kept: a QLBF document may then come back cut (Content::cut), and
// its caller answers it from the header and the length (binary_frame::decode::check_header).
// With `spare`, a frame is inflated into the block it holds (see inflate_archive).
std::expected<DecodedArchive, ResultArchiveError> decode_result_archive(std::string_view archive,
                                                                        const ContentNeed* need = nullptr,
                                                                        Content* spare = nullptr);

// The JSON route alone, on content already taken out of an archive.
std::expected<JsonGridTile, ResultArchiveError> decode_json_grid(std::string_view content);

}  // namespace ql_geo::result_archive
