// The error of frame re-anchoring, also carried by the origin checks of the tile frames. The
// Python text of a variant is its name, ": ", and its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ql_geo::reanchor_error {

class ReanchorError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOrigin,
    PolarOrigin,
    NotADocument,
    UnknownEntry,
    BadMesh,
    BadFeature,
    NotJson,
    NotSerializable,
  };

  static ReanchorError invalid_origin(double lon, double lat) { return {Kind::InvalidOrigin, lon, lat}; }
  static ReanchorError polar_origin(double lat) { return {Kind::PolarOrigin, 0.0, lat}; }
  static ReanchorError not_a_document() { return {Kind::NotADocument}; }
  // kind: "a boolean", "a number", "a string", "an array" or "an object with neither".
  static ReanchorError unknown_entry(std::string key, std::string kind) {
    return {Kind::UnknownEntry, 0.0, 0.0, std::move(key), std::move(kind)};
  }
  static ReanchorError bad_mesh(std::string key, std::string message) {
    return {Kind::BadMesh, 0.0, 0.0, std::move(key), std::move(message)};
  }
  static ReanchorError bad_feature(std::string key, std::string message) {
    return {Kind::BadFeature, 0.0, 0.0, std::move(key), std::move(message)};
  }
  // The JSON reader's message (with its position suffix when it has one).
  static ReanchorError not_json(std::string reader_message) {
    return {Kind::NotJson, 0.0, 0.0, {}, std::move(reader_message)};
  }
  static ReanchorError not_serializable(std::string writer_message) {
    return {Kind::NotSerializable, 0.0, 0.0, {}, std::move(writer_message)};
  }

  Kind kind() const noexcept { return kind_; }
  // The variant name ("PolarOrigin").
  std::string_view name() const noexcept;
  // The variant's message alone.
  std::string message() const;
  // "{name}: {message}", the text a Python caller sees.
  std::string text() const;

  friend bool operator==(const ReanchorError&, const ReanchorError&) = default;

 private:
  ReanchorError(Kind kind, double lon = 0.0, double lat = 0.0, std::string key = {}, std::string detail = {})
      : kind_(kind), lon_(lon), lat_(lat), key_(std::move(key)), detail_(std::move(detail)) {}

  Kind kind_;
  double lon_;
  double lat_;
  std::string key_;
  std::string detail_;
};

}  // namespace ql_geo::reanchor_error
