#include "ql_geo/decode_grid/decode_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/decode_grid/plain_rows.hpp"
#include "ql_schemas/grid_results/grid_results.hpp"

namespace ql_geo::decode_grid {

namespace json = ql_base::json;

namespace {

int lawson_code(std::string_view label) noexcept {
  for (std::size_t k = 0; k < kLawsonLegend.size(); ++k)
    if (kLawsonLegend[k] == label) return static_cast<int>(k);
  return -1;
}

// What a cell is, in the words of the cell reason.
enum class CellWhat : std::uint8_t { Number, Boolean, NestedArray, Object };

const char* what_text(CellWhat w) noexcept {
  switch (w) {
    case CellWhat::Number: return "a number";
    case CellWhat::Boolean: return "a boolean";
    case CellWhat::NestedArray: return "a nested array";
    case CellWhat::Object: return "an object";
  }
  return "";
}

// The cells and rows of one arm, fed in document order by either reader. It keeps what the
// decoding rules need to report the first fault in their order once the arm is complete:
// shape first (rows in order, then the dimensions), then the kind (any string makes the grid
// categorical), then the first failing cell in row-major order under that kind.
class ArmBuilder {
 public:
  // An upper bound of the cells to come: the column is allocated once instead of regrowing
  // (each regrowth frees a large block, and the module's allocator hands such blocks back to
  // the system at once).
  void reserve(std::size_t cells) {
    reserve_ = cells;
    values_.reserve(cells);
  }
  // Back to an empty arm, keeping the storage: a member given again reuses it instead of
  // allocating (and returning to the system) a column per repetition.
  void reset() {
    std::vector<float> values = std::move(values_);
    std::vector<std::uint8_t> codes = std::move(codes_);
    values.clear();
    codes.clear();
    *this = ArmBuilder{};
    values_ = std::move(values);
    codes_ = std::move(codes);
  }
  void start_rows(std::uint64_t columns) {
    two_d_ = true;
    columns_ = columns;
  }
  // Row `index` (from 1) is not an array.
  void row_not_array(std::uint64_t index) {
    if (!shape_fault_) shape_fault_ = "row " + std::to_string(index) + " is not an array, but row 0 is \xE2\x80\x94 the arm is ragged";
  }
  void row_end(std::uint64_t index, std::uint64_t cells) {
    if (!shape_fault_ && cells != columns_)
      shape_fault_ = "row " + std::to_string(index) + " has " + std::to_string(cells) + " cells, row 0 has " +
                     std::to_string(columns_) + " \xE2\x80\x94 a ragged grid is ineligible (\xC2\xA7" "3.4a: rectangular grids only)";
  }
  // The column, for rows read elsewhere straight into it (see take_plain_rows).
  std::vector<float>& column() noexcept { return values_; }
  // Rows of numbers and nulls read by read_plain_rows into column() of a fresh arm: the state
  // their cells would have left, fed one by one.
  void take_plain_rows(const PlainRows& rows) {
    two_d_ = true;
    columns_ = rows.columns;
    cells_ = rows.rows * rows.columns;
    if (rows.first_number && !categorical_fault_) categorical_fault_ = Fault{*rows.first_number, CellWhat::Number, {}};
    if (rows.finite_number) all_nan_ = false;
    stored_ = rows.stored;
  }
  // The cells of a flat arm read by read_plain_cells into column() of a fresh arm.
  void take_plain_cells(const PlainRows& cells) {
    cells_ = cells.rows;
    if (cells.first_number && !categorical_fault_) categorical_fault_ = Fault{*cells.first_number, CellWhat::Number, {}};
    if (cells.finite_number) all_nan_ = false;
    stored_ = cells.stored;
  }
  // Whether cell values still matter (after a shape fault only the syntax does).
  bool wants_cells() const noexcept { return !shape_fault_.has_value(); }

