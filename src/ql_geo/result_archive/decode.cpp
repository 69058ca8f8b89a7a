#include "ql_geo/result_archive/decode.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/numtext/label_value.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

namespace ql_geo::result_archive {
namespace {

using ql_base::json::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A string cell that makes the grid categorical: not blank, and not a number or a NaN.
bool is_category_text(std::string_view s) noexcept {
  return !ql_base::unicode::trim_white_space(s).empty() && std::isnan(ql_base::numtext::label_value(s));
}

// The empty text is a missing cell; any other reads as a label does.
double string_cell_value(std::string_view s) noexcept { return s.empty() ? kNaN : ql_base::numtext::label_value(s); }

using ql_base::json::Next;
using ql_base::json::PullReader;
using JsonError = ql_base::json::Error;

ResultArchiveError invalid(std::string detail) { return ResultArchiveError::invalid_grid(std::move(detail)); }

// Source text of a checked value as compact JSON, for the cell messages.
std::string compact(std::string_view source) {
  auto v = ql_base::json::parse(source);
  std::string s;
  if (v) ql_base::json::write_plain(s, *v);
  return s;
}

// Walks a grid value at the reader's position, row by row, calling `on_cell(r)` to read each
// cell of each row that is an array. An arm or row of another kind is passed over and noted:
// the grid faults are reported only after the whole document has read cleanly, so a syntax
// fault anywhere wins over them. Returns the cell count of each array row.
// With `on_number`, runs of number cells take the reader's fast loop and go to it instead of
// `on_cell`.
template <class OnCell, class OnNumber = std::nullptr_t>
std::expected<std::vector<std::size_t>, JsonError> walk_rows(PullReader& r, bool& arm_not_array, bool& row_not_array,
                                                             OnCell on_cell, OnNumber on_number = nullptr) {
  std::vector<std::size_t> lengths;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Array) {
    arm_not_array = true;
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    return lengths;
  }
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = r.peek();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row != Next::Array) {
      row_not_array = true;
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
    std::size_t n = 0;
    if constexpr (std::is_same_v<OnNumber, std::nullptr_t>) {
      for (;; ++n) {
        auto cell_more = r.next_element();
        if (!cell_more) return std::unexpected(std::move(cell_more.error()));
        if (!*cell_more) break;
        if (auto e = on_cell(r); !e) return std::unexpected(std::move(e.error()));
      }
    } else {
      for (;;) {
        auto ended = r.number_values_in_array([&](const ql_base::json::Number& x) {
          on_number(x);
          ++n;
        });
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) break;
        // Another kind of cell, at the cursor.
        if (auto e = on_cell(r); !e) return std::unexpected(std::move(e.error()));
        ++n;
      }
    }
    lengths.push_back(n);
  }
  return lengths;
}

// A value arm read in place, in the same pass that checks the document: the numeric column is
// filled as the cells go by (the common case costs one pass over the text). String cells that
// make the grid categorical are only noted; the categorical reading goes over the arm again.
struct GridRead {
  std::size_t begin = 0, end = 0;  // the arm's source bytes
  std::optional<std::string> fault;
  std::size_t rows = 0, columns = 0;
  bool categorical = false;
  std::optional<std::string_view> first_other;  // source of the first boolean/array/object cell
  F64Column values;
};

// `storage` is the column of an earlier value of the same member, reused so that a member given
// many times allocates once.
std::expected<GridRead, JsonError> read_grid(PullReader& r, F64Column storage = {}) {
  GridRead g;
  if (auto k = r.peek(); !k) return std::unexpected(std::move(k.error()));
  g.begin = r.offset();
  // Every cell takes at least two bytes of text ("1,"), so the column never regrows; capacity
  // that is never written costs no memory. The text left only shrinks, so a reused column is
  // already large enough.
  g.values = std::move(storage);
  g.values.clear();
  g.values.reserve((r.text().size() - g.begin) / 2 + 1);
  auto on_cell = [&](PullReader& rd) -> std::expected<void, JsonError> {
    auto kind = rd.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    double x = kNaN;
    switch (*kind) {
      case Next::Null: {
        if (auto e = rd.read_null(); !e) return e;
        break;
      }
      case Next::Number: {
        auto n = rd.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        x = n->to_double();
        break;
      }
      case Next::String: {
        auto t = rd.read_string();
        if (!t) return std::unexpected(std::move(t.error()));
        if (!g.categorical) {
          if (is_category_text(*t)) g.categorical = true;
          else x = string_cell_value(*t);
        }
        break;
      }
      default: {
        auto raw = rd.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        if (!g.first_other) g.first_other = *raw;
        break;
      }
    }
    if (!g.categorical) g.values.push_back(std::isfinite(x) ? x : kNaN);
    return {};
  };
  // A number cell as on_cell reads it.
  auto on_number = [&](const ql_base::json::Number& n) {
    if (g.categorical) return;
    const double x = n.to_double();
    g.values.push_back(std::isfinite(x) ? x : kNaN);
  };
  bool arm_not_array = false, row_not_array = false;
  auto lengths = walk_rows(r, arm_not_array, row_not_array, on_cell, on_number);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  g.end = r.offset();
  if (arm_not_array) {
    g.fault = "the grid arm is not an array";
  } else if (row_not_array) {
    g.fault = "a grid row is not an array";
  } else {
    g.rows = lengths->size();
    g.columns = lengths->empty() ? 0 : (*lengths)[0];
    for (std::size_t i = 1; i < lengths->size() && !g.fault; ++i) {
      if ((*lengths)[i] != g.columns)
        g.fault = "row " + std::to_string(i) + " has " + std::to_string((*lengths)[i]) + " cells, row 0 has " +
                  std::to_string(g.columns) + " cells — a ragged grid is ineligible";
    }
  }
  if (g.fault || g.categorical) g.values.clear();  // the storage stays for a later value
  return g;
}

