/*
 * Gathers each requested surface's outline from the layout's frames into one flat list, with a
 * running triangle offset per surface. It refuses an unknown key or a total that reaches
 * value_ceiling.
 */
#include "ql_simprep/facade_layout_outline/facade_layout_outline.hpp"

#include <string_view>
#include <unordered_map>

#include "ql_base/debug_quote/quote.hpp"

namespace ql_simprep::facade_layout_outline {

std::expected<Outline, std::string> layout_outline(std::span<const facade_layout::FacadeLayoutJob> jobs,
                                                   std::span<const std::string> ids, std::uint64_t value_ceiling) {
  // The later frame of a repeated key wins: later inserts overwrite.
  std::unordered_map<std::string_view, const std::vector<float>*> lookup;
  // The map's keys and pointers refer into jobs, which need to live only for this call, because
  // the values are copied out.
  for (const auto& job : jobs)
    for (const auto& frame : job.buffers.frames) lookup[frame.key] = &frame.outline;
  Outline out;
  out.offsets.reserve(ids.size() + 1);
  out.offsets.push_back(0);
  for (const auto& id : ids) {
    auto it = lookup.find(id);
    if (it == lookup.end())
      return std::unexpected("layout outline: surface " + ql_base::debug_quote::quoted(id) + " is not in the layout");
    const std::vector<float>& values = *it->second;
    // The check runs before each append, so with the default ceiling the total stays under 2^32
    // triangles and every offset fits a u32.
    if (out.outline.size() + values.size() >= value_ceiling)
      return std::unexpected(std::string("layout outline: more than 2^32 triangles"));
    out.outline.insert(out.outline.end(), values.begin(), values.end());
    // Example: id a with 12 values and id b with 6 give offsets 0, 2, 3. An id asked for twice is
    // appended twice.
    out.offsets.push_back(static_cast<std::uint32_t>(out.outline.size() / 6));
  }
  return out;
}

}  // namespace ql_simprep::facade_layout_outline
