// The finite-number rule: is a byte string exactly one JSON value whose every number is a finite
// double? A host asks this before trusting a service answer: a lenient reader would turn 1e400
// into infinity. The answer is a plain yes or no; the reader's error is discarded.
#pragma once

#include <expected>
#include <string_view>

#include "ql_base/json/error.hpp"

namespace ql_geo::json_finite {

// A validator that carries no data: reading a document into it succeeds exactly when the
// document satisfies the rule (strict grammar, depth 127, every number a finite double).
struct FiniteJson {
  static std::expected<FiniteJson, ql_base::json::Error> read(std::string_view bytes);
};

// True when the whole byte string satisfies the rule. Streams once, builds no tree.
bool finite_numbers_validated(std::string_view bytes) noexcept;

}  // namespace ql_geo::json_finite
