// The verdict on a service's geometry-reference acknowledgement, and its compact JSON:
// {"status":"acknowledged"}, {"status":"not-acknowledged","reason":"…"} or
// {"status":"malformed","reason":"…"}.
#pragma once

#include <cstdint>
#include <string>

namespace ql_schemas::geometry_ack {

struct AckVerdict {
  enum class Status : std::uint8_t { Acknowledged, NotAcknowledged, Malformed };

  Status status = Status::Acknowledged;
  std::string reason;  // empty when acknowledged

  static AckVerdict acknowledged() { return {Status::Acknowledged, {}}; }
  static AckVerdict not_acknowledged(std::string reason) { return {Status::NotAcknowledged, std::move(reason)}; }
  static AckVerdict malformed(std::string reason) { return {Status::Malformed, std::move(reason)}; }

  // Status first, then the reason with the JSON writer's string escapes.
  std::string to_json() const;

  friend bool operator==(const AckVerdict&, const AckVerdict&) = default;
};

}  // namespace ql_schemas::geometry_ack
