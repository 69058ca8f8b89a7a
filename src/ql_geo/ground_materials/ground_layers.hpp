// The host's check of a ground-materials document: every layer name, trimmed of Unicode white
// space and lower-cased, must be one of the five material names, each at most once. The layer
// values are never read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::ground_materials {

inline constexpr std::array<std::string_view, 5> GROUND_MATERIAL_NAMES{"asphalt", "concrete", "soil", "vegetation",
                                                                       "water"};

class GroundLayerError {
 public:
  enum class Kind : std::uint8_t { InvalidJson, NotAnObject, EmptyName, DuplicateMaterial, RegistryUuid, NotAMaterial };

  static GroundLayerError invalid_json(std::string reader_message) { return {Kind::InvalidJson, std::move(reader_message)}; }
  static GroundLayerError not_an_object() { return {Kind::NotAnObject}; }
  static GroundLayerError empty_name() { return {Kind::EmptyName}; }
  static GroundLayerError duplicate_material(std::string material, std::string earlier, std::string later) {
    return {Kind::DuplicateMaterial, std::move(material), std::move(earlier), std::move(later)};
  }
  static GroundLayerError registry_uuid(std::string key) { return {Kind::RegistryUuid, std::move(key)}; }
  static GroundLayerError not_a_material(std::string key) { return {Kind::NotAMaterial, std::move(key)}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const GroundLayerError&, const GroundLayerError&) = default;

 private:
  GroundLayerError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  Kind kind_;
  std::string a_, b_, c_;
};

// The name as judged: Unicode White_Space removed at both ends, ASCII letters lower-cased (no
// other character lower-cases into a material name or a hexadecimal digit).
std::string normalize_layer_name(std::string_view key);

// The whole document is read first (a syntax fault is InvalidJson); then the member keys in
// document order, a key repeated verbatim counting once at its first place. The first failing key
// decides.
std::expected<void, GroundLayerError> validate_ground_layers(std::string_view document);

}  // namespace ql_geo::ground_materials
