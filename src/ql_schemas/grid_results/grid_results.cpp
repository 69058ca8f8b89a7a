/*
 * Sorts a parsed document into a grid response: an array is the array arm as it stands, an object
 * is split by member into the object arm, and anything else gives nullopt.
 */
#include "ql_schemas/grid_results/grid_results.hpp"

namespace ql_schemas::grid_results {

std::optional<GridModelResponse> read_response(ql_base::json::Value document) {
  using ql_base::json::Value;
  if (document.is_array()) return GridModelResponse{std::move(document.as_array())};
  if (!document.is_object()) return std::nullopt;
  GridResultObject out;
  for (auto& m : document.as_object()) {
    if (m.key == "output") {
      // A later null member leaves an earlier value in place.
      if (!m.value.is_null()) out.output = std::move(m.value);
    } else if (m.key == "values") {
      if (!m.value.is_null()) out.values = std::move(m.value);
    } else {
      out.other.insert_or_assign(m.key, std::move(m.value));
    }
  }
  return GridModelResponse{std::move(out)};
}

}  // namespace ql_schemas::grid_results
