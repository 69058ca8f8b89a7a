/*
 * Turns label texts into a sorted legend, its JSON text, and grids of numbers. LabelIndex is an
 * open-addressing hash table with linear probing: `labels_` and `hashes_` are parallel arrays
 * indexed by id, and `slots_` (always a power of two long) holds id + 1 per slot. legend_order
 * removes repeats through a LabelIndex and sorts only the distinct labels. cat_map_json counts the
 * exact output length before writing a single buffer. encode_categorical_grid looks each cell up
 * in a host map.
 */
#include "ql_geo/tiling/categorical/categorical.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

#include "ql_base/json/plain_writer.hpp"

namespace ql_geo::tiling::categorical {

namespace {
std::uint64_t hash_of(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }
}  // namespace

void LabelIndex::grow() {
  // Capacity starts at 64 and doubles, so it is always a power of two and `capacity - 1` works as
  // a mask.
  const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  // Every slot is cleared and every id is placed again from its stored hash, so no label text is
  // hashed twice.
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t id = 0; id < labels_.size(); ++id) {
    std::size_t s = hashes_[id] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(id + 1);
  }
}

std::uint32_t LabelIndex::insert(std::string_view label) {
  // This keeps the table at most half full, so a probe always reaches a free slot. With 64 slots
  // the 32nd label still fits (2 × 32 = 64); the 33rd triggers a grow to 128.
  if (2 * (labels_.size() + 1) > slots_.size()) grow();
  const std::uint64_t h = hash_of(label);
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = h & mask;
  while (slots_[s] != 0) {
    const std::uint32_t id = slots_[s] - 1;
    // The stored hash is compared first, so label bytes are compared only on a hash match.
    if (hashes_[id] == h && labels_[id] == label) return id;
    s = (s + 1) & mask;
  }
  const auto id = static_cast<std::uint32_t>(labels_.size());
  labels_.push_back(label);
  hashes_.push_back(h);
  // Storing id + 1 keeps 0 free to mark an empty slot.
  slots_[s] = id + 1;
  return id;
}

std::uint32_t LabelIndex::find(std::string_view label) const noexcept {
  // Before the first insert there is no mask to apply.
  if (slots_.empty()) return kNone;
  const std::uint64_t h = hash_of(label);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const std::uint32_t id = slots_[s] - 1;
    if (hashes_[id] == h && labels_[id] == label) return id;
  }
  return kNone;
}

std::vector<std::string_view> legend_order(std::span<const std::string_view> labels) {
  // Repeats go first, by hash, so that sorting costs the distinct labels only.
  LabelIndex distinct;
  for (std::string_view l : labels)
    if (!l.empty()) distinct.insert(l);
  // These views are in first-seen order; the sort below puts them in legend order.
  std::vector<std::string_view> out = distinct.labels();
  // string_view compares with memcmp: unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> build_cat_map(std::span<const std::string_view> labels) {
  const auto order = legend_order(labels);
  return std::vector<std::string>(order.begin(), order.end());
}

std::string cat_map_json(std::span<const std::string_view> legend) {
  // Sized exactly, then written once.
  std::size_t total = 2;
  char digits[24];
  for (std::size_t i = 0; i < legend.size(); ++i) {
    const auto n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits);
    // Each entry needs its escaped key, the colon, the digits of i, ".0", and a comma after the
    // first entry. With one-character keys, {"a":0.0,"b":1.0} is 17 bytes: 2 braces, two 7-byte
    // entries and one comma.
    total += ql_base::json::escaped_size(legend[i]) + 1 + n + 2 + (i > 0);
  }
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* q = p;
    *q++ = '{';
    for (std::size_t i = 0; i < legend.size(); ++i) {
      if (i > 0) *q++ = ',';
      q = ql_base::json::write_string(q, legend[i]);
      *q++ = ':';
      // An index is an integral double far below 1e16: its shortest text is the integer and ".0".
      q = std::to_chars(q, q + 24, i).ptr;
      *q++ = '.';
      *q++ = '0';
    }
    *q++ = '}';
    // The final length is the precomputed total, so the count above must match exactly what the
    // writer emits.
    return total;
  });
  return out;
}

std::vector<double> encode_categorical_grid(std::span<const std::optional<std::string_view>> cells,
                                            const CategoryValues& map) {
  std::vector<double> out(cells.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i]) continue;
    const std::uint32_t id = map.keys.find(*cells[i]);
    // `values` is indexed by the key id from `keys`, so a label absent from the map keeps its NaN.
    if (id != LabelIndex::kNone) out[i] = map.values[id];
  }
  return out;
}

}  // namespace ql_geo::tiling::categorical
