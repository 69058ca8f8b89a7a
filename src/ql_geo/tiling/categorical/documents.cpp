/*
 * Reads the category documents with a pull reader and builds their outputs. Interner removes
 * repeated labels while reading. encode_categorical_grid_json reads the grid first into a flat
 * row-major list of label ids, tracking row count, column count and raggedness. It then reads the
 * map into key ids and values. It resolves each distinct grid label against the map once, fills
 * the cells, and writes the wire text. The ragged check comes only after both documents parse, so
 * a JSON fault in the map is reported ahead of a ragged grid.
 */
#include "ql_geo/tiling/categorical/documents.hpp"

#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"
#include "ql_geo/tiling/grid/wire.hpp"

namespace ql_geo::tiling::categorical {

namespace json = ql_base::json;

namespace {

// The reader error's message text becomes the function's failure value.
auto fail(json::Error e) { return std::unexpected(e.message()); }

// Labels as read: a text in the document is viewed in place, one decoded from escapes is kept
// once per distinct text (a repeated label is looked up before anything is copied).
struct Interner {
  std::string_view doc;
  LabelIndex index;
  std::deque<std::string> owned;  // a deque never moves its strings

  std::uint32_t intern(std::string_view s) {
    // The address range tells whether read_string returned a view into the document itself or into
    // a decoded buffer that cannot be kept.
    const bool in_doc = s.data() >= doc.data() && s.data() + s.size() <= doc.data() + doc.size();
    if (in_doc) return index.insert(s);
    // A decoded label that was already seen is found before it is copied, so each distinct escaped
    // text is copied once.
    const std::uint32_t id = index.find(s);
    if (id != LabelIndex::kNone) return id;
    // The index keeps only a view, so the copy must stay at a fixed address; a deque does not move
    // its elements.
    return index.insert(owned.emplace_back(s));
  }
};

}  // namespace

std::expected<std::string, std::string> build_cat_map_json(std::string_view categories_json) {
  json::PullReader r(categories_json);
  Interner labels{categories_json, {}, {}};
  if (auto ok = r.begin_array(); !ok) return fail(std::move(ok.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto s = r.read_string();
    if (!s) return fail(std::move(s.error()));
    // Empty strings are never categories. Any element that is not a string makes read_string fail
    // the whole call.
    if (!s->empty()) labels.intern(*s);
  }
  if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  // These views point into the input or into `owned`, and both outlive the call to cat_map_json.
  const auto legend = legend_order(labels.index.labels());
  return cat_map_json(legend);
}

std::expected<std::string, std::string> encode_categorical_grid_json(std::string_view grid_json,
                                                                     std::string_view cat_map_json) {
  // The grid: each cell the id of its label, or none.
  Interner labels{grid_json, {}, {}};
  // Label ids stored row-major, one per cell; kNone marks a cell without a label.
  std::vector<std::uint32_t> cells;
  std::uint64_t rows = 0, cols = 0;
  bool ragged = false;
  {
    json::PullReader r(grid_json);
    if (auto ok = r.begin_array(); !ok) return fail(std::move(ok.error()));
    for (;;) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (auto ok = r.begin_array(); !ok) return fail(std::move(ok.error()));
      std::uint64_t count = 0;
      for (;;) {
        auto cell = r.next_element();
        if (!cell) return fail(std::move(cell.error()));
        if (!*cell) break;
        ++count;
        // Only string cells name labels. Numbers, null, arrays and objects are skipped whole and
        // get no label.
        auto kind = r.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == json::Next::String) {
          auto s = r.read_string();
          if (!s) return fail(std::move(s.error()));
          cells.push_back(labels.intern(*s));
        } else {
          if (auto ok = r.skip_value(); !ok) return fail(std::move(ok.error()));
          cells.push_back(LabelIndex::kNone);
        }
      }
      // The first row fixes the width. For [["a","b"],["c"]], cols is 2 and the second row's count
      // of 1 sets `ragged`.
      if (rows == 0) cols = count;
      else if (count != cols) ragged = true;
      ++rows;
    }
    if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  }
  // The map: every member a number; a key given twice keeps its last value.
  Interner keys{cat_map_json, {}, {}};
  std::vector<double> values;
  {
    json::PullReader r(cat_map_json);
    if (auto ok = r.begin_object(); !ok) return fail(std::move(ok.error()));
    for (;;) {
      auto key = r.next_key();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      // The key is interned before its number is read, so its id is known whether the key is new
      // or repeated.
      const std::uint32_t id = keys.intern(**key);
      auto number = r.read_number();
      if (!number) return fail(std::move(number.error()));
      // Ids are handed out in sequence, so a new key's id equals values.size(). For {"a":1,"a":2},
      // "a" is id 0 both times and `values` ends as [2].
      if (id == values.size()) values.push_back(number->to_double());
      else values[id] = number->to_double();
    }
    if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  }
  if (ragged) return std::unexpected(std::string(kRaggedGrid));
  // Each distinct grid label is looked up once.
  std::vector<double> by_label(labels.index.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::uint32_t id = 0; id < by_label.size(); ++id) {
    // The grid and the map have separate indexes with unrelated ids, so the match is made by label
    // text.
    const std::uint32_t k = keys.index.find(labels.index.label(id));
    if (k != LabelIndex::kNone) by_label[id] = values[k];
  }
  std::vector<double> out(cells.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i] != LabelIndex::kNone) out[i] = by_label[cells[i]];
  // When the grid is not ragged, `out` holds rows × cols cells in row-major order.
  return grid::wire_json_f64(rows, cols, out);
}

}  // namespace ql_geo::tiling::categorical
