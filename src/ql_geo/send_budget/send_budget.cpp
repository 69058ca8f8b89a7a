#include "ql_geo/send_budget/send_budget.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geo::send_budget {

double stall_seconds() noexcept { return kStallSeconds; }

double budget_seconds(std::uint64_t byte_length) noexcept {
  // Scaling by 2^-16 is exact, so the budget depends only on the rounding of the length.
  const double t = std::ldexp(static_cast<double>(byte_length), -16);
  return std::min(std::max(t, kFloorSeconds), kCapSeconds);
}

}  // namespace ql_geo::send_budget
