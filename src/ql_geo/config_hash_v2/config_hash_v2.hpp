// The schedule hash of a request (the second-generation configuration identity): the
// configuration digest of the document
//
//   {"version": "config-hash-v2", "model": …, "fields": {value-class fields, unset ones at their
//    server defaults}, "groups": {group key: group hash}}
//
// Fields the service ignores never change it, and an unset field hashes like its server
// default. Also the per-group hash that fills the group map, and the inert-key table.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"

namespace ql_geo::config_hash_v2 {

class ConfigHashV2Error {
 public:
  enum class Kind : std::uint8_t {
    UnknownModel,
    InvalidJson,
    NotAnObject,
    UnknownKey,
    GroupInControl,
    NotAGroup,
    GroupHashNotString,
    BadGroup,
  };

  static ConfigHashV2Error unknown_model(std::string_view model) { return {Kind::UnknownModel, std::string(model), {}}; }
  // The argument name and the reader's message with its position.
  static ConfigHashV2Error invalid_json(std::string_view argument, std::string message) {
    return {Kind::InvalidJson, std::string(argument), std::move(message)};
  }
  static ConfigHashV2Error not_an_object(std::string_view argument) { return {Kind::NotAnObject, std::string(argument), {}}; }
  static ConfigHashV2Error unknown_key(std::string_view model, std::string_view key) {
    return {Kind::UnknownKey, std::string(model), std::string(key)};
  }
  static ConfigHashV2Error group_in_control(std::string_view model, std::string_view key) {
    return {Kind::GroupInControl, std::string(model), std::string(key)};
  }
  static ConfigHashV2Error not_a_group(std::string_view model, std::string_view key) {
    return {Kind::NotAGroup, std::string(model), std::string(key)};
  }
  static ConfigHashV2Error group_hash_not_string(std::string_view key) { return {Kind::GroupHashNotString, {}, std::string(key)}; }
  static ConfigHashV2Error bad_group(std::string_view name, std::string message) {
    return {Kind::BadGroup, std::string(name), std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  // "{kind}: {detail}".
  std::string message() const;

  friend bool operator==(const ConfigHashV2Error&, const ConfigHashV2Error&) = default;

 private:
  ConfigHashV2Error(Kind kind, std::string a, std::string b) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

// The model's row of the inert-key table, in table order (empty for any other name).
std::span<const std::string_view> inert_keys(std::string_view model) noexcept;
bool is_inert_key(std::string_view model, std::string_view key) noexcept;

// Reads `text` as one JSON object (a repeated key keeps its last value at its first place);
// invalid-json or not-an-object under the argument `name`.
std::expected<ql_base::json::Value, ConfigHashV2Error> parse_object(std::string_view name, std::string_view text);

// The schedule hash (64 lowercase hex).
std::expected<std::string, ConfigHashV2Error> config_hash_v2(std::string_view model, std::string_view control_json,
                                                             std::string_view group_hashes_json);

// The hash of one group for the group map: "" for an empty group (null, [], {}).
std::expected<std::string, ConfigHashV2Error> config_group_hash(std::string_view model, std::string_view name,
                                                                std::string_view group_json);

}  // namespace ql_geo::config_hash_v2