// The document as read: a root array is its own grid; of a root object only the members that
// matter are kept (a key given twice keeps its last value).
struct Root {
  bool is_object = false;
  std::optional<std::string_view> min_dashed, min_camel, max_dashed, max_camel;
  bool surfaces = false;
  std::optional<GridRead> output, matrix, data, values, array_root;
};

std::expected<Root, JsonError> read_root(std::string_view text) {
  PullReader r(text);
  Root root;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Object) {
    root.is_object = true;
    if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string_view k = **key;
      std::optional<std::string_view>* legend = nullptr;
      std::optional<GridRead>* arm = nullptr;
      if (k == "min-legend") legend = &root.min_dashed;
      else if (k == "minLegend") legend = &root.min_camel;
      else if (k == "max-legend") legend = &root.max_dashed;
      else if (k == "maxLegend") legend = &root.max_camel;
      else if (k == "output") arm = &root.output;
      else if (k == "matrix") arm = &root.matrix;
      else if (k == "data") arm = &root.data;
      else if (k == "values") arm = &root.values;
      else if (k == "surfaces") root.surfaces = true;
      if (legend) {
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        *legend = *raw;
      } else if (arm) {
        auto g = read_grid(r, *arm ? std::move((*arm)->values) : F64Column{});
        if (!g) return std::unexpected(std::move(g.error()));
        *arm = std::move(*g);
      } else if (auto e = r.skip_value(); !e) {
        return std::unexpected(std::move(e.error()));
      }
    }
  } else if (*next == Next::Array) {
    auto g = read_grid(r);
    if (!g) return std::unexpected(std::move(g.error()));
    root.array_root = std::move(*g);
  } else if (auto e = r.skip_value(); !e) {
    return std::unexpected(std::move(e.error()));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return root;
}

// A legend member counts only when it is a number; the dashed spelling, when present, decides.
std::optional<double> legend_value(const std::optional<std::string_view>& dashed,
                                   const std::optional<std::string_view>& camel) {
  const auto& span = dashed ? dashed : camel;
  if (!span) return std::nullopt;
  PullReader r(*span);
  auto n = r.read_number();
  if (!n) return std::nullopt;
  return n->to_double();
}

