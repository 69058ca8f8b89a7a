#include "ql_geo/tiling/facade_ownership_buffers/facade_ownership_buffers.hpp"

namespace ql_geo::tiling::facade_ownership_buffers {

using facade_ownership::CoreExtent;
using facade_ownership::Decision;
using facade_ownership::FacadePartition;

std::expected<FacadePartition, std::string> partition_f64(std::span<const std::string> ids,
                                                          std::span<const double> coordinates,
                                                          std::span<const std::uint32_t> offsets, CoreExtent core,
                                                          CoreExtent nominal) {
  if (!core.valid()) return std::unexpected(core.why_invalid("core"));
  if (!nominal.valid()) return std::unexpected(nominal.why_invalid("nominal"));
  if (offsets.size() != ids.size() + 1)
    return std::unexpected("offsets must name the start of every mesh and the end of the last:              " +
                           std::to_string(ids.size()) + " ids need " + std::to_string(ids.size() + 1) +
                           " offsets, got " + std::to_string(offsets.size()));
  if (offsets.front() != 0) return std::unexpected("the first offset must be 0, got " + std::to_string(offsets.front()));
  if (offsets.back() != coordinates.size())
    return std::unexpected("the last offset must be the coordinate count: got " + std::to_string(offsets.back()) +
                           ", buffer holds " + std::to_string(coordinates.size()));
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1])
      return std::unexpected("offsets must not go backwards: " + std::to_string(offsets[i - 1]) + " then " +
                             std::to_string(offsets[i]));
  FacadePartition p;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::span<const double> mesh = coordinates.subspan(offsets[i], offsets[i + 1] - offsets[i]);
    if (mesh.empty())
      return std::unexpected(ids[i] +
                             " has no coordinates on the buffer route; an empty mesh is decided by "
                             "partition_facade_core_context, which can read the rest of the mesh");
    switch (facade_ownership::decide(facade_ownership::centre(mesh), core, nominal)) {
      case Decision::Core: p.core.push_back(ids[i]); break;
      case Decision::ShrinkBand: p.shrink_band.push_back(ids[i]); [[fallthrough]];
      case Decision::Context: p.context.push_back(ids[i]); break;
    }
  }
  return p;
}

}  // namespace ql_geo::tiling::facade_ownership_buffers
