/*
 * Checks the extra arrays a numeric grid's metadata declares against the frame's sections, and
 * returns one view per entry. Each entry's path is checked three ways: on its own form, against
 * the paths accepted so far in a PathTree, and against the members the attributes already hold,
 * through an AttributeIndex built once per call. The entry's shape then joins a running total that
 * starts at the grid's cell count. Its data section and optional bitmap must sit at consecutive
 * roles, from 3 upward, in entry order.
 */
#include "ql_geo/binary_result/numeric_arrays.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "ql_geo/binary_result/validate.hpp"

namespace ql_geo::binary_result::numeric_arrays {
namespace {

namespace json = ql_base::json;
using binary_frame::Dtype;
using binary_frame::FrameSection;

// A key of one object of the tree: the object's identity and the member name.
template <class Owner>
struct ScopedKey {
  // Either an object's address (AttributeIndex) or a tree node number (PathTree). Equality
  // compares both owner and name, so the same name under two owners gives two distinct keys.
  Owner owner;
  // A view: the characters belong to the indexed JSON keys or to the metadata's path strings,
  // which must outlive the map that holds the key.
  std::string_view name;
  friend bool operator==(const ScopedKey&, const ScopedKey&) = default;
};

template <class Owner>
struct ScopedKeyHash {
  std::size_t operator()(const ScopedKey<Owner>& k) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(k.name);
    // Mixes the name hash into the owner hash, so equal names under different owners usually land
    // in different buckets.
    return h ^ (std::hash<Owner>{}(k.owner) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  }
};

// Every member of every object of the attribute tree, indexed once, so a path walk costs one
// lookup per segment however wide the objects are.
class AttributeIndex {
 public:
  // Indexes the whole tree at construction. The index holds pointers into `root`, which must stay
  // alive and unchanged while the index is used.
  explicit AttributeIndex(const json::Object& root) { add(root); }

  const json::Value* find(const json::Object* object, std::string_view name) const {
    // Keyed by the object's address, so a lookup finds only members of that exact object, never a
    // same-named member elsewhere in the tree.
    auto it = members_.find({object, name});
    return it == members_.end() ? nullptr : it->second;
  }

 private:
  void add(const json::Object& object) {
    for (const auto& m : object) {
      // emplace keeps the first value when the same object repeats a name.
      members_.emplace(ScopedKey<const json::Object*>{&object, m.key}, &m.value);
      add_value(m.value);
    }
  }
  // Objects nested inside arrays are indexed as well, recursing through arrays of arrays.
  void add_value(const json::Value& v) {
    if (v.is_object()) {
      add(v.as_object());
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) add_value(e);
    }
  }

  std::unordered_map<ScopedKey<const json::Object*>, const json::Value*, ScopedKeyHash<const json::Object*>> members_;
};

// The accepted paths as a tree of segments; a node where a path ends has no children, because
// no accepted path may be a prefix of another.
class PathTree {
 public:
  // Each segment adds at most one node, plus node 0 for the root, hence segments + 1 end flags.
  explicit PathTree(std::size_t segments) {
    ends_.reserve(segments + 1);
    children_.reserve(segments);
  }

  // Accepts `path` unless an accepted path is a prefix of it or equal to it, or it is a prefix of
  // an accepted path.
  bool accept(const std::vector<std::string>& path) {
    // Follows existing nodes while they match; reaching a node where a path ends means an accepted
    // path is a prefix of this one. Example: with ["a","b"] accepted, ["a","b","c"] stops at node
    // b and is refused.
    std::uint32_t node = 0;
    std::size_t k = 0;
    for (; k < path.size(); ++k) {
      if (ends_[node]) return false;
      auto it = children_.find({node, path[k]});
      if (it == children_.end()) break;
      node = it->second;
    }
    // Every segment matched an existing node, so this path equals or is a prefix of an accepted
    // path. With ["a","b"] accepted, ["a"] ends here and is refused.
    if (k == path.size()) return false;
    // The remaining segments become a fresh branch. ["a","c"] after ["a","b"] reuses node a and
    // adds one node for c.
    for (; k < path.size(); ++k) {
      const auto child = static_cast<std::uint32_t>(ends_.size());
      ends_.push_back(0);
      children_.emplace(ScopedKey<std::uint32_t>{node, path[k]}, child);
      node = child;
    }
    // Marks the last node as an end, so any later, longer path through it is refused.
    ends_[node] = 1;
    return true;
  }

 private:
  // Node 0 is the root; it is never an end, since empty paths are refused before accept is called.
  std::vector<std::uint8_t> ends_{0};
  std::unordered_map<ScopedKey<std::uint32_t>, std::uint32_t, ScopedKeyHash<std::uint32_t>> children_;
};

// The element types an extra array's data section may use.
bool array_dtype(Dtype d) noexcept {
  return d == Dtype::U32 || d == Dtype::F32 || d == Dtype::F64 || d == Dtype::I16 || d == Dtype::F16;
}

// Binary search, so `sections` must be ordered by role; returns null when no section has `role`.
const FrameSection* by_role(std::span<const FrameSection> sections, std::uint32_t role) {
  auto it = std::lower_bound(sections.begin(), sections.end(), role,
                             [](const FrameSection& s, std::uint32_t r) { return s.role < r; });
  return it != sections.end() && it->role == role ? &*it : nullptr;
}

// The path may name no member the attributes already hold, and may only pass through objects.
bool walk_is_free(const AttributeIndex& index, const json::Object& attributes, const std::vector<std::string>& path) {
  // Example with attributes {"stats":{"mean":1}}: ["stats","peak"] finds stats, misses peak and is
  // free. ["stats","mean"] names an existing member and is refused. ["stats","mean","x"] would
  // pass through a number and is also refused.
  const json::Object* object = &attributes;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const json::Value* found = index.find(object, path[k]);
    if (!found) return true;
    if (k + 1 == path.size() || !found->is_object()) return false;
    object = &found->as_object();
  }
  return true;
}

}  // namespace

