/*
 * Reads the tile array in one pull pass with no tree. Each object's five fields are gathered and a
 * complete record goes to the visitor. read_checked_tiles adds the shape, placement and
 * payload-decoding checks on top of that reader. Once a record fault is set, later elements are
 * only skipped, so the rest of the text is still checked as JSON before the fault is returned. A
 * "data_bin" view points into the input when the string needs no decoding, and otherwise into one
 * buffer reused from record to record.
 */
#include "ql_geo/tiling/merge/tile_records.hpp"

#include "ql_base/json/pull.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/merge/merge.hpp"

namespace ql_geo::tiling::merge {

namespace json = ql_base::json;

namespace {

// A count field: a non-negative integer literal that fits in 64 bits, or nothing (any other
// number, a fraction or exponent even when integral, or another type).
std::expected<std::optional<std::uint64_t>, json::Error> read_count(json::PullReader& r) {
  // Any number kind other than U64 gives nullopt, so the field counts as missing. For example,
  // "row": 2.0 or "row": -1 ends in kRecordFault.
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Number) {
    if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
    return std::nullopt;
  }
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind != json::NumberKind::U64) return std::nullopt;
  return n->u;
}

// Compares addresses: a view lying inside the input came straight from the text, while any other
// view points into the reader's own storage.
bool within(std::string_view inner, std::string_view outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

std::expected<void, std::string> read_tile_records(
    std::string_view tiles_json, const std::function<std::optional<std::string>(const TileRecord&)>& visit) {
  json::PullReader r(tiles_json);
  std::optional<std::string> fault;  // the first record fault, reported once the text is read
  // Each JSON fault returns at once, which is why it beats a record fault held in `fault`.
  auto fail = [](json::Error e) { return std::unexpected(e.message()); };
  if (auto ok = r.begin_array(); !ok) return fail(std::move(ok.error()));
  std::string owned;  // a "data_bin" written with escapes, decoded
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    // After the first record fault, elements are still skipped rather than dropped, so a syntax
    // error later in the array is still reported in its place.
    if (fault) {
      if (auto ok = r.skip_value(); !ok) return fail(std::move(ok.error()));
      continue;
    }
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != json::Next::Object) {
      if (auto ok = r.skip_value(); !ok) return fail(std::move(ok.error()));
      fault = std::string(kRecordFault);
      continue;
    }
    if (auto ok = r.begin_object(); !ok) return fail(std::move(ok.error()));
    std::optional<std::uint64_t> row, col, rows, cols;
    std::optional<std::string_view> data;
    for (;;) {
      auto key = r.next_key();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      const std::string_view k = **key;
      // A repeated key overwrites its slot, so the last value wins. A later non-integer value
      // resets the slot to nullopt, so {"row":1,"row":"x"} lacks "row".
      std::optional<std::uint64_t>* count = k == "row" ? &row : k == "col" ? &col : k == "rows" ? &rows : k == "cols" ? &cols : nullptr;
      if (count) {
        auto v = read_count(r);
        if (!v) return fail(std::move(v.error()));
        *count = *v;
      } else if (k == "data_bin") {
        auto next = r.peek();
        if (!next) return fail(std::move(next.error()));
        if (*next != json::Next::String) {
          if (auto ok = r.skip_value(); !ok) return fail(std::move(ok.error()));
          // A non-string "data_bin" clears any earlier one, in keeping with the last-value rule.
          data.reset();
          continue;
        }
        auto s = r.read_string();
        if (!s) return fail(std::move(s.error()));
        if (within(*s, tiles_json)) {
          data = *s;  // the text itself: stays valid
        } else {
          // `owned` is reused for each record; the previous record's visit has already returned,
          // so its view is no longer needed.
          owned.assign(s->data(), s->size());  // decoded escapes live in the reader's scratch
          data = std::string_view(owned);
        }
      } else if (auto ok = r.skip_value(); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    // A record with any field absent never reaches visit.
    if (!row || !col || !rows || !cols || !data) {
      fault = std::string(kRecordFault);
      continue;
    }
    // A message from visit becomes the fault and stops further visits; nullopt lets reading go on.
    fault = visit(TileRecord{*row, *col, *rows, *cols, *data});
  }
  // finish rejects anything after the closing bracket, and that beats a record fault.
  if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  if (fault) return std::unexpected(std::move(*fault));
  return {};
}

std::expected<void, std::string> read_checked_tiles(std::string_view tiles_json, std::uint64_t num_rows,
                                                    std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                    std::vector<std::uint8_t>& scratch,
                                                    const std::function<void(const CheckedTile&)>& visit) {
  const std::uint64_t N = inference_size_cells;
  return read_tile_records(tiles_json, [&](const TileRecord& t) -> std::optional<std::string> {
    // Shape is tested before place, and both before the costlier decode. For example, with N = 64,
    // a 32 × 64 tile fails on shape even if it also lies outside the grid.
    if (t.rows != N || t.cols != N) return MergeError::wrong_tile_shape(t.row, t.col, t.rows, t.cols, N).message();
    if (t.row >= num_rows || t.col >= num_cols)
      return MergeError::tile_outside_grid(t.row, t.col, num_rows, num_cols).message();
    // `scratch` is overwritten by each tile, so `cells` is valid only inside that tile's visit.
    auto bytes = grid::decode_f32_bytes(t.data_bin, N, N, scratch);
    if (!bytes) return bytes.error().message();
    visit(CheckedTile{t.row, t.col, t.data_bin, *bytes});
    return std::nullopt;
  });
}

}  // namespace ql_geo::tiling::merge
