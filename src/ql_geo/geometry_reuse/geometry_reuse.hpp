// The host side of geometry references: reading the host's reuse state, and planning which
// groups of a request travel inline, by reference to a live document the service holds, or in a
// new document to upload. The module keeps no state of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"
#include "ql_schemas/geometry_reuse_state/geometry_reuse_state.hpp"

namespace ql_geo::geometry_reuse {

class ReusePlanError {
 public:
  enum class Kind : std::uint8_t {
    UnknownCurrentGroup,
    UnknownStateGroup,
    MalformedState,
    NonFiniteTimestamp,
    DocumentWithoutGroups,
    ConflictingGroupMaps,
  };

  static ReusePlanError unknown_current_group(std::string name) { return {Kind::UnknownCurrentGroup, std::move(name)}; }
  static ReusePlanError unknown_state_group(std::string name) { return {Kind::UnknownStateGroup, std::move(name)}; }
  static ReusePlanError malformed_state(std::string text) { return {Kind::MalformedState, std::move(text)}; }
  // "now", "acknowledged_at" or "expires_at".
  static ReusePlanError non_finite_timestamp(std::string field) { return {Kind::NonFiniteTimestamp, std::move(field)}; }
  static ReusePlanError document_without_groups(std::string key) { return {Kind::DocumentWithoutGroups, std::move(key)}; }
  static ReusePlanError conflicting_group_maps(std::string key) { return {Kind::ConflictingGroupMaps, std::move(key)}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const ReusePlanError&, const ReusePlanError&) = default;

 private:
  ReusePlanError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using ql_schemas::geometry_reuse_state::KnownDocument;
using ql_schemas::geometry_reuse_state::NewDocument;
using ql_schemas::geometry_reuse_state::ReusePlan;
using ql_schemas::geometry_reuse_state::ReuseState;

// Group name → hash, or → canonical JSON byte length.
using GroupHashes = std::map<std::string, std::string>;
using GroupSizes = std::map<std::string, std::uint64_t>;

// Groups of this size or more (or of unknown size) may be referenced or uploaded.
inline constexpr std::uint64_t GROUP_INLINE_SIZE = 4194304;

// The registry row of a group name, byte for byte; nullptr otherwise.
const ql_schemas::geometry_groups::GeometryGroup* group_spec(std::string_view name) noexcept;

// Whether a group may be referenced or uploaded: referenceable, hashed, and not
// "ground-materials".
bool reusable(std::string_view name) noexcept;

// Reads a reuse state. A value that is not a version-1 state object is the empty state (never an
// error); a version-1 object that does not fit is MalformedState with the typed reader's text.
std::expected<ReuseState, ReusePlanError> parse_reuse_state(const ql_base::json::Value& value);

// The state read straight from JSON text when the text is a well-formed version-1 state whose
// objects repeat no key it reads: the same state parse_reuse_state gives for that text, without
// building a tree. Nothing (not an error) for every other text: a non-version-1 value, a syntax
// fault, a malformed state or a repeated key, which the caller then reads the exact way (parse,
// then parse_reuse_state) to get the empty state or the error with its precedence.
std::optional<ReuseState> read_reuse_state_fast(std::string_view text);

// The plan for the current group hashes at time `now`.
std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse(const GroupHashes& current, const ReuseState& state,
                                                             double now);

// The same with group sizes: small groups always travel inline and take no part in matching or
// uploading.
std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse_sized(const GroupHashes& current, const GroupSizes& sizes,
                                                                   const ReuseState& state, double now);
// The same, reading the state value itself first.
std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse_sized_json(const GroupHashes& current,
                                                                        const GroupSizes& sizes,
                                                                        const ql_base::json::Value& state_value,
                                                                        double now);

// {"reference":…,"inline_groups":[…],"upload":null|{"groups":{…}}}, compact.
std::string plan_json(const ReusePlan& plan);

}  // namespace ql_geo::geometry_reuse
