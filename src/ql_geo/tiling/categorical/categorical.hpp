// The canonical category mapping: label texts turned into numbers by one rule for the whole
// system. Labels are compared byte for byte (no trimming, folding or normalisation); the empty
// text is never a category; the legend ascends in unsigned byte order of the UTF-8 text (code
// point order), and legend entry i has the index i, as a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geo::tiling::categorical {

// Distinct label texts (viewed, owned by the caller) numbered 0, 1, 2, … in first-seen order,
// found again by hash in constant expected time whatever the input repeats.
class LabelIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The id of `label`, added when new.
  std::uint32_t insert(std::string_view label);
  // The id of `label`, or kNone.
  std::uint32_t find(std::string_view label) const noexcept;

  std::size_t size() const noexcept { return labels_.size(); }
  std::string_view label(std::uint32_t id) const noexcept { return labels_[id]; }
  const std::vector<std::string_view>& labels() const noexcept { return labels_; }

 private:
  void grow();
  std::vector<std::string_view> labels_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // id + 1, 0 when free; at most half full
};

// The legend of the labels, in any order, with repeats and empty texts: the distinct non-empty
// labels in ascending byte order. Views into the given texts.
std::vector<std::string_view> legend_order(std::span<const std::string_view> labels);

// The same legend as owned texts.
std::vector<std::string> build_cat_map(std::span<const std::string_view> labels);

// The category map as its JSON text: {"label":0.0,"next":1.0,…}, compact, keys escaped as
// standard JSON (U+007F and non-ASCII as UTF-8), "{}" when empty.
std::string cat_map_json(std::span<const std::string_view> legend);

// A category map as given by a host: any labels with any numbers.
struct CategoryValues {
  LabelIndex keys;
  std::vector<double> values;  // by key id; a key given twice keeps its last value
};

// Each cell's value: the map's value for its label, NaN for no label or a label not in the map.
std::vector<double> encode_categorical_grid(std::span<const std::optional<std::string_view>> cells,
                                            const CategoryValues& map);

}  // namespace ql_geo::tiling::categorical
