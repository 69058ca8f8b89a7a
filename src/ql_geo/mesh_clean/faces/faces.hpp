// The face filter of mesh cleaning (degenerate and exact duplicate triangles) and the removal of
// duplicates that orientation created. A face key is the canonical rotation of a face, so the
// three rotations of one winding share a key and the opposite winding has another.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ql_geo::mesh_clean::faces {

using Face = std::array<std::uint32_t, 3>;

// The kernel's multiplicative hasher (word by word: rotate, xor, multiply).
struct Fx {
  static constexpr std::uint64_t multiplier = 0x517cc1b727220a95ull;
  std::uint64_t state = 0;
  void add(std::uint64_t word) { state = (std::rotl(state, 5) ^ word) * multiplier; }
};

// (smallest index, the index after it in winding order, the remaining index). Only meaningful
// for faces with three distinct indices.
inline Face face_key(const Face& f) {
  if (f[0] < f[1] && f[0] < f[2]) return f;
  if (f[1] < f[2]) return {f[1], f[2], f[0]};
  return {f[2], f[0], f[1]};
}

// An insert-only set of face keys: open addressing, sized once for the expected count. Only
// membership is ever asked, so the table layout never shows in any result.
class FaceKeySet {
 public:
  explicit FaceKeySet(std::size_t expected) { reset(expected); }
  // Empties the set and sizes it for `expected` keys, reusing its storage where it can.
  void reset(std::size_t expected);
  // True when the key was not present (and is now).
  bool insert(const Face& key);
  // Bytes of storage the set holds.
  std::size_t storage_bytes() const noexcept {
    return slots_.capacity() * sizeof(Face) + used_.capacity();
  }

 private:
  std::vector<Face> slots_;
  std::vector<std::uint8_t> used_;
  std::uint64_t mask_ = 0;
  int shift_ = 0;
};

// The keep-or-drop state of the face filter, applied to faces in order.
template <class T>
struct FaceFilter {
  FaceFilter(std::span<const std::array<T, 3>> positions, std::size_t face_count)
      : positions(positions), keys(face_count) {}
  // Reuses the storage of a set from an earlier filter.
  FaceFilter(std::span<const std::array<T, 3>> positions, std::size_t face_count, FaceKeySet&& storage)
      : positions(positions), keys(std::move(storage)) {
    keys.reset(face_count);
  }
  std::span<const std::array<T, 3>> positions;
  std::uint64_t degenerate = 0;
  FaceKeySet keys;
  std::uint64_t duplicates = 0;
};

// Decides one face: false (drop) for a repeated index or an exactly zero cross product
// (degenerate, counted in `degenerate`), or for a key seen before (counted in `duplicates`);
// true (keep) otherwise. The cross product is taken in f64 (f32 widened exactly), each
// component the difference of two rounded products.
template <class T>
bool drop_degenerate_and_duplicates(FaceFilter<T>& state, const Face& face);

extern template bool drop_degenerate_and_duplicates<double>(FaceFilter<double>&, const Face&);
extern template bool drop_degenerate_and_duplicates<float>(FaceFilter<float>&, const Face&);

// Drops faces that now share a key with an earlier one, keeping in each group the first face
// whose winding is still the authored one (flip 0), or the first face when all were reversed.
// The three lists are compacted together (ranks are not renumbered). Returns the number
// removed. Faces must have three distinct indices.
std::uint64_t drop_new_duplicates(std::vector<Face>& faces, std::vector<std::uint32_t>& ranks,
                                  std::vector<std::uint8_t>& flips);

}  // namespace ql_geo::mesh_clean::faces
