/*
 * Serialises an acknowledgement verdict to compact JSON, appending an escaped reason only for the
 * two failing statuses.
 */
#include "ql_schemas/geometry_ack/geometry_ack.hpp"

#include "ql_base/json/plain_writer.hpp"

namespace ql_schemas::geometry_ack {

std::string AckVerdict::to_json() const {
  switch (status) {
    // Any reason held with this status is left out of the output.
    case Status::Acknowledged: return "{\"status\":\"acknowledged\"}";
    case Status::NotAcknowledged:
    case Status::Malformed: {
      std::string out = status == Status::Malformed ? "{\"status\":\"malformed\",\"reason\":"
                                                    : "{\"status\":\"not-acknowledged\",\"reason\":";
      // The reason is written with the JSON writer's string escapes.
      ql_base::json::push_string(out, reason);
      out += '}';
      return out;
    }
  }
  // Reached only when status holds a value outside the enum; yields an empty string.
  return {};
}

}  // namespace ql_schemas::geometry_ack