  void null_cell() {
    if (!categorical_) {
      if (!numeric_fault_) values_.push_back(std::bit_cast<float>(kNanBits));
    } else if (!categorical_fault_) {
      codes_.push_back(kMissingCode);
    }
    ++cells_;
  }
  void number_cell(double d) {
    if (!categorical_fault_) categorical_fault_ = Fault{cells_, CellWhat::Number, {}};
    if (!categorical_ && !numeric_fault_) {
      float f = static_cast<float>(d);
      if (std::isinf(f)) {
        f = std::bit_cast<float>(kNanBits);
      } else {
        all_nan_ = false;
      }
      values_.push_back(f);
    }
    ++cells_;
  }
  void string_cell(std::string_view s) {
    if (!categorical_) {
      categorical_ = true;
      // Every earlier cell was a number or null; unless one was a number (a categorical fault
      // already), they were all missing.
      values_ = {};
      if (!categorical_fault_) {
        codes_.reserve(reserve_);
        codes_.assign(cells_, kMissingCode);
      }
    }
    if (!categorical_fault_) {
      int code = lawson_code(s);
      if (code < 0) {
        categorical_fault_ = Fault{cells_, CellWhat::Number, std::string(s)};
        categorical_fault_->lawson = true;
      } else {
        codes_.push_back(static_cast<std::uint8_t>(code));
      }
    }
    ++cells_;
  }
  void other_cell(CellWhat what) {
    if (!numeric_fault_) numeric_fault_ = Fault{cells_, what, {}};
    if (!categorical_fault_) categorical_fault_ = Fault{cells_, what, {}};
    ++cells_;
  }

  std::expected<DecodedArm, GridDecodeError> finish(std::string_view arm_name, std::uint64_t length,
                                                    std::optional<ValueKind> hint) {
    auto not_grid = [&](std::string reason) {
      return std::unexpected(GridDecodeError::not_a_grid(std::string(arm_name), std::move(reason)));
    };
    if (shape_fault_) return not_grid(*shape_fault_);
    DecodedArm out;
    if (two_d_) {
      if (length > 0xFFFFFFFFull || columns_ > 0xFFFFFFFFull)
        return not_grid("the arm's own dimensions [" + std::to_string(length) + ", " + std::to_string(columns_) +
                        "] are not a v1 grid shape (\xC2\xA7" "3.4a)");
      out.shape = {static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(columns_)};
    } else {
      if (length > 0xFFFFFFFFull)
        return not_grid("the arm's own dimensions [" + std::to_string(length) + "] are not a v1 grid shape (\xC2\xA7" "3.4a)");
      out.shape = {static_cast<std::uint32_t>(length)};
    }
    if (categorical_) {
      if (categorical_fault_) {
        if (categorical_fault_->lawson)
          return std::unexpected(GridDecodeError::geo(GeoError::lawson_legend(std::move(categorical_fault_->value))));
        return not_grid(cell_reason(*categorical_fault_, ValueKind::Categorical));
      }
      out.kind = ValueKind::Categorical;
      out.codes = std::move(codes_);
    } else {
      if (numeric_fault_) return not_grid(cell_reason(*numeric_fault_, ValueKind::Numeric));
      out.kind = ValueKind::Numeric;
      out.values = std::move(values_);
      out.stored = stored_;
    }
    if (!hint || *hint == out.kind) return out;
    if (*hint == ValueKind::Categorical && out.kind == ValueKind::Numeric && all_nan_) {
      out.kind = ValueKind::Categorical;
      out.codes.assign(out.stored ? cells_ : out.values.size(), kMissingCode);
      out.values = {};
      out.stored = nullptr;
      return out;
    }
    return std::unexpected(GridDecodeError::kind_mismatch(*hint, out.kind));
  }

 private:
  struct Fault {
    std::uint64_t index = 0;
    CellWhat what = CellWhat::Number;
    std::string value;  // the label outside the legend
    bool lawson = false;
  };

  static std::string cell_reason(const Fault& f, ValueKind kind) {
    return "cell " + std::to_string(f.index) + " is " + what_text(f.what) + ", and another cell makes this a " +
           kind_name(kind) + " grid \xE2\x80\x94 one grid, one value domain (\xC2\xA7" "3.6: object-valued outputs are structurally ineligible)";
  }

