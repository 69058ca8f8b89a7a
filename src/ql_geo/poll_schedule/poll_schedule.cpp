/*
 * Poll timing for a host, computed from constants only. The interval after an answered sweep grows
 * with its request count above a floor that rises at 10 s. The delay after failed sweeps doubles
 * per consecutive error up to a cap, is jittered downward by a host-drawn unit, and is raised to
 * any positive Retry-After.
 */
#include "ql_geo/poll_schedule/poll_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geo::poll_schedule {

double first_delay_seconds() noexcept { return kFirstDelaySeconds; }
double default_timeout_seconds() noexcept { return kDefaultTimeoutSeconds; }

double interval_seconds(double elapsed_s, std::uint32_t sweep_requests) noexcept {
  // `!(elapsed >= 10)` sends a NaN to the early floor.
  const double floor = !(elapsed_s >= kLateFromSeconds) ? kEarlyFloorSeconds : kLateFloorSeconds;
  // For example, 12 s elapsed and 3 requests give max(1.5, 2.0) = 2.0 s.
  return std::max(kPerRequestSeconds * static_cast<double>(sweep_requests), floor);
}

double error_delay_seconds(std::uint32_t consecutive_errors, double jitter_unit,
                           std::optional<double> retry_after_s) noexcept {
  // Zero errors is treated like one, so the delay base never falls below 2.
  const std::uint32_t k = consecutive_errors == 0 ? 0 : consecutive_errors - 1;
  // The shift is clamped at 16, so it stays far inside 64 bits. For example, 1 error gives 2, 3
  // give 8, and 5 give 32, which is then capped to 30.
  const std::uint64_t base_int = std::uint64_t{2} << std::min(k, kDoublingClamp);
  const double base = std::min(static_cast<double>(base_int), kErrorCapSeconds);
  // The factor lies in [0.5, 1]. For example, 3 errors with jitter 0.5 give 8 * 0.75 = 6 s, and a
  // Retry-After of 20 turns that into 20 s.
  const double factor = std::isnan(jitter_unit) ? 1.0 : 0.5 + 0.5 * std::clamp(jitter_unit, 0.0, 1.0);
  const double delay = base * factor;
  // The service's own delay is a lower bound and is not capped.
  if (retry_after_s && std::isfinite(*retry_after_s) && *retry_after_s > 0.0) return std::max(delay, *retry_after_s);
  return delay;
}

}  // namespace ql_geo::poll_schedule
