/*
 * Turns one downloaded result archive into a grid tile, or into the text of why it cannot be one.
 * decode_tile_in inflates the archive into the caller's content. A JSON grid goes to json_tile. A
 * binary frame has its header checked and is decoded, then goes by family to numeric_frame or
 * categorical_frame. A numeric frame comes back as a FrameTile that points into the content, and
 * owned copies it into a GridTile with missing cells made NaN. Class codes pass through
 * categorical. decode_tile uses a content local to the call, so every tile it returns is owned.
 */
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ql_base/numtext/label_value.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/decode.hpp"
#include "ql_geo/binary_result/validate.hpp"
#include "ql_geo/result_archive/decode.hpp"

namespace ql_geo::area_grid_tile {
namespace {

// copy_cells copies wire bytes straight into T, so a big-endian host would read every
// little-endian frame value wrongly; the build stops here instead.
static_assert(std::endian::native == std::endian::little, "frame sections are copied as host values");

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using binary_frame::Dtype;
using binary_frame::FrameSection;
using surface_values::bit;

template <class T>
std::vector<T> copy_cells(const void* from, std::uint64_t cells) {
  std::vector<T> out(cells);
  // With zero cells, out.data() may be null and the section may be empty, so no copy is made.
  if (cells) std::memcpy(out.data(), from, cells * sizeof(T));
  return out;
}

template <class T>
std::vector<T> copy_section(const FrameSection& values, std::uint64_t cells) {
  return copy_cells<T>(values.payload.data(), cells);
}

// Missing cells of a float kind hold canonical zero bytes on the wire; here they hold `missing`.
// A bitmap byte at 0xFF (eight cells with values, the common case) is passed over whole.
template <class T>
void mark_missing(std::vector<T>& cells, const std::uint8_t* valid, T missing) {
  // whole counts full bitmap bytes, and bit k of byte b is cell b*8+k. For n = 20, whole = 2
  // covers cells 0 to 15 byte by byte, and the tail loop checks cells 16 to 19 bit by bit.
  const std::size_t n = cells.size(), whole = n / 8;
  for (std::size_t b = 0; b < whole; ++b) {
    const unsigned m = valid[b];
    if (m == 0xFFU) continue;
    for (unsigned k = 0; k < 8; ++k)
      if (!((m >> k) & 1U)) cells[b * 8 + k] = missing;
  }
  for (std::size_t i = whole * 8; i < n; ++i)
    if (!bit(valid, i)) cells[i] = missing;
}

// Whether any validity bit is set. A frame's valid cells are finite by its contract and its
// missing ones are made NaN here, so this is the no-data test of a frame tile, on 1/8 of a byte
// per cell.
bool any_bit(std::string_view bitmap) noexcept {
  for (char b : bitmap)
    if (b != 0) return true;
  return false;
}

// A numeric frame's tile in place: no data when no validity bit is set.
std::expected<DecodedTile, std::string> numeric_frame(const binary_frame::DecodedFrame& frame) {
  auto view = binary_result::decode::decode_numeric_grid_frame(frame, kMaxCells);
  if (!view) return std::unexpected(view.error().message());
  const std::uint64_t rows = view->metadata.rows, cols = view->metadata.columns;
  // An all-clear bitmap gives no data with the frame's shape, so a FrameTile returned below always
  // has a present cell.
  if (!any_bit(view->validity.payload)) return GridTile{NoData{}, rows, cols};
  FrameTile tile;
  switch (view->values.dtype) {
    case Dtype::F16: tile.kind = surface_values::Kind::F16; break;
    case Dtype::F32: tile.kind = surface_values::Kind::F32; break;
    case Dtype::F64: tile.kind = surface_values::Kind::F64; break;
    case Dtype::I16:
      tile.kind = surface_values::Kind::I16;
      // The divisor is 1 when the metadata has none; get_f64 divides by it, so stored 1234 with
      // divisor 100 reads 12.34.
      tile.divisor = view->metadata.value_divisor.value_or(1);
      break;
    default:  // the contract admits no other value type
      return std::unexpected(binary_result::BinaryResultError::contract_mismatch().message());
  }
  // These pointers borrow the decoded frame's sections, so the tile is usable only while the
  // caller's content keeps those bytes.
  tile.values = reinterpret_cast<const std::uint8_t*>(view->values.payload.data());
  tile.valid = reinterpret_cast<const std::uint8_t*>(view->validity.payload.data());
  tile.rows = rows;
  tile.cols = cols;
  return tile;
}

std::expected<GridTile, std::string> categorical_frame(const binary_frame::DecodedFrame& frame) {
  auto pair = binary_result::decode::sections(frame);
  if (!pair) return std::unexpected(pair.error().message());
  auto md = binary_result::validate::validate_categorical(frame.metadata, *pair, kMaxCells);
  if (!md) return std::unexpected(md.error().message());
  // The product was validated under kMaxCells just above.
  const std::uint64_t cells = md->rows * md->columns;
  const auto& [codes, validity] = *pair;
  const auto* valid = reinterpret_cast<const std::uint8_t*>(validity.payload.data());
  std::vector<std::uint32_t> out = copy_section<std::uint32_t>(codes, cells);
  // Codes under a clear validity bit become kNoCode before categorical runs, so a wire code in a
  // missing cell never marks its label as used.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!bit(valid, i)) out[i] = CategoricalCells::kNoCode;
  return GridTile{categorical(std::move(out), std::move(md->dictionary)), md->rows, md->columns};
}

GridTile json_tile(result_archive::JsonGridTile&& grid) {
  GridTile tile{NoData{}, grid.rows, grid.columns};
  if (auto* numbers = std::get_if<result_archive::F64Column>(&grid.values)) {
    // NaN cells hold no value, so an all-NaN column becomes no data.
    tile.cells = no_data_if_empty(F64Cells{std::move(*numbers)});
    return tile;
  }
  auto& cat = std::get<result_archive::CategoricalValues>(grid.values);
  std::vector<std::uint32_t> codes(cat.codes.size());
  // The archive's own missing code becomes kNoCode, the only marker categorical and the tile's
  // readers know.
  for (std::size_t i = 0; i < codes.size(); ++i)
    codes[i] = cat.codes[i] == result_archive::kMissingCode ? CategoricalCells::kNoCode : cat.codes[i];
  // The source codes are released here, before categorical allocates its float values.
  cat.codes = {};
  tile.cells = categorical(std::move(codes), std::move(cat.legend));
  return tile;
}

}  // namespace

GridTile FrameTile::owned() const {
  const std::uint64_t cells = rows * cols;  // bounded by the contract's cell limit
  GridTile tile{NoData{}, rows, cols};
  switch (kind) {
    case surface_values::Kind::F16: {
      auto bits = copy_cells<std::uint16_t>(values, cells);
      // The wire's zero bits are replaced by a half NaN, so a missing cell reads NaN and not 0.0.
      mark_missing<std::uint16_t>(bits, valid, kHalfMissing);
      tile.cells = F16Cells{std::move(bits)};
      break;
    }
    case surface_values::Kind::F32: {
      auto v = copy_cells<float>(values, cells);
      mark_missing<float>(v, valid, std::numeric_limits<float>::quiet_NaN());
      tile.cells = F32Cells{std::move(v)};
      break;
    }
    case surface_values::Kind::F64: {
      auto v = copy_cells<double>(values, cells);
      mark_missing<double>(v, valid, kNaN);
      tile.cells = F64Cells{std::move(v)};
      break;
    }
    case surface_values::Kind::I16: {
      I16Cells c;
      c.values = copy_cells<std::int16_t>(values, cells);
      // An i16 cell has no NaN to mark a gap with, so the bitmap itself is kept,
      // bitmap_bytes(cells) bytes of it, and get_f64 reads it.
      c.valid.assign(valid, valid + surface_values::bitmap_bytes(cells));
      c.divisor = divisor;
      tile.cells = std::move(c);
      break;
    }
  }
  return tile;
}

double GridTile::get_f64(std::size_t i) const noexcept {
  // The cases follow the Cells order: 0 half, 1 float, 2 i16, 3 double. Categorical and no-data
  // tiles fall to NaN. Index i must be below rows × cols.
  switch (cells.index()) {
    case 0: return surface_values::half_to_f64(std::get<0>(cells).bits[i]);
    case 1: return static_cast<double>(std::get<1>(cells).values[i]);
    case 2: {
      const auto& c = std::get<2>(cells);
      return bit(c.valid.data(), i) ? static_cast<double>(c.values[i]) / static_cast<double>(c.divisor) : kNaN;
    }
    case 3: return std::get<3>(cells).values[i];
    default: return kNaN;
  }
}

Cells categorical(std::vector<std::uint32_t> codes, std::vector<std::string> labels) {
  std::vector<std::uint8_t> used(labels.size(), 0);
  bool any = false;
  for (auto& code : codes) {
    if (code == CategoricalCells::kNoCode) continue;
    // With labels {"1.5", ""}, code 1 (an empty label) and code 5 (past the labels) both become
    // kNoCode.
    if (code < labels.size() && !labels[code].empty()) {
      used[code] = 1;
      any = true;
    } else {
      code = CategoricalCells::kNoCode;
    }
  }
  // No surviving code gives no data, and the labels are dropped with it.
  if (!any) return NoData{};
  std::vector<float> numbers(labels.size(), 0.0f);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (!used[k]) continue;
    const double x = ql_base::numtext::label_value(labels[k]);
    // Only used labels are read. The first one that is not a number keeps the whole tile
    // categorical, with the codes already cleaned above.
    if (std::isnan(x)) return CategoricalCells{std::move(codes), std::move(labels)};
    numbers[k] = static_cast<float>(x);  // nearest float; beyond the float range an infinity
  }
  std::vector<float> values(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i)
    values[i] = codes[i] == CategoricalCells::kNoCode ? std::numeric_limits<float>::quiet_NaN() : numbers[codes[i]];
  return F32Cells{std::move(values)};
}

