// Cleans many meshes ("entities") packed into one buffer set, each on its own, in parallel on
// the shared pool. Results and the reported error are gathered in entity order, so neither
// depends on the number of workers or on timing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "ql_geo/mesh_clean/clean.hpp"

namespace ql_geo::mesh_clean::batch {

// A vector whose resize leaves new elements uninitialised: the large result lists are written
// region by region by the workers, so the memory is first touched in parallel rather than
// zeroed by one thread beforehand.
template <class E>
struct UninitializedAllocator : std::allocator<E> {
  using value_type = E;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class E>
using Column = std::vector<E, UninitializedAllocator<E>>;

template <class T>
struct CleanedBatch {
  Column<std::array<T, 3>> positions;       // entity after entity
  std::vector<std::uint32_t> vert_offsets;  // starts at 0, one entry more than entities
  Column<Face> faces;                       // indices local to each entity
  std::vector<std::uint32_t> face_offsets;
  std::vector<CleanReport> reports;         // one per entity
};

// Entity e owns positions [vert_offsets[e], vert_offsets[e+1]) and faces
// [face_offsets[e], face_offsets[e+1]); its indices are local to its own positions. On failure
// the error of the lowest-numbered failing entity is returned, with numbers local to it.
template <class T>
std::expected<CleanedBatch<T>, CleanError> clean_batch(std::span<const std::array<T, 3>> positions,
                                                       std::span<const std::uint32_t> vert_offsets,
                                                       std::span<const Face> faces,
                                                       std::span<const std::uint32_t> face_offsets);

// The two steps of `clean_batch` for callers that own the output storage (a host writing the
// result straight into its own objects).
//
// Optional step zero: after the input checks of `clean_batch`, the number of positions each
// entity's clean will keep, found by the weld alone on the pool (the input count for an entity
// the weld refuses: its clean fails). Its running sums give every entity an exact-size region
// for its positions, which then need no closing up.
template <class T>
std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts(
    std::span<const std::array<T, 3>> positions, std::span<const std::uint32_t> vert_offsets,
    std::span<const Face> faces, std::span<const std::uint32_t> face_offsets);

// Step one: the input checks of `clean_batch`, then every entity cleaned on the pool into its
// own region of the two rooms: its positions from position_starts[e] (room up to
// position_starts[e + 1]: the input offsets, or the running sums of step zero), its faces from
// face_offsets[e] (`room_faces` as long as `faces`). One result per entity, in entity order; on
// failure the error of the lowest-numbered failing entity.
template <class T>
std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions(
    std::span<const std::array<T, 3>> positions, std::span<const std::uint32_t> vert_offsets,
    std::span<const Face> faces, std::span<const std::uint32_t> face_offsets,
    std::span<const std::uint32_t> position_starts, std::span<std::array<T, 3>> room_positions,
    std::span<Face> room_faces);

// Output sizes of a step one: positions and faces over all entities. A total equal to its
// input total means every entity kept all of that list: its room already holds the output.
struct Totals {
  std::uint64_t positions = 0;
  std::uint64_t faces = 0;
};
Totals totals(std::span<const detail::CleanedInto> results);

// Step two: both output offset lists (one entry more than entities each).
void output_offsets(std::span<const detail::CleanedInto> results, std::span<std::uint32_t> out_vert_offsets,
                    std::span<std::uint32_t> out_face_offsets);

// Step three, for a list whose total shrank: its regions (entity e's at in_offsets[e]) closed
// up in entity order into `out` (entity e's at out_offsets[e], sized to the total). Copies in
// parallel on the pool, in pieces of equal size whatever the entity sizes; `out` may be fresh
// memory (its first touch is shared out too).
template <class E>
void close_up(std::span<const E> room, std::span<const std::uint32_t> in_offsets,
              std::span<const std::uint32_t> out_offsets, std::span<E> out);

extern template std::expected<CleanedBatch<double>, CleanError> clean_batch<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
extern template std::expected<CleanedBatch<float>, CleanError> clean_batch<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
extern template std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
extern template std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>, std::span<const std::uint32_t>, std::span<std::array<double, 3>>,
    std::span<Face>);
extern template std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
extern template std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>, std::span<const std::uint32_t>, std::span<std::array<float, 3>>,
    std::span<Face>);
extern template void close_up<std::array<double, 3>>(std::span<const std::array<double, 3>>,
                                                     std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                                     std::span<std::array<double, 3>>);
extern template void close_up<std::array<float, 3>>(std::span<const std::array<float, 3>>,
                                                    std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                                    std::span<std::array<float, 3>>);
extern template void close_up<Face>(std::span<const Face>, std::span<const std::uint32_t>,
                                    std::span<const std::uint32_t>, std::span<Face>);

}  // namespace ql_geo::mesh_clean::batch