std::expected<std::vector<NumericArrayView>, BinaryResultError> check_arrays(const metadata::GridMetadata& metadata,
                                                                             std::span<const FrameSection> sections,
                                                                             std::uint64_t cells,
                                                                             std::uint64_t max_cells) {
  std::vector<NumericArrayView> views;
  // With no arrays, returns an empty list without building the index or the tree.
  if (metadata.arrays.empty()) return views;
  views.reserve(metadata.arrays.size());
  const AttributeIndex index(metadata.attributes);
  std::size_t segments = 0;
  for (const auto& entry : metadata.arrays) segments += entry.path.size();
  PathTree accepted(segments);
  // The grid's own cells count against the same bound. With 100 cells, max 250 and arrays of 100
  // and 60 elements, the total reaches 200, then 260, and the second array is refused.
  std::uint64_t total = cells;
  // The first extra array's data section must have role 3; each later one follows the previous
  // entry's last section.
  std::uint32_t expected_role = 3;
  for (std::size_t a = 0; a < metadata.arrays.size(); ++a) {
    const auto& entry = metadata.arrays[a];
    const auto& path = entry.path;
    // Reserved paths: empty, starting at "output", or containing an empty segment.
    if (path.empty() || path[0] == "output" ||
        std::any_of(path.begin(), path.end(), [](const std::string& s) { return s.empty(); }))
      return std::unexpected(BinaryResultError::reserved_attribute());
    if (!accepted.accept(path)) return std::unexpected(BinaryResultError::reserved_attribute());
    if (!walk_is_free(index, metadata.attributes, path)) return std::unexpected(BinaryResultError::reserved_attribute());

    // Between one and four dimensions. A zero dimension gives zero elements, which passes the
    // bounds.
    if (entry.shape.empty() || entry.shape.size() > 4) return std::unexpected(BinaryResultError::bound_exceeded());
    std::uint64_t elements = 1;
    for (std::uint64_t d : entry.shape)
      if (__builtin_mul_overflow(elements, d, &elements)) return std::unexpected(BinaryResultError::bound_exceeded());
    if (elements > max_cells || __builtin_add_overflow(total, elements, &total) || total > max_cells)
      return std::unexpected(BinaryResultError::bound_exceeded());

    const FrameSection* data = by_role(sections, entry.data_role);
    // The data section must exist at exactly the expected role, match the shape's element count
    // and use an allowed dtype.
    if (!data || entry.data_role != expected_role || data->element_count != elements || !array_dtype(data->dtype))
      return std::unexpected(BinaryResultError::contract_mismatch());
    std::uint64_t data_bytes = 0;
    if (__builtin_mul_overflow(elements, binary_frame::types::dtype_size(data->dtype), &data_bytes))
      return std::unexpected(BinaryResultError::bound_exceeded());
    // The payload must be exactly element count times element size, with no slack.
    if (data->payload.size() != data_bytes) return std::unexpected(BinaryResultError::contract_mismatch());

    // u32 arrays take no divisor; other dtypes defer the divisor check to the shared value-divisor
    // rule.
    if (data->dtype == Dtype::U32) {
      if (entry.value_divisor) return std::unexpected(BinaryResultError::metadata("valueDivisor is only valid for i16 values"));
    } else if (auto e = validate::validate_value_divisor(data->dtype, entry.value_divisor); !e) {
      return std::unexpected(std::move(e.error()));
    }
    const std::uint32_t next_role = std::uint32_t{entry.data_role} + 1;
    // data_role is 16-bit, so this refuses only role 0xFFFF, which leaves no room for a following
    // role.
    if (next_role > 0xFFFF) return std::unexpected(BinaryResultError::contract_mismatch());

    NumericArrayView view{a, *data, std::nullopt};
    if (entry.validity_role) {
      // The bitmap must sit directly after the data section: data at role 3 means validity at role
      // 4, and the next entry then starts at 5.
      const FrameSection* bits = *entry.validity_role == next_role ? by_role(sections, next_role) : nullptr;
      if (!bits) return std::unexpected(BinaryResultError::contract_mismatch());
      if (!validate::bitmap_ok(*bits, elements)) return std::unexpected(BinaryResultError::invalid_validity());
      // Values are checked together with their bitmap; the view then keeps a copy of the bitmap
      // section.
      const auto fault = validate::check_values(data->dtype, data->payload.data(),
                                                reinterpret_cast<const std::uint8_t*>(bits->payload.data()), elements);
      if (fault != validate::ValueFault::None) return std::unexpected(validate::fault_error(fault));
      view.validity = *bits;
      expected_role = next_role + 1;
      if (expected_role > 0xFFFF) return std::unexpected(BinaryResultError::contract_mismatch());
    } else {
      // Only u32 arrays may omit the bitmap. Without one, the next entry's data takes the very
      // next role (data at 3, next at 4).
      if (data->dtype != Dtype::U32) return std::unexpected(BinaryResultError::invalid_validity());
      expected_role = next_role;
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace ql_geo::binary_result::numeric_arrays