  std::size_t reserve_ = 0;
  bool two_d_ = false;
  std::uint64_t columns_ = 0;
  std::uint64_t cells_ = 0;
  bool categorical_ = false;
  bool all_nan_ = true;
  std::optional<std::string> shape_fault_;
  std::optional<Fault> numeric_fault_;
  std::optional<Fault> categorical_fault_;
  std::vector<float> values_;
  std::vector<std::uint8_t> codes_;
  float* stored_ = nullptr;  // the column, when the caller's store holds it
};

void feed_cell(ArmBuilder& b, const json::Value& cell) {
  switch (cell.kind()) {
    case json::Kind::Null: b.null_cell(); break;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: b.number_cell(cell.to_double()); break;
    case json::Kind::String: b.string_cell(cell.as_string()); break;
    case json::Kind::Bool: b.other_cell(CellWhat::Boolean); break;
    case json::Kind::Array: b.other_cell(CellWhat::NestedArray); break;
    case json::Kind::Object: b.other_cell(CellWhat::Object); break;
  }
}

const char* const kNotArray = "the JSON arm is not an array";

std::string not_document(std::string_view why) {
  std::string out = "the response is not a grid result document: ";
  out += why;
  return out;
}

// The streaming decoder: one pass over the response with the pull reader.
class StreamDecoder {
 public:
  StreamDecoder(std::string_view text, const PieceSizes& sizes, ColumnStore* store)
      : text_(text), r_(text), sizes_(sizes), store_(store) {}

  std::expected<DecodedArm, GridDecodeError> run(std::optional<ValueKind> hint) {
    auto syntax = [&](const json::Error& e) {
      return std::unexpected(GridDecodeError::not_a_grid("output", not_document(e.message())));
    };
    auto k = r_.peek();
    if (!k) return syntax(k.error());
    if (*k == json::Next::Array) {
      Arm arm;
      if (auto e = read_arm(arm); !e) return syntax(e.error());
      if (auto e = r_.finish(); !e) return syntax(e.error());
      return arm.builder.finish("values", arm.length, hint);
    }
    if (*k != json::Next::Object) {
      if (auto e = r_.skip_value(); !e) return syntax(e.error());
      if (auto e = r_.finish(); !e) return syntax(e.error());
      return std::unexpected(GridDecodeError::not_a_grid("output", not_document(ql_schemas::grid_results::kNoVariant)));
    }
    if (auto e = r_.begin_object(); !e) return syntax(e.error());
    // A key given twice keeps its last value: a later arm replaces an earlier one.
    std::optional<Arm> output, values;
    unsigned retired = 0;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return syntax(key.error());
      if (!*key) break;
      std::string_view name = **key;
      for (std::size_t f = 0; f < kRetiredFields.size(); ++f)
        if (kRetiredFields[f] == name) retired |= 1u << f;
      std::optional<Arm>* slot = name == "output" ? &output : name == "values" ? &values : nullptr;
      if (!slot) {
        if (auto e = r_.skip_value(); !e) return syntax(e.error());
        continue;
      }
      if (*slot)
        (*slot)->reset();
      else
        slot->emplace();
      if (auto e = read_arm(**slot); !e) return syntax(e.error());
    }
    // A member whose (last) value is null counts as absent.
    if (output && output->null) output.reset();
    if (values && values->null) values.reset();
    if (auto e = r_.finish(); !e) return syntax(e.error());
    if (retired) return std::unexpected(GridDecodeError::retired_field(std::string(kRetiredFields[std::countr_zero(retired)])));
    if (output && values) return std::unexpected(GridDecodeError::both_arms());
    if (!output && !values) return std::unexpected(GridDecodeError::no_arm());
    Arm& arm = output ? *output : *values;
    const char* name = output ? "output" : "values";
    if (arm.not_array) return std::unexpected(GridDecodeError::not_a_grid(name, kNotArray));
    return arm.builder.finish(name, arm.length, hint);
  }

 private:
  struct Arm {
    ArmBuilder builder;
    std::uint64_t length = 0;  // elements of the arm (rows of a two-dimensional one)
    bool null = false;
    bool not_array = false;
    void reset() {
      builder.reset();
      length = 0;
      null = false;
      not_array = false;
    }
  };

