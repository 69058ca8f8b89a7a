// The accepted shapes of a JSON grid response, tried in order without a tag: an object with
// the optional arms "output" and "values" (a null arm counts as absent; other members kept by
// key), or a bare array that is the value arm itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "ql_base/json/value.hpp"

namespace ql_schemas::grid_results {

struct GridResultObject {
  std::optional<ql_base::json::Value> output;
  std::optional<ql_base::json::Value> values;
  std::map<std::string, ql_base::json::Value> other;
};

using GridModelResponse = std::variant<GridResultObject, ql_base::json::Array>;

inline constexpr const char* kNoVariant = "data did not match any variant of untagged enum GridModelResponse";

// The response shape of a parsed document; nullopt when it is neither shape.
std::optional<GridModelResponse> read_response(ql_base::json::Value document);

}  // namespace ql_schemas::grid_results
