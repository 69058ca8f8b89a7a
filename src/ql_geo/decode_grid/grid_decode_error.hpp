// The error of JSON grid response decoding. The message is the contract with every host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::decode_grid {

enum class ValueKind : std::uint8_t { Numeric, Categorical };

// "numeric" or "categorical".
const char* kind_name(ValueKind kind) noexcept;

class GridDecodeError {
 public:
  enum class Kind : std::uint8_t { Geo, NoArm, BothArms, BadExpectedKind, KindMismatch, NotAGrid, RetiredField };

  static GridDecodeError geo(GeoError e) { return {Kind::Geo, std::move(e)}; }
  static GridDecodeError no_arm() { return {Kind::NoArm}; }
  static GridDecodeError both_arms() { return {Kind::BothArms}; }
  // The given text, quoted in the message.
  static GridDecodeError bad_expected_kind(std::string given) { return {Kind::BadExpectedKind, std::nullopt, std::move(given)}; }
  static GridDecodeError kind_mismatch(ValueKind declared, ValueKind actual) {
    GridDecodeError e{Kind::KindMismatch};
    e.declared_ = declared;
    e.actual_ = actual;
    return e;
  }
  // `arm`: "output" or "values"; `reason`: why the arm is not a grid.
  static GridDecodeError not_a_grid(std::string arm, std::string reason) {
    return {Kind::NotAGrid, std::nullopt, std::move(arm), std::move(reason)};
  }
  static GridDecodeError retired_field(std::string name) { return {Kind::RetiredField, std::nullopt, std::move(name)}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  GridDecodeError(Kind k, std::optional<GeoError> geo = std::nullopt, std::string a = {}, std::string b = {})
      : kind_(k), geo_(std::move(geo)), a_(std::move(a)), b_(std::move(b)) {}

  Kind kind_;
  std::optional<GeoError> geo_;
  std::string a_;
  std::string b_;
  ValueKind declared_ = ValueKind::Numeric;
  ValueKind actual_ = ValueKind::Numeric;
};

}  // namespace ql_geo::decode_grid