  // Commas of the text from `offset` on. The text is counted once and the commas passed since
  // the last question are subtracted, so the questions of a whole document cost one pass over
  // it, however many members ask (offsets only grow while a document is read).
  std::size_t commas_from(std::size_t offset) {
    if (!commas_total_) commas_total_ = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), ','));
    if (offset > commas_at_) {
      commas_before_ += static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(commas_at_),
                                                            text_.begin() + static_cast<std::ptrdiff_t>(offset), ','));
      commas_at_ = offset;
    }
    return *commas_total_ - commas_before_;
  }

  std::expected<void, json::Error> read_arm(Arm& arm) {
    auto k = r_.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == json::Next::Null) {
      arm.null = true;
      return r_.read_null();
    }
    if (*k != json::Next::Array) {
      arm.not_array = true;
      return r_.skip_value();
    }
    if (auto e = r_.begin_array(); !e) return e;
    auto more = r_.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto first = r_.peek();
    if (!first) return std::unexpected(first.error());
    bool started = false;  // two dimensions: rows were read in pieces
    bool read = false;     // one dimension: the cells were read in pieces
    // A large grid of plain rows (or a long flat list of numbers and nulls) is read in pieces on
    // the pool; on anything else (a fault included) the arm is read here from its first element
    // on, as if that had not been tried.
    if (text_.size() - r_.offset() >= sizes_.min_text) {
      if (!rows_end_) rows_end_.emplace(text_);
      const std::size_t end = rows_end_->from(r_.offset());
      const bool rows = *first == json::Next::Array;
      auto plain = rows ? read_plain_rows(text_, r_.offset(), end, arm.builder.column(), sizes_, store_)
                        : read_plain_cells(text_, r_.offset(), end, arm.builder.column(), sizes_, store_);
      if (plain) {
        if (rows) arm.builder.take_plain_rows(*plain);
        else arm.builder.take_plain_cells(*plain);
        arm.length = plain->rows;
        r_.pass_elements_to(plain->end);
        if (rows) {
          auto next = r_.next_element();
          if (!next) return std::unexpected(next.error());
          if (!*next) return {};
          started = true;
        } else {
          read = true;
        }
      } else {
        arm.builder.column().clear();
      }
    }
    if (!started && !read) {
      // Cells are separated by commas, so the commas still to come bound the cells of this arm;
      // the reservation is capped (a long tail after a small arm must not reserve much).
      constexpr std::size_t kMaxReserve = std::size_t{1} << 22;
      const std::size_t bound = commas_from(r_.offset()) + 1;
      arm.builder.reserve(std::min(bound, kMaxReserve));
    }
    if (*first != json::Next::Array) {
      // One dimension: the elements are the cells.
      for (;;) {
        if (!read) {
          if (auto e = read_cell(arm.builder); !e) return e;
          ++arm.length;
        }
        read = false;
        auto ended = r_.number_values_in_array([&](const json::Number& n) {
          arm.builder.number_cell(n.to_double());
          ++arm.length;
        });
        if (!ended) return std::unexpected(ended.error());
        if (*ended) return {};
      }
    }
    // Two dimensions: row 0 fixes the number of columns.
    for (;;) {
      auto kind = r_.peek();
      if (!kind) return std::unexpected(kind.error());
      if (*kind != json::Next::Array) {
        arm.builder.row_not_array(arm.length);
        if (auto e = r_.skip_value(); !e) return e;
      } else if (!arm.builder.wants_cells()) {
        if (auto e = r_.skip_value(); !e) return e;
      } else {
        if (auto e = r_.begin_array(); !e) return e;
        std::uint64_t cells = 0;
        // Row 0's length is known only at its end; cells are fed as they come.
        if (!started) arm.builder.start_rows(0);
        for (;;) {
          auto ended = r_.number_values_in_array([&](const json::Number& n) {
            arm.builder.number_cell(n.to_double());
            ++cells;
          });
          if (!ended) return std::unexpected(ended.error());
          if (*ended) break;
          if (auto e = read_cell(arm.builder); !e) return e;
          ++cells;
        }
        if (!started) {
          arm.builder.start_rows(cells);
          started = true;
        }
        arm.builder.row_end(arm.length, cells);
      }
      ++arm.length;
      auto next = r_.next_element();
      if (!next) return std::unexpected(next.error());
      if (!*next) return {};
    }
  }

  std::expected<void, json::Error> read_cell(ArmBuilder& b) {
    auto k = r_.peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
      case json::Next::Number: {
        auto n = r_.read_number();
        if (!n) return std::unexpected(n.error());
        b.number_cell(n->to_double());
        return {};
      }
      case json::Next::Null:
        b.null_cell();
        return r_.read_null();
      case json::Next::String: {
        auto s = r_.read_string();
        if (!s) return std::unexpected(s.error());
        b.string_cell(*s);
        return {};
      }
      case json::Next::Bool: {
        auto v = r_.read_bool();
        if (!v) return std::unexpected(v.error());
        b.other_cell(CellWhat::Boolean);
        return {};
      }
      case json::Next::Array:
        b.other_cell(CellWhat::NestedArray);
        return r_.skip_value();
      case json::Next::Object:
        b.other_cell(CellWhat::Object);
        return r_.skip_value();
    }
    return {};
  }

  std::string_view text_;
  json::PullReader r_;
  PieceSizes sizes_;
  ColumnStore* store_;
  std::optional<RowsEnd> rows_end_;  // made when a large arm first asks
  std::optional<std::size_t> commas_total_;
  std::size_t commas_at_ = 0, commas_before_ = 0;
};

}  // namespace

