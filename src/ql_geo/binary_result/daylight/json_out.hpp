// The worker's daylight JSON written back from a validated daylight-points frame, byte for byte
// as the worker writes it: compact, the worker's key orders, numbers in the rendered text
// (non-finite as null), strings with the JSON writer's escapes. It cannot fail once the view
// exists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ql_geo/binary_result/daylight/view.hpp"

namespace ql_geo::binary_result::daylight::json_out {

struct Out {
  // An f64 in the rendered number text ("12.0", "1e+16", "0.00001", "-0.0"), null when not finite.
  static void num(std::string& out, double x);
  static void raw(std::string& out) { out += "null"; }
};

// One object of groups start .. end - 1: each group's key, then its object.
void groups(std::string& out, const view::DaylightView& v, std::uint64_t start, std::uint64_t end);
void group(std::string& out, const view::DaylightView& v, std::uint64_t i);
// The "room" member of one sensor: the id of its room, or null.
void room(std::string& out, const view::DaylightView& v, std::uint64_t sensor);
// `,"warnings":[...]`, or nothing for an empty list.
void warnings(std::string& out, std::span<const std::string_view> texts);

// The whole document, its root assembled by layout; reserved at 90 bytes a sensor + 256.
std::string document(const view::DaylightView& v);

}  // namespace ql_geo::binary_result::daylight::json_out
