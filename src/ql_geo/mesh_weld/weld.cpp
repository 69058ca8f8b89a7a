/*
 * Merges vertices whose three coordinates are bit-identical, with -0.0 counted as +0.0. A
 * linear-probing hash table holds the index of each position's first occurrence. `weld_into` first
 * checks face indices, the vertex count and finiteness, and fills `remap` with dense output
 * numbers in first-occurrence order. Only when something merged does it fill `merged` and rewrite
 * the faces in place, so any error or no-op leaves the faces untouched. `weld` and `weld_exact`
 * wrap it and keep positions only when the count shrank.
 */
#include "ql_geo/mesh_weld/weld.hpp"

#include <bit>
#include <cstring>

namespace ql_geo::mesh_weld {

namespace {

// Gives, for each float width, the unsigned word the value is reinterpreted as and the masks used
// on it.
template <class T>
struct KeyBits;
template <>
struct KeyBits<double> {
  using U = std::uint64_t;
  static constexpr U sign = 0x8000000000000000ull;
  static constexpr U exponent_all_ones = 0x7FF0000000000000ull;
};
template <>
struct KeyBits<float> {
  using U = std::uint32_t;
  static constexpr U sign = 0x80000000u;
  static constexpr U exponent_all_ones = 0x7F800000u;
};

// Bit pattern with -0.0 folded onto +0.0, so the two zeros weld.
template <class T>
typename KeyBits<T>::U key_word(T v) {
  auto bits = std::bit_cast<typename KeyBits<T>::U>(v);
  // Only -0.0 has the sign bit alone set, and it maps to +0.0's all-zero pattern. NaNs never reach
  // here because `finite_bits` rejects them first.
  return bits == KeyBits<T>::sign ? 0 : bits;
}

template <class T>
bool finite_bits(T v) {
  auto bits = std::bit_cast<typename KeyBits<T>::U>(v);
  // With the sign masked off, infinities equal the all-ones exponent and NaNs exceed it, so only
  // finite values compare below.
  return (bits & ~KeyBits<T>::sign) < KeyBits<T>::exponent_all_ones;
}

constexpr std::uint64_t kMul = 0x517cc1b727220a95ull;
// Stored occupants are vertex indices below n, and the size check further down keeps them below
// this marker.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

std::uint64_t hash3(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2) {
  std::uint64_t h = k0 * kMul;
  h = (std::rotl(h, 5) ^ k1) * kMul;
  h = (std::rotl(h, 5) ^ k2) * kMul;
  // The slot is taken from the top bits of this hash, where the multiplications mix the three
  // words best.
  return h ^ (h >> 29);
}

}  // namespace

template <class T>
std::expected<Welded<T>, WeldError> weld(std::span<const Point<T>> positions, std::span<Face> faces) {
  WeldScratch scratch;
  return weld<T>(positions, faces, scratch);
}

template <class T>
std::expected<Welded<T>, WeldError> weld(std::span<const Point<T>> positions, std::span<Face> faces,
                                         WeldScratch& scratch) {
  std::vector<Point<T>> merged;
  auto count = weld_into<T>(positions, faces, scratch, merged);
  if (!count) return std::unexpected(std::move(count.error()));
  Welded<T> out;
  out.output_count = *count;
  // When nothing merged, `positions` stays empty and callers keep the input array.
  if (*count != positions.size()) out.positions = std::move(merged);
  return out;
}

template <class T>
std::expected<std::uint64_t, WeldError> weld_into(std::span<const Point<T>> positions, std::span<Face> faces,
                                                  WeldScratch& scratch, std::vector<Point<T>>& merged) {
  merged.clear();
  const std::uint64_t n = positions.size();

  // Indices first: the count and the coordinates are not trusted before the faces are.
  for (const Face& f : faces)
    for (std::uint32_t idx : f)
      if (idx >= n) return std::unexpected(WeldError::index_out_of_range(idx, n));

  // 0xFFFFFFFF is the empty-slot marker, so the largest output index must stay below it.
  if (n >= 0xFFFFFFFFull) return std::unexpected(WeldError::too_many_vertices(n));

  // The table has a power-of-two size of at least 2n, so it is at most half full and every probe
  // reaches a free slot. For n = 100 it grows 16, 32, 64, 128, 256; shift is then 56, giving slots
  // 0 to 255.
  std::uint64_t slots = 16;
  while (slots < 2 * n) slots <<= 1;
  const int shift = 64 - std::countr_zero(slots);
  const std::uint64_t mask = slots - 1;

  auto& table = scratch.table;
  auto& remap = scratch.remap;
  table.assign(slots, kEmpty);
  remap.resize(n);
  std::uint32_t distinct = 0;

  for (std::uint64_t j = 0; j < n; ++j) {
    const Point<T>& p = positions[j];
    if (!finite_bits(p[0]) || !finite_bits(p[1]) || !finite_bits(p[2]))
      return std::unexpected(WeldError::non_finite(j));
    const auto k0 = key_word(p[0]), k1 = key_word(p[1]), k2 = key_word(p[2]);
    std::uint64_t slot = hash3(k0, k1, k2) >> shift;
    for (;; slot = (slot + 1) & mask) {
      const std::uint32_t occupant = table[slot];
      if (occupant == kEmpty) {
        table[slot] = static_cast<std::uint32_t>(j);
        remap[j] = distinct++;
        break;
      }
      const Point<T>& q = positions[occupant];
      // Keys are recomputed from the occupant's coordinates rather than stored, so -0.0 and +0.0
      // still match here.
      if (key_word(q[0]) == k0 && key_word(q[1]) == k1 && key_word(q[2]) == k2) {
        remap[j] = remap[occupant];
        break;
      }
    }
  }

  // All vertices are distinct, so `merged` stays empty and the faces keep their numbering.
  if (distinct == n) return std::uint64_t{distinct};

  merged.reserve(distinct);
  for (std::uint64_t j = 0; j < n; ++j)
    if (remap[j] == merged.size()) merged.push_back(positions[j]);  // first occurrence, bit for bit
  for (Face& f : faces)
    for (std::uint32_t& idx : f) idx = remap[idx];
  return std::uint64_t{distinct};
}

template std::expected<std::uint64_t, WeldError> weld_into<double>(std::span<const Point<double>>, std::span<Face>,
                                                                   WeldScratch&, std::vector<Point<double>>&);
template std::expected<std::uint64_t, WeldError> weld_into<float>(std::span<const Point<float>>, std::span<Face>,
                                                                  WeldScratch&, std::vector<Point<float>>&);
template std::expected<Welded<double>, WeldError> weld<double>(std::span<const Point<double>>, std::span<Face>);
template std::expected<Welded<float>, WeldError> weld<float>(std::span<const Point<float>>, std::span<Face>);
template std::expected<Welded<double>, WeldError> weld<double>(std::span<const Point<double>>, std::span<Face>,
                                                               WeldScratch&);
template std::expected<Welded<float>, WeldError> weld<float>(std::span<const Point<float>>, std::span<Face>,
                                                             WeldScratch&);

std::expected<std::optional<std::vector<Point<double>>>, WeldError> weld_exact(
    std::span<const Point<double>> positions, std::span<Face> faces) {
  auto w = weld<double>(positions, faces);
  if (!w) return std::unexpected(std::move(w.error()));
  // Carries the optional through: empty when no vertex merged.
  return std::move(w->positions);
}

}  // namespace ql_geo::mesh_weld
