// How long a host may take to send one request body: a rate-based budget between a floor and a
// cap, and the longest time no body byte may move before the send stops.
#pragma once

#include <cstdint>

namespace ql_geo::send_budget {

inline constexpr double kStallSeconds = 10.0;
inline constexpr double kBytesPerSecond = 65536.0;  // the budget is bytes * 2^-16 seconds
inline constexpr double kFloorSeconds = 60.0;
inline constexpr double kCapSeconds = 1800.0;

// The stall limit: 10 s without a byte moving.
double stall_seconds() noexcept;
// The whole send's budget: byte_length (rounded to the nearest double) * 2^-16, kept in [60, 1800].
double budget_seconds(std::uint64_t byte_length) noexcept;

}  // namespace ql_geo::send_budget
