#include "ql_geo/mesh_clean/batch/batch.hpp"

#include <algorithm>
#include <string>

#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::mesh_clean::batch {

namespace {

bool offsets_valid(std::span<const std::uint32_t> offsets, std::uint64_t total) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != total) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

std::string offsets_detail(const char* what, std::uint64_t total) {
  return std::string(what) + " offsets must start at 0, not decrease, and end at " + std::to_string(total);
}

}  // namespace

template <class T>
std::expected<CleanedBatch<T>, CleanError> clean_batch(std::span<const std::array<T, 3>> positions,
                                                       std::span<const std::uint32_t> vert_offsets,
                                                       std::span<const Face> faces,
                                                       std::span<const std::uint32_t> face_offsets) {
  const std::uint64_t p = positions.size(), f = faces.size();
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  if (p >= limit) return std::unexpected(CleanError(WeldError::batch_total_overflow("vertex", p)));
  if (f >= limit) return std::unexpected(CleanError(WeldError::batch_total_overflow("triangle", f)));
  if (vert_offsets.size() != face_offsets.size())
    return std::unexpected(
        CleanError(WeldError::invalid_batch_offsets("vertex and face offsets must have the same length")));
  if (!offsets_valid(vert_offsets, p))
    return std::unexpected(CleanError(WeldError::invalid_batch_offsets(offsets_detail("vertex", p))));
  if (!offsets_valid(face_offsets, f))
    return std::unexpected(CleanError(WeldError::invalid_batch_offsets(offsets_detail("face", f))));

  const std::size_t entities = vert_offsets.size() - 1;
  // Every entity writes its result into its own input-sized region of the output lists (a clean
  // never grows a list), so workers allocate nothing per entity; the regions are then closed up
  // in entity order.
  CleanedBatch<T> out;
  out.positions.resize(p);
  out.faces.resize(f);
  auto results = ql_base::parallel::ordered_map(entities, [&](std::size_t e) {
    const std::uint32_t v0 = vert_offsets[e], v1 = vert_offsets[e + 1];
    const std::uint32_t f0 = face_offsets[e], f1 = face_offsets[e + 1];
    return detail::clean_into<T>(positions.subspan(v0, v1 - v0), faces.subspan(f0, f1 - f0),
                                 std::span<std::array<T, 3>>(out.positions).subspan(v0, v1 - v0),
                                 std::span<Face>(out.faces).subspan(f0, f1 - f0));
  });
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
  out.positions.resize(pos_end);
  out.faces.resize(face_end);
  return out;
}

template std::expected<CleanedBatch<double>, CleanError> clean_batch<double>(std::span<const std::array<double, 3>>,
                                                                             std::span<const std::uint32_t>,
                                                                             std::span<const Face>,
                                                                             std::span<const std::uint32_t>);
template std::expected<CleanedBatch<float>, CleanError> clean_batch<float>(std::span<const std::array<float, 3>>,
                                                                           std::span<const std::uint32_t>,
                                                                           std::span<const Face>,
                                                                           std::span<const std::uint32_t>);

}  // namespace ql_geo::mesh_clean::batch
