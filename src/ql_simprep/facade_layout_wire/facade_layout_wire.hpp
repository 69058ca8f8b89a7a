// The facade layout request: one JSON document with the buildings, the ground, the synthesis
// parameters and the jobs (each with its active buildings and, for a tiled area, its tile
// origin), read with the request's own defaults and refusals, then synthesised job by job.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/facade_layout/facade_layout.hpp"

namespace ql_simprep::facade_layout_wire {

using facade_layout::FacadeLayout;
using facade_layout::FacadeLayoutParams;
using facade_layout::Origin;

struct FacadeLayoutJobSpec {
  std::optional<Origin> tile_origin;
  std::string job_id;
  std::optional<std::vector<std::string>> active_ids;
};

// The parameter keys, from "mode" to "surfgridVersion", with their defaults and fallbacks.
std::expected<FacadeLayoutParams, std::string> parse_params(const ql_base::json::Value& request);
std::expected<std::optional<Origin>, std::string> parse_origin(const ql_base::json::Value& map, std::string_view key);
std::expected<std::vector<FacadeLayoutJobSpec>, std::string> parse_jobs(const ql_base::json::Value& request);

// The whole request; the first failure's text.
std::expected<FacadeLayout, std::string> synthesize_facade_layout_from_json(std::string_view text);

}  // namespace ql_simprep::facade_layout_wire
