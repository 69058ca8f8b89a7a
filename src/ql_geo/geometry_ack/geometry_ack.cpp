/*
 * Judges an accept response against the expected geometry groups. The expectation is checked
 * first, then the acknowledgement objects under either member spelling. When both spellings appear
 * they must agree. Group lists are turned into sorted, duplicate-free sets so that order and
 * repetition never change the verdict. A mismatch reports the expected names missing from the
 * acknowledgement and the extra ones it holds.
 */
#include "ql_geo/geometry_ack/geometry_ack.hpp"

#include <algorithm>

#include "ql_schemas/geometry_groups/geometry_groups.hpp"

namespace ql_geo::geometry_ack {

namespace json = ql_base::json;
using ql_schemas::geometry_ack::AckVerdict;

bool known_group(std::string_view name) noexcept { return ql_schemas::geometry_groups::find_group(name) != nullptr; }

namespace {

// Ordered by bytes (std::string compares unsigned), each name once.
void make_set(std::vector<std::string>& names) {
  // Sorting before `unique` matters: `unique` drops only adjacent repeats. The set comparison and
  // `set_difference` below also require sorted, duplicate-free input.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// ["a", "b"]; "[]" when empty.
std::string list_text(const std::vector<std::string>& names) {
  // Names are inserted without escaping; every name that reaches this function has passed
  // `known_group`.
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::expected<AckMeaning, std::string> parse_ack(const json::Value& value) {
  // Only `resolved` and `groups` are read; any other members are ignored.
  if (!value.is_object()) return std::unexpected("geometry-ref acknowledgement is not an object");
  const json::Value* resolved = value.find("resolved");
  if (!resolved || !resolved->is_bool()) return std::unexpected("acknowledgement resolved must be a boolean");
  const json::Value* groups = value.find("groups");
  if (!groups || !groups->is_array()) return std::unexpected("acknowledgement groups must be an array");
  AckMeaning out;
  out.resolved = resolved->as_bool();
  out.groups.reserve(groups->as_array().size());
  for (const auto& element : groups->as_array()) {
    if (!element.is_string()) return std::unexpected("acknowledgement groups must contain only strings");
    // An unknown name fails the whole acknowledgement, even one that is later dropped as a repeat.
    if (!known_group(element.as_string()))
      return std::unexpected("acknowledgement group is not in the geometry-group registry: " + element.as_string());
    out.groups.push_back(element.as_string());
  }
  // For example, groups ["B", "A", "A"] become ["A", "B"].
  make_set(out.groups);
  return out;
}

AckVerdict verify_geometry_ack(const json::Value& body, std::span<const std::string> expected_groups) {
  // An empty or unknown expectation is malformed before the body is looked at, whatever the body
  // holds.
  if (expected_groups.empty()) return AckVerdict::malformed("expected groups must name a non-empty geometry reference");
  for (const auto& name : expected_groups)
    if (!known_group(name)) return AckVerdict::malformed("expected group is not in the geometry-group registry: " + name);
  std::vector<std::string> expected(expected_groups.begin(), expected_groups.end());
  make_set(expected);

  if (!body.is_object()) return AckVerdict::malformed("accept response body is not an object");
  const json::Value* camel = body.find("geometryRef");
  const json::Value* kebab = body.find("geometry-ref");
  // A response with neither spelling counts as not acknowledged, not as malformed.
  if (!camel && !kebab) return AckVerdict::not_acknowledged("no geometry-ref acknowledgement in the accept response");
  AckMeaning ack;
  if (camel) {
    auto read = parse_ack(*camel);
    if (!read) return AckVerdict::malformed(std::move(read.error()));
    ack = std::move(*read);
  }
  if (kebab) {
    auto read = parse_ack(*kebab);
    if (!read) return AckVerdict::malformed(std::move(read.error()));
    // The two objects are compared after normalisation, so ["A", "B"] under one key and ["B", "A",
    // "B"] under the other agree.
    if (camel && !(*read == ack)) return AckVerdict::malformed("geometryRef and geometry-ref acknowledgements conflict");
    ack = std::move(*read);
  }
  // `resolved=false` decides the verdict before the groups are compared.
  if (!ack.resolved) return AckVerdict::not_acknowledged("acknowledgement resolved=false");
  if (ack.groups == expected) return AckVerdict::acknowledged();

  std::vector<std::string> missing, extra;
  // For example, expected {A, B} and acknowledged {B, C} give missing=["A"] and extra=["C"].
  std::set_difference(expected.begin(), expected.end(), ack.groups.begin(), ack.groups.end(), std::back_inserter(missing));
  std::set_difference(ack.groups.begin(), ack.groups.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  return AckVerdict::not_acknowledged("acknowledged groups differ: missing=" + list_text(missing) +
                                      " extra=" + list_text(extra));
}

}  // namespace ql_geo::geometry_ack
