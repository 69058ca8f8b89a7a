// What the cell walk of one region collects, and the projected triangles it walks over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "ql_geo/surfgrid/poly/clip.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid::collector {

using surfgrid::FlatTris;
using Vec3 = std::array<double, 3>;

// A region triangle in plane coordinates from the frame's anchor, in its own vertex order, with
// its box.
struct ProjectedTri {
  std::array<poly::P2, 3> p;
  double u_lo, u_hi, v_lo, v_hi;
};

// The lists one region's walk grows. A worker reuses one set from region to region, so they only
// grow to the largest region it walked.
struct RegionLists {
  std::vector<Vec3> points;
  std::vector<float> cell_area;  // empty with the centre test
  FlatTris tris;
  std::vector<std::optional<std::uint32_t>> cells;  // nu x nv, rows outer
  Vec3 origin{};

  void clear() noexcept {
    points.clear();
    cell_area.clear();
    tris.values.clear();
    tris.counts.clear();
    cells.clear();
    origin = {};
  }
};

// The triangles of a RegionOut: 9 f32 per triangle, and per sensor how many values are its own.
struct TrisView {
  std::span<const float> values;
  std::span<const std::uint32_t> counts;
};

// The sensors of one region that kept at least one. The lists live in the blocks of the call's
// region store (see build::RegionStore) and are valid while it is.
struct RegionOut {
  std::span<const Vec3> points;
  Vec3 normal{};  // the frame's normal: every sensor of the region has it
  std::span<const float> cell_area;  // empty with the centre test
  TrisView tris;
  std::span<const std::optional<std::uint32_t>> cells;  // nu x nv, rows outer
  std::span<const float> outline;
  Vec3 origin{};
  Vec3 u{};
  Vec3 v{};
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
};

// A block of bump storage.
struct Block {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// Blocks kept for reuse once the lists in them are no longer read, shared by the Blocks of one
// store (thread-safe), so a later call refills them whichever worker needs room.
class SpareBlocks {
 public:
  // A kept block of at least `bytes` (the smallest such, or with `largest` the largest kept),
  // or an empty one.
  Block take(std::size_t bytes, bool largest);
  void give(std::vector<Block>& blocks);
  // Frees every kept block.
  void clear() noexcept;
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Block> blocks_;  // ascending size
  std::size_t bytes_ = 0;
};

// Bump storage for lists whose length is known when they are stored: blocks are taken from the
// allocator as it fills (each twice the last, up to a bound) and all freed together with it.
// A call that keeps thousands of small lists thus allocates a few dozen blocks and frees nothing
// until it ends.
class Blocks {
 public:
  Blocks() = default;
  // Room comes from `spares` before the allocator, and `rewind` gives the blocks back to it.
  explicit Blocks(SpareBlocks* spares) : spares_(spares) {}
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  // Room for n values of T, uninitialised (empty for n = 0).
  template <class T>
  std::span<T> take(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(alignof(T) <= kAlign);
    if (n == 0) return {};
    T* p = reinterpret_cast<T*>(room(n * sizeof(T)));
    return {p, n};
  }

  // A copy of `from` at its exact length.
  template <class T>
  std::span<const T> keep(std::span<const T> from) {
    std::span<T> to = take<T>(from.size());
    if (!to.empty()) std::uninitialized_copy(from.begin(), from.end(), to.begin());
    return to;
  }
  template <class T>
  std::span<const T> keep(const std::vector<T>& from) {
    return keep(std::span<const T>(from));
  }

  // Bytes of the blocks it holds.
  std::size_t reserved() const noexcept { return reserved_; }

  // Forgets every list stored so far (spans taken before must no longer be read) and hands its
  // blocks to the spares (frees them without), for later lists to fill again: a caller running
  // many calls in a row maps its blocks once.
  void rewind();

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  static constexpr std::size_t kLargestBlock = std::size_t{4} << 20;

  std::byte* room(std::size_t bytes);
  // A block of at least `bytes`: a spare one (see SpareBlocks::take), else a new one of `size`.
  const Block& block_of(std::size_t bytes, std::size_t size, bool largest);

  SpareBlocks* spares_ = nullptr;
  std::vector<Block> blocks_;
  std::byte* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = kFirstBlock;
  std::size_t reserved_ = 0;
};

}  // namespace ql_geo::surfgrid::collector
