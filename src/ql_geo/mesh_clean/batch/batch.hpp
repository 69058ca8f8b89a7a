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

extern template std::expected<CleanedBatch<double>, CleanError> clean_batch<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
extern template std::expected<CleanedBatch<float>, CleanError> clean_batch<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);

}  // namespace ql_geo::mesh_clean::batch
