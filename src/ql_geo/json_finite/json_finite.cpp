#include "ql_geo/json_finite/json_finite.hpp"

#include "ql_base/json/pull.hpp"

namespace ql_geo::json_finite {

std::expected<FiniteJson, ql_base::json::Error> FiniteJson::read(std::string_view bytes) {
  // Skipping with the finite check reads every number exactly (integers that fit 64 bits
  // pass, every other literal must round to a finite double) and validates every string.
  if (auto e = ql_base::json::validate(bytes); !e) return std::unexpected(std::move(e.error()));
  return FiniteJson{};
}

bool finite_numbers_validated(std::string_view bytes) noexcept {
  try {
    return FiniteJson::read(bytes).has_value();
  } catch (...) {
    // Only an allocation failure of the error text can land here; the rule then has no answer
    // to give but "not validated".
    return false;
  }
}

}  // namespace ql_geo::json_finite
