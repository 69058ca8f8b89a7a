// Judging a service's accept response against the geometry groups a host expected its
// reference to cover: acknowledged, not acknowledged (none, unresolved, other groups) or
// malformed (the answer or the expectation breaks the protocol). The verdict depends only on the
// resolved flag and the group sets, never on the order or repetition of names.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_schemas/geometry_ack/geometry_ack.hpp"

namespace ql_geo::geometry_ack {

// One of the six geometry-group registry names, byte for byte.
bool known_group(std::string_view name) noexcept;

// A read acknowledgement: the group names ordered by UTF-8 bytes, each once.
struct AckMeaning {
  bool resolved = false;
  std::vector<std::string> groups;
  friend bool operator==(const AckMeaning&, const AckMeaning&) = default;
};

// Reads one acknowledgement object ({"resolved": bool, "groups": [names]}); the reason text on
// a fault.
std::expected<AckMeaning, std::string> parse_ack(const ql_base::json::Value& value);

// The verdict on an accept response body (already read) for the expected group names.
ql_schemas::geometry_ack::AckVerdict verify_geometry_ack(const ql_base::json::Value& body,
                                                         std::span<const std::string> expected_groups);

}  // namespace ql_geo::geometry_ack