// The categorical reading of a checked arm: every cell's label (the first bad cell stops the
// gathering), then the legend sorted by UTF-8 bytes, then the codes.
std::expected<CategoricalValues, ResultArchiveError> categorical_values(std::string_view arm, std::size_t cells) {
  constexpr std::uint32_t kNoLabel = std::numeric_limits<std::uint32_t>::max();
  std::deque<std::string> storage;  // labels that are not views of the source (stable addresses)
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::string_view> distinct;
  std::vector<std::uint32_t> cell_ids;
  cell_ids.reserve(cells);
  std::optional<std::string> failure;
  auto on_cell = [&](PullReader& r) -> std::expected<void, JsonError> {
    if (failure) return r.skip_value();
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::string_view label;
    switch (*kind) {
      case Next::Null: {
        if (auto e = r.read_null(); !e) return e;
        break;
      }
      case Next::String: {
        auto t = r.read_string();
        if (!t) return std::unexpected(std::move(t.error()));
        const bool in_source = t->data() >= arm.data() && t->data() + t->size() <= arm.data() + arm.size();
        label = (in_source || t->empty()) ? *t : std::string_view(storage.emplace_back(*t));
        break;
      }
      case Next::Number: {
        auto n = r.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        auto l = json_js::cell_label(Value(n->to_double()));
        if (!l) {
          failure = std::move(l.error());
          return {};
        }
        label = storage.emplace_back(std::move(**l));
        break;
      }
      default: {
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto v = ql_base::json::parse(*raw);
        auto l = json_js::cell_label(v ? *v : Value());
        if (!l) failure = std::move(l.error());
        return {};
      }
    }
    if (label.empty()) {
      cell_ids.push_back(kNoLabel);
      return {};
    }
    auto [it, fresh] = ids.try_emplace(label, static_cast<std::uint32_t>(distinct.size()));
    if (fresh) distinct.push_back(label);
    cell_ids.push_back(it->second);
    return {};
  };
  PullReader r(arm);
  bool arm_not_array = false, row_not_array = false;
  // The arm was checked in the first pass; a reader fault here is reported, never a crash.
  if (auto walked = walk_rows(r, arm_not_array, row_not_array, on_cell); !walked)
    return std::unexpected(invalid(walked.error().message()));
  if (failure) return std::unexpected(invalid(std::move(*failure)));
  if (distinct.size() > 255) return std::unexpected(ResultArchiveError::too_many_labels(distinct.size()));

  std::vector<std::uint32_t> order(distinct.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // string_view compares as unsigned bytes: UTF-8 byte order, a prefix first.
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return distinct[a] < distinct[b]; });
  std::vector<std::uint8_t> code_of(distinct.size());
  CategoricalValues cat;
  cat.legend.reserve(distinct.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    code_of[order[k]] = static_cast<std::uint8_t>(k);
    cat.legend.emplace_back(distinct[order[k]]);
  }
  cat.codes.reserve(cell_ids.size());
  for (std::uint32_t id : cell_ids) cat.codes.push_back(id == kNoLabel ? kMissingCode : code_of[id]);
  return cat;
}

std::expected<JsonGridTile, ResultArchiveError> tile_of(const Root& root, GridRead& g, std::string_view text) {
  if (g.fault) return std::unexpected(invalid(std::move(*g.fault)));
  JsonGridTile tile;
  tile.min_legend = legend_value(root.min_dashed, root.min_camel);
  tile.max_legend = legend_value(root.max_dashed, root.max_camel);
  // The content is at most 512 MiB, so neither dimension can pass 32 bits.
  tile.rows = static_cast<std::uint32_t>(g.rows);
  tile.columns = static_cast<std::uint32_t>(g.columns);
  const std::size_t cells = g.rows * g.columns;
  if (cells == 0) {
    tile.values = F64Column{};
  } else if (!g.categorical) {
    if (g.first_other)
      return std::unexpected(
          invalid("a numeric JSON grid cell must be a number, string, or null, got " + compact(*g.first_other)));
    tile.values = std::move(g.values);
  } else {
    g.values = {};
    auto cat = categorical_values(text.substr(g.begin, g.end - g.begin), cells);
    if (!cat) return std::unexpected(std::move(cat.error()));
    tile.values = std::move(*cat);
  }
  return tile;
}

}  // namespace

std::expected<JsonGridTile, ResultArchiveError> decode_json_grid(std::string_view content) {
  if (!ql_base::json::utf8::valid(content)) return std::unexpected(ResultArchiveError::not_utf8());
  auto root = read_root(content);
  if (!root) return std::unexpected(invalid(root.error().message()));
  if (root->array_root) return tile_of(*root, *root->array_root, content);
  if (!root->is_object) return std::unexpected(invalid("the JSON grid document is not an object or array"));
  if (root->surfaces) return std::unexpected(invalid("grid request returned a surface-shaped response"));
  if (root->output && root->values)
    return std::unexpected(invalid("the response carries both `output` and `values`; there is no defined precedence"));
  for (auto* arm : {&root->output, &root->matrix, &root->data, &root->values}) {
    if (*arm) return tile_of(*root, **arm, content);
  }
  return std::unexpected(
      invalid("the response carries no value arm: none of `output`, `matrix`, `data`, or `values` is present"));
}

std::expected<DecodedArchive, ResultArchiveError> decode_result_archive(std::string_view archive,
                                                                        const ContentNeed* need, Content* spare) {
  auto content = inflate_archive(archive, need, spare);
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->view().starts_with(binary_frame::types::kMagicText)) return QlbfDocument{std::move(*content)};
  // Text is cut only after a first character the JSON reader refuses: the kept bytes give the
  // reader's answer unless the rest is not UTF-8, which the whole document would be refused for.
  if (content->cut() && !content->rest_utf8()) return std::unexpected(ResultArchiveError::not_utf8());
  auto tile = decode_json_grid(content->view());
  if (!tile && content->skipped() && tile.error().kind() == ResultArchiveError::Kind::InvalidGrid)
    return std::unexpected(ResultArchiveError::invalid_grid(shift_json_position(tile.error().detail(), *content)));
  if (!tile) return std::unexpected(std::move(tile.error()));
  return std::move(*tile);
}

}  // namespace ql_geo::result_archive