std::expected<std::optional<ValueKind>, GridDecodeError> parse_expected_kind(std::optional<std::string_view> text) {
  if (!text) return std::optional<ValueKind>{};
  if (*text == "numeric") return std::optional<ValueKind>{ValueKind::Numeric};
  if (*text == "categorical") return std::optional<ValueKind>{ValueKind::Categorical};
  return std::unexpected(GridDecodeError::bad_expected_kind(std::string(*text)));
}

std::expected<DecodedArm, GridDecodeError> decode_arm(const json::Value& arm, std::string_view arm_name,
                                                      std::optional<ValueKind> hint) {
  if (!arm.is_array()) return std::unexpected(GridDecodeError::not_a_grid(std::string(arm_name), kNotArray));
  const json::Array& items = arm.as_array();
  ArmBuilder b;
  if (!items.empty() && items[0].is_array()) {
    b.start_rows(items[0].as_array().size());
    for (std::size_t row = 0; row < items.size(); ++row) {
      if (!items[row].is_array()) {
        b.row_not_array(row);
        continue;
      }
      if (b.wants_cells())
        for (const auto& cell : items[row].as_array()) feed_cell(b, cell);
      b.row_end(row, items[row].as_array().size());
    }
  } else {
    for (const auto& cell : items) feed_cell(b, cell);
  }
  return b.finish(arm_name, items.size(), hint);
}

std::expected<DecodedArm, GridDecodeError> decode_grid_response(std::string_view response_text,
                                                                std::optional<ValueKind> hint) {
  return StreamDecoder(response_text, PieceSizes{}, nullptr).run(hint);
}

std::expected<DecodedArm, GridDecodeError> decode_grid_response(std::string_view response_text,
                                                                std::optional<ValueKind> hint, const PieceSizes& sizes,
                                                                ColumnStore* store) {
  return StreamDecoder(response_text, sizes, store).run(hint);
}

std::expected<DecodedArm, GridDecodeError> decode_grid_response_tree(std::string_view response_text,
                                                                     std::optional<ValueKind> hint) {
  auto doc = json::parse(response_text);
  if (!doc) return std::unexpected(GridDecodeError::not_a_grid("output", not_document(doc.error().message())));
  if (doc->is_object())
    for (auto name : kRetiredFields)
      if (doc->find(name)) return std::unexpected(GridDecodeError::retired_field(std::string(name)));
  auto response = ql_schemas::grid_results::read_response(std::move(*doc));
  if (!response)
    return std::unexpected(GridDecodeError::not_a_grid("output", not_document(ql_schemas::grid_results::kNoVariant)));
  if (auto* bare = std::get_if<json::Array>(&*response)) return decode_arm(json::Value(std::move(*bare)), "values", hint);
  auto& obj = std::get<ql_schemas::grid_results::GridResultObject>(*response);
  if (obj.output && obj.values) return std::unexpected(GridDecodeError::both_arms());
  if (!obj.output && !obj.values) return std::unexpected(GridDecodeError::no_arm());
  return obj.output ? decode_arm(*obj.output, "output", hint) : decode_arm(*obj.values, "values", hint);
}

}  // namespace ql_geo::decode_grid
