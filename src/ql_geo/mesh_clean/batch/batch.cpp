/*
 * Checks and cleans a batch of packed meshes, one entity per pair of adjacent offsets. Every entry
 * point first runs the same input checks, so an error about the packing is reported before any
 * entity is cleaned. `clean_batch` gives each entity a region the size of its input inside lists
 * sized to the input totals, cleans all entities in parallel through `clean_regions`, then closes
 * the regions up one entity after another. Hosts that own their storage call the steps themselves:
 * optionally `kept_position_counts`, then `clean_regions`, `totals`, `output_offsets` and, for a
 * list that shrank, `close_up`.
 */
#include "ql_geo/mesh_clean/batch/batch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::mesh_clean::batch {

namespace {

// Accepts a non-empty list that starts at 0, never decreases and ends at `total`; for example {0,
// 3, 3, 7} with total 7 passes and gives entity 1 no elements. An empty list fails, so callers may
// take `size() - 1` entities; {0} with total 0 is zero entities.
bool offsets_valid(std::span<const std::uint32_t> offsets, std::uint64_t total) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != total) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

// The text reported for a list that fails `offsets_valid`, naming the total it had to end at.
std::string offsets_detail(const char* what, std::uint64_t total) {
  return std::string(what) + " offsets must start at 0, not decrease, and end at " + std::to_string(total);
}

// The checks every batch form makes before cleaning anything.
template <class T>
std::optional<CleanError> input_error(std::span<const std::array<T, 3>> positions,
                                      std::span<const std::uint32_t> vert_offsets, std::span<const Face> faces,
                                      std::span<const std::uint32_t> face_offsets) {
  // Offsets are 32-bit, so a list of 2^32 elements or more could not be ended by any offset. The
  // size limits are checked before the offsets, so such a list reports the overflow even when its
  // offsets are also wrong.
  const std::uint64_t p = positions.size(), f = faces.size();
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  if (p >= limit) return CleanError(WeldError::batch_total_overflow("vertex", p));
  if (f >= limit) return CleanError(WeldError::batch_total_overflow("triangle", f));
  // Both lists must describe the same number of entities; the length is compared before the
  // contents.
  if (vert_offsets.size() != face_offsets.size())
    return CleanError(WeldError::invalid_batch_offsets("vertex and face offsets must have the same length"));
  if (!offsets_valid(vert_offsets, p)) return CleanError(WeldError::invalid_batch_offsets(offsets_detail("vertex", p)));
  if (!offsets_valid(face_offsets, f)) return CleanError(WeldError::invalid_batch_offsets(offsets_detail("face", f)));
  return std::nullopt;
}

}  // namespace

template <class T>
std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts(
    std::span<const std::array<T, 3>> positions, std::span<const std::uint32_t> vert_offsets,
    std::span<const Face> faces, std::span<const std::uint32_t> face_offsets) {
  if (auto e = input_error(positions, vert_offsets, faces, face_offsets)) return std::unexpected(std::move(*e));
  // The input checks proved the list is non-empty, so this count cannot wrap below zero.
  std::vector<std::uint32_t> counts(vert_offsets.size() - 1);
  ql_base::parallel::for_each_index(counts.size(), [&](std::size_t e) {
    const std::uint32_t v0 = vert_offsets[e], v1 = vert_offsets[e + 1];
    const std::uint32_t f0 = face_offsets[e], f1 = face_offsets[e + 1];
    // Each entity sees only its own positions and faces, so face indices stay local to the entity.
    const auto kept = detail::kept_positions<T>(positions.subspan(v0, v1 - v0), faces.subspan(f0, f1 - f0));
    // Never above the entity's own count, which fits.
    counts[e] = static_cast<std::uint32_t>(kept ? *kept : v1 - v0);
  });
  return counts;
}