Cells no_data_if_empty(Cells cells) {
  const auto present = [&]() -> bool {
    switch (cells.index()) {
      // half_has_value decides per bit pattern, so an infinity counts as present.
      case 0: return std::ranges::any_of(std::get<0>(cells).bits, surface_values::half_has_value);
      case 1: return std::ranges::any_of(std::get<1>(cells).values, [](float v) { return !std::isnan(v); });
      // An i16 tile counts as present when any bitmap byte is nonzero.
      case 2: return std::ranges::any_of(std::get<2>(cells).valid, [](std::uint8_t b) { return b != 0; });
      case 3: return std::ranges::any_of(std::get<3>(cells).values, [](double v) { return !std::isnan(v); });
      default: return true;
    }
  }();
  if (!present) return NoData{};
  return cells;
}

std::expected<DecodedTile, std::string> decode_tile_in(std::string_view archive, result_archive::Content& content) {
  const binary_frame::FrameLimits limits{kMaxFrameBytes, kMaxSectionElements, kMaxMetadataBytes, kMaxSections,
                                         kMaxDepth};
  // Content that cannot become a tile is not kept while the archive is inflated: a frame whose
  // header already fails, or text whose first character the JSON reader refuses.
  const result_archive::ContentNeed need{limits};
  auto opened = result_archive::decode_result_archive(archive, &need, &content);
  if (!opened) return std::unexpected(opened.error().message());
  if (auto* grid = std::get_if<result_archive::JsonGridTile>(&*opened)) return json_tile(std::move(*grid));

  // The frame's bytes stay in the caller's content, where a frame tile points.
  content = std::move(std::get<result_archive::QlbfDocument>(*opened).bytes);
  if (content.cut()) {
    auto header = binary_frame::decode::check_header(content.view(), content.length(), limits);
    if (!header) return std::unexpected(header.error().message());
  }
  auto frame = binary_frame::decode::decode_frame(content.view(), limits);
  if (!frame) return std::unexpected(frame.error().message());
  // Only the numeric and categorical grid families make tiles; any other family is refused with
  // the family-mismatch text.
  switch (static_cast<binary_frame::types::Family>(frame->family)) {
    case binary_frame::types::Family::NumericGrid: return numeric_frame(*frame);
    case binary_frame::types::Family::CategoricalGrid: return categorical_frame(*frame);
    default: return std::unexpected(binary_result::BinaryResultError::family_mismatch().message());
  }
}

std::expected<GridTile, std::string> decode_tile(std::string_view archive) {
  result_archive::Content content;
  auto tile = decode_tile_in(archive, content);
  if (!tile) return std::unexpected(std::move(tile.error()));
  // The content is local here, so a borrowed frame tile must be copied by owned before it goes out
  // of scope on return.
  if (auto* frame = std::get_if<FrameTile>(&*tile)) return frame->owned();
  return std::move(std::get<GridTile>(*tile));
}

}  // namespace ql_geo::area_grid_tile
