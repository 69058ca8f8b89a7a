// The one error of every result contract: the frame decoding, the grid, vector, surface and
// daylight contracts, and the daylight encoder and JSON reader. Its display text is the whole
// message a host sees; only `Frame` and `Metadata` carry data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_result {

class BinaryResultError {
 public:
  enum class Kind : std::uint8_t {
    Frame = 0,                // the container's own error, shown unchanged
    Metadata = 1,             // "result metadata is invalid: {}"
    FamilyMismatch = 2,
    ContractMismatch = 3,
    BoundExceeded = 4,
    InvalidValidity = 5,
    NonCanonicalMissing = 6,
    NonFinite = 7,
    InvalidDictionary = 8,
    ReservedAttribute = 9,
  };

  static BinaryResultError frame(binary_frame::FrameError error) { return BinaryResultError(Kind::Frame, std::move(error)); }
  // A family's fixed sentence, or the JSON reader's text with its position.
  static BinaryResultError metadata(std::string text) { return BinaryResultError(Kind::Metadata, std::move(text)); }
  static BinaryResultError family_mismatch() { return BinaryResultError(Kind::FamilyMismatch); }
  static BinaryResultError contract_mismatch() { return BinaryResultError(Kind::ContractMismatch); }
  static BinaryResultError bound_exceeded() { return BinaryResultError(Kind::BoundExceeded); }
  static BinaryResultError invalid_validity() { return BinaryResultError(Kind::InvalidValidity); }
  static BinaryResultError non_canonical_missing() { return BinaryResultError(Kind::NonCanonicalMissing); }
  static BinaryResultError non_finite() { return BinaryResultError(Kind::NonFinite); }
  static BinaryResultError invalid_dictionary() { return BinaryResultError(Kind::InvalidDictionary); }
  static BinaryResultError reserved_attribute() { return BinaryResultError(Kind::ReservedAttribute); }

  // A container error becomes `Frame` wherever a contract meets one.
  BinaryResultError(binary_frame::FrameError error) : BinaryResultError(Kind::Frame, std::move(error)) {}  // NOLINT

  Kind kind() const noexcept { return kind_; }
  // The container error of `Frame`, else nullptr.
  const binary_frame::FrameError* frame_error() const noexcept { return std::get_if<binary_frame::FrameError>(&payload_); }
  // The payload of `Metadata`, else empty.
  std::string_view metadata_text() const noexcept {
    const auto* text = std::get_if<std::string>(&payload_);
    return text ? std::string_view(*text) : std::string_view();
  }

  std::string message() const;

  friend bool operator==(const BinaryResultError&, const BinaryResultError&) = default;

 private:
  using Payload = std::variant<std::monostate, binary_frame::FrameError, std::string>;
  explicit BinaryResultError(Kind kind, Payload payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace ql_geo::binary_result
