/*
 * Gives each vegetation error its host-facing text, then reads client model registries and tree
 * sizes. parse_client_models keeps the registry entries that read_model can turn into a template
 * mesh with a positive height and crown diameter. parse_dim reads one size from a number or a
 * loose metre text. resolve_dims tries the size keys in order for each dimension and falls back to
 * the model's size or fixed defaults.
 */
#include "ql_simprep/vegetation/vegetation.hpp"

#include "ql_base/debug_quote/quote.hpp"

namespace ql_simprep::vegetation {

namespace {

// std::visit needs an overload for every alternative, so a new error kind without a text here
// fails to compile.
struct Text {
  std::string operator()(const EmptyRegistry&) const { return "empty vegetation registry"; }
  std::string operator()(const ModelNotFound& e) const { return "vegetation model not found: " + e.model_id; }
  std::string operator()(const CorruptInstances& e) const { return "corrupt instances payload: " + e.message; }
  std::string operator()(const RegistryVersionMismatch& e) const {
    return "instances registry-version " + e.instances_version + " != decoder " + e.decoder_version +
           " \u2014 refusing to place wrong-sized trees";
  }
  std::string operator()(const MalformedSheet& e) const {
    return "ground-geometry sheet " + ql_base::debug_quote::quoted(e.sheet) + " has a malformed " + e.field + ": " +
           e.detail +
           ". Fix the sheet or omit the field \u2014 a malformed terrain sheet refuses the submission rather than "
           "silently seating every tree box on z = 0";
  }
};

}  // namespace

std::string VegetationError::message() const { return std::visit(Text{}, v_); }

}  // namespace ql_simprep::vegetation

#include <cmath>
#include <limits>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_simprep::vegetation {

namespace json = ql_base::json;

namespace {

// A linear scan that returns the first member with the key; later duplicates are never seen.
const json::Value* find(const json::Object& o, std::string_view key) noexcept {
  for (const auto& m : o)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::optional<ClientModel> read_model(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto& o = entry.as_object();
  const json::Value* height = find(o, "height");
  const json::Value* crown = find(o, "crownDiameter");
  const json::Value* mesh = find(o, "mesh");
  // Written as negations, so NaN sizes are rejected as well as zero and negative ones.
  if (!height || !height->is_number() || !(height->to_double() > 0.0)) return std::nullopt;
  if (!crown || !crown->is_number() || !(crown->to_double() > 0.0)) return std::nullopt;
  if (!mesh || !mesh->is_object()) return std::nullopt;
  const auto& m = mesh->as_object();
  const json::Value* mesh_id = find(m, "mesh_id");
  const json::Value* coordinates = find(m, "coordinates");
  const json::Value* indices = find(m, "indices");
  if (!mesh_id || !coordinates || !coordinates->is_array() || !indices || !indices->is_array()) return std::nullopt;
  ClientModel model;
  // mesh_id must be an integer that fits int64: a U64 above its maximum, a float or a text skips
  // the entry.
  if (mesh_id->kind() == json::Kind::I64) {
    model.mesh_id = mesh_id->as_i64();
  } else if (mesh_id->kind() == json::Kind::U64 &&
             mesh_id->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    model.mesh_id = static_cast<std::int64_t>(mesh_id->as_u64());
  } else {
    return std::nullopt;
  }
  model.coordinates.reserve(coordinates->as_array().size());
  for (const auto& c : coordinates->as_array()) {
    // A single non-number coordinate skips the whole entry.
    if (!c.is_number()) return std::nullopt;
    model.coordinates.push_back(c.to_double());
  }
  // Indices are kept as the raw JSON value; only their being an array is checked here.
  model.indices = *indices;
  model.height = height->to_double();
  model.crown_diameter = crown->to_double();
  // Only the key's presence counts, so "archetype": false still marks an archetype.
  model.archetype = find(o, "archetype") != nullptr;
  return model;
}

}  // namespace

std::expected<ClientModels, VegetationError> parse_client_models(const json::Value& registry) {
  if (!registry.is_object()) return std::unexpected(VegetationError(EmptyRegistry{}));
  const json::Object* map = &registry.as_object();
  // A "clientModels" object is read in place of the document; otherwise the document's own members
  // are tried as models, and read_model skips the ones that are not.
  if (const auto* c = find(*map, "clientModels"); c && c->is_object()) map = &c->as_object();
  ClientModels models;
  for (const auto& m : *map)
    if (auto model = read_model(m.value)) models.emplace_back(m.key, std::move(*model));
  if (models.empty()) return std::unexpected(VegetationError(EmptyRegistry{}));
  return models;
}

std::optional<double> parse_dim(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    const double d = value->to_double();
    if (d > 0.0) return d;
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  // " 12,5 M" is trimmed and lowercased to "12,5 m", loses its one trailing m and the space before
  // it, then becomes "12.5" and reads as 12.5.
  std::string text = ql_base::unicode::to_lower(ql_base::unicode::trim_white_space(value->as_string()));
  std::string_view t = text;
  if (!t.empty() && t.back() == 'm') t = ql_base::unicode::trim_white_space(t.substr(0, t.size() - 1));
  std::string number(t);
  // Every comma becomes a dot, not just the first.
  for (char& c : number)
    if (c == ',') c = '.';
  const auto d = ql_base::numtext::parse_decimal(number);
  if (d && *d > 0.0) return d;
  return std::nullopt;
}

std::pair<double, double> resolve_dims(const json::Object* properties, const ClientModel& model) {
  const auto first = [&](std::span<const std::string_view> keys) -> std::optional<double> {
    if (!properties) return std::nullopt;
    // Keys are tried in order, and a key whose value does not parse falls through to the next.
    for (const auto key : keys)
      if (auto d = parse_dim(find(*properties, key))) return d;
    return std::nullopt;
  };
  const auto h = first(std::span(kDimensionKeys).subspan(0, 2));
  const auto c = first(std::span(kDimensionKeys).subspan(2, 4));
  // A non-archetype model with only {"height_m": "8 m"} gives (8, 4); null properties give the
  // archetype's size or 6 × 4 m.
  return {h ? *h : (model.archetype ? model.height : 6.0), c ? *c : (model.archetype ? model.crown_diameter : 4.0)};
}

}  // namespace ql_simprep::vegetation
