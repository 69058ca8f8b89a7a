/*
 * Checks the ground_materials document: it must be well-formed JSON whose top level is an object,
 * and each key, trimmed and lower-cased, must be one of GROUND_MATERIAL_NAMES, named by at most
 * one key. Layer values are skipped by the pull reader without inspection; only keys are judged.
 * Syntax faults are reported before the not-an-object fault, and keys are checked in order of
 * first appearance, so the first bad key decides the error.
 */
#include "ql_geo/ground_materials/ground_layers.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geo/tiling/ground/ground.hpp"

namespace ql_geo::ground_materials {

namespace {

// Text shown in two error messages; it is a separate literal, not derived from
// GROUND_MATERIAL_NAMES.
constexpr std::string_view kAcceptedNames = "asphalt, concrete, soil, vegetation, water";

}  // namespace

std::string GroundLayerError::message() const {
  switch (kind_) {
    case Kind::InvalidJson: return "ground_materials is not valid JSON: " + a_;
    case Kind::NotAnObject: return "ground_materials must be a JSON object of {material_name: FeatureCollection}";
    case Kind::EmptyName: return "ground_materials contains an empty layer name";
    case Kind::DuplicateMaterial:
      return "ground_materials layers `" + b_ + "` and `" + c_ + "` are the same material `" + a_ + "`";
    case Kind::RegistryUuid:
      return "ground_materials keys must be material names, not registry UUIDs. Key `" + a_ +
             "` looks like a registry id. Re-key each layer by its `features[].properties.material` value (" +
             std::string(kAcceptedNames) + "), and join the features that resolve to the same name.";
    case Kind::NotAMaterial:
      return "ground_materials layer `" + a_ + "` is not a material the simulation knows. Accepted names are: " +
             std::string(kAcceptedNames) +
             ". An unknown name reaches the model as an unknown material and produces a wrong thermal result.";
  }
  return {};
}

// Only ASCII A–Z are lowered and other bytes stay as they are, e.g. " Water " becomes "water".
std::string normalize_layer_name(std::string_view key) {
  std::string out(ql_base::unicode::trim_white_space(key));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<void, GroundLayerError> validate_ground_layers(std::string_view document) {
  namespace json = ql_base::json;
  json::PullReader r(document);
  auto next = r.peek();
  if (!next) return std::unexpected(GroundLayerError::invalid_json(next.error().message()));
  std::vector<std::string> keys;
  if (*next == json::Next::Object) {
    std::unordered_set<std::string> seen;
    if (auto ok = r.begin_object(); !ok) return std::unexpected(GroundLayerError::invalid_json(ok.error().message()));
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(GroundLayerError::invalid_json(key.error().message()));
      if (!*key) break;
      std::string k(**key);
      if (auto ok = r.skip_value(); !ok) return std::unexpected(GroundLayerError::invalid_json(ok.error().message()));
      // An exact repeated key is kept once at its first position; "Water" and "water" are distinct
      // keys here and later meet as a duplicate material.
      if (seen.insert(k).second) keys.push_back(std::move(k));
    }
  } else if (auto ok = r.skip_value(); !ok) {
    return std::unexpected(GroundLayerError::invalid_json(ok.error().message()));
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(GroundLayerError::invalid_json(ok.error().message()));
  if (*next != json::Next::Object) return std::unexpected(GroundLayerError::not_an_object());

  // The pointers refer to strings in keys, which is not changed while they are used.
  std::vector<std::pair<std::string, const std::string*>> materials;  // (normalised, key as written)
  for (const std::string& key : keys) {
    std::string n = normalize_layer_name(key);
    // A key of only white space normalises to empty and fails here.
    if (n.empty()) return std::unexpected(GroundLayerError::empty_name());
    if (std::find(GROUND_MATERIAL_NAMES.begin(), GROUND_MATERIAL_NAMES.end(), n) != GROUND_MATERIAL_NAMES.end()) {
      for (const auto& [earlier_n, earlier_key] : materials)
        if (earlier_n == n) return std::unexpected(GroundLayerError::duplicate_material(n, *earlier_key, key));
      materials.emplace_back(std::move(n), &key);
      continue;
    }
    // The UUID test uses the normalised name, but both messages quote the key as written.
    if (tiling::ground::is_registry_uuid(n)) return std::unexpected(GroundLayerError::registry_uuid(key));
    return std::unexpected(GroundLayerError::not_a_material(key));
  }
  return {};
}

}  // namespace ql_geo::ground_materials
