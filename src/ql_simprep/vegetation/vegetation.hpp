// The one error type of the vegetation code: tree instancing and meshing raise it, and so does
// the boxing of a tile's trees. Its message is the text a host sees.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_simprep::vegetation {

struct EmptyRegistry {};
struct ModelNotFound {
  std::string model_id;
};
struct CorruptInstances {
  std::string message;
};
struct RegistryVersionMismatch {
  std::string instances_version;
  std::string decoder_version;
};
struct MalformedSheet {
  std::string sheet;  // written quoted in the message
  std::string field;  // "coordinates" or "indices"
  std::string detail;
};

class VegetationError {
 public:
  using Variant = std::variant<EmptyRegistry, ModelNotFound, CorruptInstances, RegistryVersionMismatch, MalformedSheet>;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  VegetationError(E&& e) : v_(std::forward<E>(e)) {}  // NOLINT: every variant is an error

  const Variant& variant() const noexcept { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

// One usable entry of a client model registry: a template mesh with the size it was modelled at.
struct ClientModel {
  std::vector<double> coordinates;  // x, y, z per vertex, grouped at use
  ql_base::json::Value indices;     // the "indices" array as read; checked when the template is used
  double height = 0.0;              // > 0
  double crown_diameter = 0.0;      // > 0
  std::int64_t mesh_id = 0;
  bool archetype = false;           // an archetype keeps its own size when a tree gives none
};

using ClientModels = std::vector<std::pair<std::string, ClientModel>>;

// The usable entries of "clientModels" (when an object) or of the document itself, in document
// order; entries that miss a requirement are skipped. None usable: EmptyRegistry.
std::expected<ClientModels, VegetationError> parse_client_models(const ql_base::json::Value& registry);

// The property keys read for a tree's height (the first two) and crown diameter (the other four).
inline constexpr std::array<std::string_view, 6> kDimensionKeys = {"height",   "height_m",   "crownDiameter",
                                                                   "diameter_crown", "diameter_m", "crown_m"};

// A dimension in metres: a number above 0, or a text such as " 12,5 M" that reads as one.
std::optional<double> parse_dim(const ql_base::json::Value* value);

// (height, crown diameter) of a tree: its own when given, else the archetype's size, else 6 x 4 m.
std::pair<double, double> resolve_dims(const ql_base::json::Object* properties, const ClientModel& model);

}  // namespace ql_simprep::vegetation
