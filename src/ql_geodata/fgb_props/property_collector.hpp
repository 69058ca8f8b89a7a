// One feature's properties as JSON: each stored value typed by its header column becomes a JSON
// value (integers as integers, Float as its shortest 32-bit text read back as a double, Json
// parsed or kept as text, Binary left out). A name recorded twice keeps its first place and takes
// the later value. The collector is reused from feature to feature (its buffers stay), and
// repeated names cost no rescans: names are matched through the column they come from.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geodata/fgb/error.hpp"
#include "ql_geodata/fgb/header_generated.h"

namespace ql_geodata::fgb_props {

using fgb::FgbError;

// A stored value as the reader found it.
struct Binary {};
struct JsonText {
  std::string_view text;
};
using ColumnValue = std::variant<std::int64_t, std::uint64_t, bool, float, double, std::string_view, JsonText, Binary>;

class PropertyCollector {
 public:
  // `columns`: the header's columns (may be null); a column's name is matched to the first column
  // of the same name, so that two columns named alike fill one property.
  explicit PropertyCollector(const flatbuffers::Vector<flatbuffers::Offset<fgb::schema::Column>>* columns);

  // Starts a new feature.
  void clear();
  // Records one property; never asks the reader to stop (returns false). A String, DateTime or
  // Json text that is not UTF-8 is refused: the document must stay UTF-8.
  std::expected<bool, FgbError> property(std::size_t index, std::string_view name, const ColumnValue& value);
  // Appends the properties as a JSON object.
  void write(std::string& out) const;

  // Reads a feature's property buffer (a u16 column index, then the value, repeatedly) into the
  // collector; a buffer shorter than two bytes holds no properties.
  std::expected<void, FgbError> read(std::span<const std::uint8_t> buffer);

 private:
  struct Entry {
    std::string_view name;
    std::size_t begin;  // the value's JSON text in `values_`
    std::size_t end;
    std::uint32_t slot;  // its index in `slot_`, or UINT32_MAX
  };
  const flatbuffers::Vector<flatbuffers::Offset<fgb::schema::Column>>* columns_;
  std::vector<std::uint32_t> first_of_name_;  // column -> first column with the same name
  std::vector<std::uint32_t> slot_;           // first column -> entry + 1 (0: none this feature)
  std::vector<Entry> entries_;
  std::string values_;
};

}  // namespace ql_geodata::fgb_props
