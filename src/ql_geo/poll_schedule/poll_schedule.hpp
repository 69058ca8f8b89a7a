// When a host polls job status: the first delay, the interval after an answered sweep, the
// backoff after a failed sweep (jitter drawn by the host), and the default wait.
#pragma once

#include <cstdint>
#include <optional>

namespace ql_geo::poll_schedule {

inline constexpr double kFirstDelaySeconds = 0.5;
inline constexpr double kPerRequestSeconds = 0.5;
inline constexpr double kEarlyFloorSeconds = 1.0;  // before 10 s have elapsed
inline constexpr double kLateFloorSeconds = 2.0;   // from 10 s elapsed on
inline constexpr double kLateFromSeconds = 10.0;
inline constexpr std::uint32_t kDoublingClamp = 16;
inline constexpr double kErrorCapSeconds = 30.0;
inline constexpr double kDefaultTimeoutSeconds = 900.0;

double first_delay_seconds() noexcept;
double default_timeout_seconds() noexcept;

// max(0.5 * sweep_requests, floor): the floor is 1.0 before 10 s (a NaN or negative elapsed time
// counts as before), 2.0 from then on.
double interval_seconds(double elapsed_s, std::uint32_t sweep_requests) noexcept;

// min(2 * 2^min(errors - 1, 16), 30) scaled by 0.5 + 0.5 * clamp(jitter, 0, 1) (1.0 for a NaN
// draw); a positive finite Retry-After raises it to at least that.
double error_delay_seconds(std::uint32_t consecutive_errors, double jitter_unit,
                           std::optional<double> retry_after_s) noexcept;

}  // namespace ql_geo::poll_schedule