template <class T>
std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions(
    std::span<const std::array<T, 3>> positions, std::span<const std::uint32_t> vert_offsets,
    std::span<const Face> faces, std::span<const std::uint32_t> face_offsets,
    std::span<const std::uint32_t> position_starts, std::span<std::array<T, 3>> room_positions,
    std::span<Face> room_faces) {
  if (auto e = input_error(positions, vert_offsets, faces, face_offsets)) return std::unexpected(std::move(*e));
  // The position rooms must themselves form valid offsets over `room_positions` with one entry per
  // entity boundary. Faces are written at the input face offsets, so `room_faces` only has to be
  // at least as long as `faces`.
  if (!offsets_valid(position_starts, room_positions.size()) || position_starts.size() != vert_offsets.size() ||
      room_faces.size() < faces.size())
    return std::unexpected(CleanError(InternalFault{"batch output rooms do not match the input"}));

  const std::size_t entities = vert_offsets.size() - 1;
  // Each worker writes its entities' results in place; a failure is kept only while it is the
  // lowest seen, and entities above it may be skipped (never those below).
  std::vector<detail::CleanedInto> results(entities);
  // A value of `entities` means no entity has failed yet.
  std::atomic<std::size_t> first_failure{entities};
  std::mutex failure_mutex;
  std::optional<CleanError> failure;
  ql_base::parallel::for_each_index(entities, [&](std::size_t e) {
    // A relaxed read is only a hint for skipping work. Entities at or below the lowest recorded
    // failure always run, so the lowest failing entity is always cleaned and can record its error.
    if (e > first_failure.load(std::memory_order_relaxed)) return;
    const std::uint32_t v0 = vert_offsets[e], v1 = vert_offsets[e + 1];
    const std::uint32_t f0 = face_offsets[e], f1 = face_offsets[e + 1];
    const std::uint32_t p0 = position_starts[e], p1 = position_starts[e + 1];
    auto r = detail::clean_into<T>(positions.subspan(v0, v1 - v0), faces.subspan(f0, f1 - f0),
                                   room_positions.subspan(p0, p1 - p0), room_faces.subspan(f0, f1 - f0));
    if (r) {
      results[e] = *r;
      return;
    }
    const std::lock_guard lock(failure_mutex);
    // The index is checked again under the lock, since another worker may have stored a lower one
    // after this worker's first read. For example, if entities 2 and 5 both fail and 5 records
    // first, entity 2 then replaces it. If 2 records first, entity 5 is either skipped at the top
    // or turned away here.
    if (e < first_failure.load(std::memory_order_relaxed)) {
      failure.emplace(std::move(r.error()));
      first_failure.store(e, std::memory_order_relaxed);
    }
  });
  // Results of skipped entities are left default-built, but they are never returned, because a
  // failure returns the error instead.
  if (failure) return std::unexpected(std::move(*failure));
  return results;
}

// Sums in 64 bits, so the sum cannot wrap even when the counts come from many entities.
Totals totals(std::span<const detail::CleanedInto> results) {
  Totals t;
  for (const auto& r : results) {
    t.positions += r.positions;
    t.faces += r.faces;
  }
  return t;
}

// Both output spans need `results.size() + 1` entries. For example, kept position counts {3, 0, 2}
// give vertex offsets {0, 3, 3, 5}.
void output_offsets(std::span<const detail::CleanedInto> results, std::span<std::uint32_t> out_vert_offsets,
                    std::span<std::uint32_t> out_face_offsets) {
  std::uint64_t pos_end = 0, face_end = 0;
  out_vert_offsets[0] = 0;
  out_face_offsets[0] = 0;
  for (std::size_t e = 0; e < results.size(); ++e) {
    pos_end += results[e].positions;
    face_end += results[e].faces;
    // Never above the input totals, which are below 2^32.
    out_vert_offsets[e + 1] = static_cast<std::uint32_t>(pos_end);
    out_face_offsets[e + 1] = static_cast<std::uint32_t>(face_end);
  }
}

template <class E>
void close_up(std::span<const E> room, std::span<const std::uint32_t> in_offsets,
              std::span<const std::uint32_t> out_offsets, std::span<E> out) {
  // Each piece covers about one mebibyte of elements, so the work is shared out evenly whatever
  // the entity sizes. For a 24-byte `std::array<double, 3>` that is 43690 elements, and 100000
  // output elements make 3 pieces.
  constexpr std::size_t piece = (std::size_t{1} << 20) / sizeof(E);
  ql_base::parallel::for_each_index((out.size() + piece - 1) / piece, [&](std::size_t i) {
    std::size_t at = i * piece;
    const std::size_t end = std::min(out.size(), at + piece);
    // The last entity starting at or before `at` holds it: an empty entity shares its start
    // with the next one, and the last offset is past every output element.
    auto e = static_cast<std::size_t>(std::upper_bound(out_offsets.begin(), out_offsets.end(), at) -
                                      out_offsets.begin()) - 1;
    while (at < end) {
      // Copies up to the end of the current entity or the end of the piece, whichever comes first,
      // then moves on to the next entity.
      const std::size_t stop = std::min<std::size_t>(end, out_offsets[e + 1]);
      // The source is the entity's start in the room plus how far `at` lies into the entity's
      // output.
      const E* from = room.data() + in_offsets[e] + (at - out_offsets[e]);
      std::copy(from, from + (stop - at), out.data() + at);
      at = stop;
      ++e;
    }
  });
}

