// The error of interior daylight preparation: a message that hosts see unchanged, and a static
// word naming the layer that refused. The word never reaches the host; it only decides whether a
// floor refusal is prefixed with its floor label.
#pragma once

#include <string>
#include <string_view>

namespace ql_simprep::interior_parts {

struct PartsError {
  std::string text;
  const char* context = "request";  // "request", "floor", "geometry", "merge"

  PartsError() = default;
  PartsError(std::string message, const char* ctx) : text(std::move(message)), context(ctx) {}

  const std::string& message() const noexcept { return text; }
  std::string_view context_word() const noexcept { return context; }
};

}  // namespace ql_simprep::interior_parts
