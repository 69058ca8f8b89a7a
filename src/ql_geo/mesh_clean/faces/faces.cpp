/*
 * Implements the hash set behind the face filter and the two passes that drop faces. FaceKeySet
 * uses open addressing with linear probing and picks its start slot from the top bits of a mixed
 * Fx hash. drop_degenerate_and_duplicates tests repeated corners, then an exact f64 cross product,
 * then set membership, in that order, and counts each kind of drop. drop_new_duplicates runs after
 * orientation and compacts faces, ranks and flips in step, so the three lists stay aligned by
 * index.
 */
#include "ql_geo/mesh_clean/faces/faces.hpp"

#include <unordered_map>

namespace ql_geo::mesh_clean::faces {

namespace {

std::uint64_t slot_hash(const Face& key) {
  Fx h;
  h.add(key[0]);
  h.add(key[1]);
  h.add(key[2]);
  // The final xor folds high bits into low ones: insert reads the top bits through shift_, and the
  // unordered_map in drop_new_duplicates reads the whole value.
  return h.state ^ (h.state >> 29);
}

}  // namespace

void FaceKeySet::reset(std::size_t expected) {
  // The slot count is the smallest power of two that is at least 16 and at least twice `expected`.
  // For example, expected 20 gives 16, then 32, then 64.
  std::uint64_t slots = 16;
  while (slots < 2 * static_cast<std::uint64_t>(expected)) slots <<= 1;
  slots_.resize(slots);
  // Only used_ is cleared; stale entries in slots_ are harmless, because occupancy is decided by
  // used_ alone.
  used_.assign(slots, 0);
  mask_ = slots - 1;
  // With 64 slots, shift_ is 58, so `hash >> shift_` keeps the top six bits and lands in 0..63.
  shift_ = 64 - std::countr_zero(slots);
}

bool FaceKeySet::insert(const Face& key) {
  // While no more than `expected` keys are inserted, at least half the slots stay free, so the
  // probe always reaches an empty slot or the key itself.
  for (std::uint64_t s = slot_hash(key) >> shift_;; s = (s + 1) & mask_) {
    if (!used_[s]) {
      used_[s] = 1;
      slots_[s] = key;
      return true;
    }
    if (slots_[s] == key) return false;
  }
}

template <class T>
bool drop_degenerate_and_duplicates(FaceFilter<T>& state, const Face& face) {
  const auto [a, b, c] = face;
  // This index test must come before face_key, which assumes three distinct corners.
  if (a == b || b == c || a == c) {
    ++state.degenerate;
    return false;
  }
  const auto& pa = state.positions[a];
  const auto& pb = state.positions[b];
  const auto& pc = state.positions[c];
  // For f32 input the widening is exact, so only the products and their differences round.
  const double e1x = double(pb[0]) - double(pa[0]), e1y = double(pb[1]) - double(pa[1]),
               e1z = double(pb[2]) - double(pa[2]);
  const double e2x = double(pc[0]) - double(pa[0]), e2y = double(pc[1]) - double(pa[1]),
               e2z = double(pc[2]) - double(pa[2]);
  const double x = e1y * e2z - e1z * e2y;
  const double y = e1z * e2x - e1x * e2z;
  const double z = e1x * e2y - e1y * e2x;
  // An overflow to infinity or NaN is not zero: such a face is kept.
  if (x == 0.0 && y == 0.0 && z == 0.0) {
    ++state.degenerate;
    return false;
  }
  // Only faces that are not degenerate reach the set. Because a key is rotation-canonical, (5,1,3)
  // collides with (1,3,5), while the reversed face (1,5,3) does not.
  if (!state.keys.insert(face_key(face))) {
    ++state.duplicates;
    return false;
  }
  return true;
}

template bool drop_degenerate_and_duplicates<double>(FaceFilter<double>&, const Face&);
template bool drop_degenerate_and_duplicates<float>(FaceFilter<float>&, const Face&);

std::uint64_t drop_new_duplicates(std::vector<Face>& faces, std::vector<std::uint32_t>& ranks,
                                  std::vector<std::uint8_t>& flips) {
  struct KeyHash {
    std::size_t operator()(const Face& k) const { return slot_hash(k); }
  };
  const std::size_t n = faces.size();
  std::vector<std::uint8_t> keep(n, 1);
  std::unordered_map<Face, std::size_t, KeyHash> kept_for_key;
  kept_for_key.reserve(n);
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The map holds, for each key, the index of the face currently kept for that key.
    auto [it, fresh] = kept_for_key.try_emplace(face_key(faces[i]), i);
    if (fresh) continue;
    const std::size_t e = it->second;
    // A kept face that was flipped gives way to a later face that is unflipped; once an unflipped
    // face is kept, it stays. Example: faces 4 (flip 1), 7 (flip 0) and 9 (flip 0) share a key.
    // Face 7 replaces 4, face 9 is dropped, and the count is 2.
    if (flips[e] == 1 && flips[i] == 0) {
      keep[e] = 0;
      it->second = i;
    } else {
      keep[i] = 0;
    }
    ++dropped;
  }
  // When nothing was dropped, the three lists are left untouched.
  if (dropped == 0) return 0;
  std::size_t out = 0;
  // The compaction keeps the survivors in their original relative order.
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    faces[out] = faces[i];
    ranks[out] = ranks[i];
    flips[out] = flips[i];
    ++out;
  }
  faces.resize(out);
  ranks.resize(out);
  flips.resize(out);
  return dropped;
}

}  // namespace ql_geo::mesh_clean::faces