template <class T>
std::expected<CleanedBatch<T>, CleanError> clean_batch(std::span<const std::array<T, 3>> positions,
                                                       std::span<const std::uint32_t> vert_offsets,
                                                       std::span<const Face> faces,
                                                       std::span<const std::uint32_t> face_offsets) {
  if (auto e = input_error(positions, vert_offsets, faces, face_offsets)) return std::unexpected(std::move(*e));
  const std::size_t entities = vert_offsets.size() - 1;
  // Every entity writes its result into its own input-sized region of the output lists (a clean
  // never grows a list), so workers allocate nothing per entity; the regions are then closed up
  // in entity order.
  CleanedBatch<T> out;
  // These resizes do not zero memory (see `UninitializedAllocator`), so the first write to each
  // region happens on the workers.
  out.positions.resize(positions.size());
  out.faces.resize(faces.size());
  auto results =
      clean_regions<T>(positions, vert_offsets, faces, face_offsets, vert_offsets, out.positions, out.faces);
  if (!results) return std::unexpected(std::move(results.error()));

  out.vert_offsets.reserve(entities + 1);
  out.face_offsets.reserve(entities + 1);
  out.reports.reserve(entities);
  out.vert_offsets.push_back(0);
  out.face_offsets.push_back(0);
  std::size_t pos_end = 0, face_end = 0;
  for (std::size_t e = 0; e < entities; ++e) {
    const detail::CleanedInto& r = (*results)[e];
    // Destinations never pass their sources: each region starts at or after the running end.
    if (pos_end != vert_offsets[e])
      std::copy(out.positions.begin() + vert_offsets[e], out.positions.begin() + vert_offsets[e] + r.positions,
                out.positions.begin() + pos_end);
    if (face_end != face_offsets[e])
      std::copy(out.faces.begin() + face_offsets[e], out.faces.begin() + face_offsets[e] + r.faces,
                out.faces.begin() + face_end);
    pos_end += r.positions;
    face_end += r.faces;
    // Never above the input totals, which are below 2^32.
    out.vert_offsets.push_back(static_cast<std::uint32_t>(pos_end));
    out.face_offsets.push_back(static_cast<std::uint32_t>(face_end));
    out.reports.push_back(r.report);
  }
  // The lists only shrink here, to the totals kept by all entities.
  out.positions.resize(pos_end);
  out.faces.resize(face_end);
  return out;
}

// Explicit instantiations for double and float positions, matching the `extern template`
// declarations in the header.
template std::expected<CleanedBatch<double>, CleanError> clean_batch<double>(std::span<const std::array<double, 3>>,
                                                                             std::span<const std::uint32_t>,
                                                                             std::span<const Face>,
                                                                             std::span<const std::uint32_t>);
template std::expected<CleanedBatch<float>, CleanError> clean_batch<float>(std::span<const std::array<float, 3>>,
                                                                           std::span<const std::uint32_t>,
                                                                           std::span<const Face>,
                                                                           std::span<const std::uint32_t>);

template std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
template std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions<double>(
    std::span<const std::array<double, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>, std::span<const std::uint32_t>, std::span<std::array<double, 3>>,
    std::span<Face>);
template std::expected<std::vector<std::uint32_t>, CleanError> kept_position_counts<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>);
template std::expected<std::vector<detail::CleanedInto>, CleanError> clean_regions<float>(
    std::span<const std::array<float, 3>>, std::span<const std::uint32_t>, std::span<const Face>,
    std::span<const std::uint32_t>, std::span<const std::uint32_t>, std::span<std::array<float, 3>>,
    std::span<Face>);
// `close_up` is instantiated for both position element types and for `Face`, so it covers every
// list a host may have to close up.
template void close_up<std::array<double, 3>>(std::span<const std::array<double, 3>>, std::span<const std::uint32_t>,
                                              std::span<const std::uint32_t>, std::span<std::array<double, 3>>);
template void close_up<std::array<float, 3>>(std::span<const std::array<float, 3>>, std::span<const std::uint32_t>,
                                             std::span<const std::uint32_t>, std::span<std::array<float, 3>>);
template void close_up<Face>(std::span<const Face>, std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                             std::span<Face>);

}  // namespace ql_geo::mesh_clean::batch
