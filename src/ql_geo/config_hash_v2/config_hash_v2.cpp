/*
 * Computes the v2 configuration hash of an analysis request and the hashes of its geometry groups.
 * `config_hash_v2` reads the control document's value fields against the model's field registry
 * and fills in server defaults. It then adds the caller's group hashes and digests a schedule
 * object of version, model, fields and groups. `config_group_hash` hashes one group's content:
 * building attributes without their mesh members, every group of two models as a plain document,
 * registered geometry groups by their own hash, and anything else as {"doc": value}. An empty
 * group hashes to the empty string.
 */
#include "ql_geo/config_hash_v2/config_hash_v2.hpp"

#include <array>
#include <optional>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "ql_geo/geometry_group_hash/geometry_group_hash.hpp"
#include "ql_schemas/field_meta/field_meta.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"

namespace ql_geo::config_hash_v2 {

namespace json = ql_base::json;
namespace fm = ql_schemas::field_meta;
using ql_base::debug_quote::quoted;

// Each message starts with the kind's tag and a colon, then the quoted names and detail.
std::string ConfigHashV2Error::message() const {
  switch (kind_) {
    case Kind::UnknownModel: return "unknown-model: unknown analysis model " + quoted(a_);
    case Kind::InvalidJson: return "invalid-json: " + a_ + " is not valid JSON: " + b_;
    case Kind::NotAnObject: return "not-an-object: " + a_ + " must be a JSON object";
    case Kind::UnknownKey:
      return "unknown-key: " + quoted(b_) + " is not a request field of " + quoted(a_) + " in the field registry";
    case Kind::GroupInControl:
      return "group-in-control: " + quoted(b_) + " of " + quoted(a_) +
             " is a geometry group: pass its hash in group_hashes, not its content in control";
    case Kind::NotAGroup:
      return "not-a-group: " + quoted(b_) + " of " + quoted(a_) + " is not a geometry group, it has no group hash";
    case Kind::GroupHashNotString: return "group-hash-not-string: group hash of " + quoted(b_) + " must be a string";
    case Kind::BadGroup: return "bad-group: " + quoted(a_) + ": " + b_;
  }
  return {};
}

namespace {

// Keys a model accepts that are absent from its field registry; they are passed over without error
// and never hashed.
struct InertRow {
  std::string_view model;
  std::span<const std::string_view> keys;
};

constexpr std::string_view kGround[] = {"ground-materials"};
constexpr std::string_view kSubtype[] = {"subtype"};
constexpr std::string_view kWind[] = {"ground-materials", "vegetation"};
constexpr std::string_view kDaylightFactor[] = {"geometries", "ground-materials"};
constexpr std::string_view kEnergyBalance[] = {"geometries", "ground-materials", "vegetation"};

// Models without a row have no inert keys.
constexpr std::array<InertRow, 9> kInert = {{
    {"sky-view-factors", kGround},
    {"direct-sun-hours", kGround},
    {"daylight-availability", kGround},
    {"solar-radiation", kGround},
    {"thermal-comfort-index", kSubtype},
    {"pedestrian-wind-comfort", kWind},
    {"wind-speed", kWind},
    {"daylight-factor", kDaylightFactor},
    {"energy-balance", kEnergyBalance},
}};

// The first entry of the model with the wire key.
const fm::FieldRecord* field(const fm::ModelEntry& model, std::string_view key) {
  // Blocks and records are searched in registry order; the first record with the key wins.
  for (const auto& block : model.blocks)
    for (const auto& record : block)
      if (record.key == key) return &record;
  return nullptr;
}

// Linear lookup of the first member with the key. The pointer is invalidated by any later
// push_back on the object.
json::Value* member(json::Object& object, std::string_view key) {
  for (auto& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Replaces the value in place, keeping the member's position, or appends it when absent.
void set(json::Object& object, std::string_view key, json::Value value) {
  if (json::Value* v = member(object, key))
    *v = std::move(value);
  else
    object.push_back({std::string(key), std::move(value)});
}

// The configuration digest of {"doc": v}.
std::string document_hash(json::Value value, std::size_t capacity) {
  json::Object doc;
  doc.push_back({"doc", std::move(value)});
  // The canonical digest covers the wrapper object, not the bare value; the capacity passed is the
  // caller's plus 16.
  return geo_hash::hex_lower(geo_hash_config::config_digest(json::Value(std::move(doc)), capacity + 16));
}

// Only null, [] and {} are empty, so "" or 0 are hashed like any other value.
bool empty_group(const json::Value& v) {
  return v.is_null() || (v.is_array() && v.as_array().empty()) || (v.is_object() && v.as_object().empty());
}

// Prefix match: "coordinates2" or "indicesX" are dropped as well.
bool mesh_member(std::string_view key) { return key.starts_with("coordinates") || key.starts_with("indices"); }

}  // namespace

std::span<const std::string_view> inert_keys(std::string_view model) noexcept {
  for (const auto& row : kInert)
    if (row.model == model) return row.keys;
  return {};
}

bool is_inert_key(std::string_view model, std::string_view key) noexcept {
  for (const auto k : inert_keys(model))
    if (k == key) return true;
  return false;
}

// `name` labels the document in invalid_json and not_an_object messages.
std::expected<json::Value, ConfigHashV2Error> parse_object(std::string_view name, std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(ConfigHashV2Error::invalid_json(name, value.error().message()));
  if (!value->is_object()) return std::unexpected(ConfigHashV2Error::not_an_object(name));
  return std::move(*value);
}

namespace {

// The control document's value fields, read member by member: a value field is read into a tree,
// every other member (the request's geometry among them) is only passed over, so no tree or copy
// of what the hash never reads is made. A key given twice keeps its last value (as the tree reader
// does). A fault of the keys is kept until the whole text has proved to be JSON, as a syntax fault
// anywhere in it is reported first.
struct ControlFields {
  json::Object fields;
  // Holds only the first key fault; later ones are not recorded.
  std::optional<ConfigHashV2Error> fault;
};

std::expected<ControlFields, ConfigHashV2Error> read_control(const fm::ModelEntry& model, std::string_view model_name,
                                                             std::string_view text) {
  auto invalid = [](const json::Error& e) { return ConfigHashV2Error::invalid_json("control_json", e.message()); };
  json::PullReader r(text);
  auto kind = r.peek();
  if (!kind) return std::unexpected(invalid(kind.error()));
  // A non-object is still read to the end, so "[1," reports invalid-json while "[1]" reports
  // not-an-object.
  if (*kind != json::Next::Object) {
    if (auto e = r.skip_value(); !e) return std::unexpected(invalid(e.error()));
    if (auto e = r.finish(); !e) return std::unexpected(invalid(e.error()));
    return std::unexpected(ConfigHashV2Error::not_an_object("control_json"));
  }
  if (auto e = r.begin_object(); !e) return std::unexpected(invalid(e.error()));
  ControlFields out;
  for (;;) {
    auto k = r.next_key();
    if (!k) return std::unexpected(invalid(k.error()));
    if (!*k) break;
    const std::string_view key = **k;
    const fm::FieldRecord* f = field(model, key);
    // Only value-class fields are built into trees; group, exclude and unknown members are
    // skipped.
    if (f && f->hash == fm::HashClass::Value) {
      std::string name(key);
      auto v = json::read_value(r);
      if (!v) return std::unexpected(invalid(v.error()));
      // A repeated key replaces the value but keeps the position of its first occurrence.
      if (json::Value* seen = member(out.fields, name)) *seen = std::move(*v);
      else out.fields.push_back({std::move(name), std::move(*v)});
      continue;
    }
    if (!out.fault) {
      // Registered exclude-class keys and unregistered inert keys pass silently. Group-class keys
      // and unknown keys become the kept fault.
      if (!f && !is_inert_key(model_name, key)) out.fault = ConfigHashV2Error::unknown_key(model_name, key);
      else if (f && f->hash == fm::HashClass::Group) out.fault = ConfigHashV2Error::group_in_control(model_name, key);
    }
    if (auto e = r.skip_value(); !e) return std::unexpected(invalid(e.error()));
  }
  // Rejects anything after the closing brace.
  if (auto e = r.finish(); !e) return std::unexpected(invalid(e.error()));
  // A null value field is as if absent.
  std::erase_if(out.fields, [](const json::Member& m) { return m.value.is_null(); });
  return out;
}

}  // namespace

std::expected<std::string, ConfigHashV2Error> config_hash_v2(std::string_view model_name, std::string_view control_json,
                                                             std::string_view group_hashes_json) {
  const fm::ModelEntry* model = fm::model_fields(model_name);
  if (!model) return std::unexpected(ConfigHashV2Error::unknown_model(model_name));
  // Errors are reported in this order: unknown model, control syntax, group_hashes syntax, then
  // the control's key fault.
  auto control = read_control(*model, model_name, control_json);
  if (!control) return std::unexpected(control.error());
  auto group_hashes = parse_object("group_hashes_json", group_hashes_json);
  if (!group_hashes) return std::unexpected(group_hashes.error());
  if (control->fault) return std::unexpected(std::move(*control->fault));

  json::Object& fields = control->fields;
  for (const auto& block : model->blocks)
    for (const auto& record : block) {
      // Because nulls were removed in `read_control`, an explicit null field also gets the server
      // default.
      if (record.hash != fm::HashClass::Value || !record.server_default || member(fields, record.key)) continue;
      // The committed defaults are valid JSON.
      auto value = json::parse(*record.server_default);
      // A default that fails to parse is left out without error.
      if (value) fields.push_back({std::string(record.key), std::move(*value)});
    }
  // partial-cells set to false forces emit-cell-tris to false, even over a true or absent value.
  // This applies only when the model registers emit-cell-tris as a value field.
  if (const json::Value* partial = member(fields, "partial-cells");
      partial && partial->is_bool() && !partial->as_bool()) {
    const fm::FieldRecord* emit = field(*model, "emit-cell-tris");
    if (emit && emit->hash == fm::HashClass::Value) set(fields, "emit-cell-tris", json::Value(false));
  }

  json::Object groups;
  // Group entries must be strings, and an empty string is dropped, as if the group were not given.
  // Exclude-class entries are ignored, inert unknown keys skipped, and value-class keys refused.
  for (auto& m : group_hashes->as_object()) {
    const fm::FieldRecord* f = field(*model, m.key);
    if (!f) {
      if (is_inert_key(model_name, m.key)) continue;
      return std::unexpected(ConfigHashV2Error::unknown_key(model_name, m.key));
    }
    switch (f->hash) {
      case fm::HashClass::Group:
        if (!m.value.is_string()) return std::unexpected(ConfigHashV2Error::group_hash_not_string(m.key));
        if (!m.value.as_string().empty()) groups.push_back({m.key, std::move(m.value)});
        break;
      case fm::HashClass::Exclude: break;
      case fm::HashClass::Value: return std::unexpected(ConfigHashV2Error::not_a_group(model_name, m.key));
    }
  }

  json::Object schedule;
  schedule.push_back({"version", json::Value(std::string("config-hash-v2"))});
  schedule.push_back({"model", json::Value(std::string(model_name))});
  schedule.push_back({"fields", json::Value(std::move(fields))});
  schedule.push_back({"groups", json::Value(std::move(groups))});
  // Fields hold the control's members in text order followed by defaults in registry order.
  return geo_hash::hex_lower(geo_hash_config::config_digest(json::Value(std::move(schedule)), control_json.size() + 256));
}

std::expected<std::string, ConfigHashV2Error> config_group_hash(std::string_view model_name, std::string_view name,
                                                                std::string_view group_json) {
  // The model is only checked to exist; it is not used further.
  if (!fm::model_fields(model_name)) return std::unexpected(ConfigHashV2Error::unknown_model(model_name));
  if (name == "building-attributes") {
    // Read straight from the text when it is an object: the mesh members are passed over without
    // ever being built.
    json::PullReader probe(group_json);
    // Only an object takes the streaming paths. Anything else, including invalid JSON, falls
    // through to the tree parser below.
    if (auto next = probe.peek(); next && *next == json::Next::Object) {
      if (auto runs = geo_hash_config::canonical_runs_split(group_json, true)) {
        // A large document, written in pieces on the pool.
        if (*runs == "{}") return std::string();
        constexpr std::string_view open = "{\"doc\":";
        geo_hash::Preimage pre(geo_hash::kConfigTag);
        // The declared length counts the 7-byte opening, the runs and the closing brace. For
        // example, 40 bytes of runs give 48.
        pre.u64(open.size() + runs->size() + 1);
        pre.bytes(open);
        for (const std::string_view r : runs->runs()) pre.bytes(r);
        pre.bytes("}");
        return geo_hash::hex_lower(pre.finish());
      }
      std::string text = "{\"doc\":";
      text.reserve(group_json.size() / 2 + 16);
      geo_hash_config::NumberMemo memo;
      auto ok = geo_hash_config::write_canonical_text(group_json, text, memo, true);
      if (!ok) return std::unexpected(ConfigHashV2Error::invalid_json("group_json", ok.error().message()));
      // The prefix {"doc": is 7 bytes, so the canonical group text starts at offset 7.
      if (std::string_view(text).substr(7) == "{}") return std::string();  // an empty object
      text += '}';
      geo_hash::Preimage pre(geo_hash::kConfigTag);
      pre.framed(text);
      return geo_hash::hex_lower(pre.finish());
    }
  }
  auto value = json::parse(group_json);
  if (!value) return std::unexpected(ConfigHashV2Error::invalid_json("group_json", value.error().message()));
  if (empty_group(*value)) return std::string();

  if (name == "building-attributes") {
    // Here a building-attributes value that is not empty and not an object is refused.
    if (!value->is_object())
      return std::unexpected(ConfigHashV2Error::bad_group("building-attributes", "not a JSON object keyed by building id"));
    // No mesh data of the buildings enters the hash.
    for (auto& building : value->as_object()) {
      if (!building.value.is_object()) {
        building.value = json::Value(json::Object{});
        continue;
      }
      auto& members = building.value.as_object();
      std::erase_if(members, [](const json::Member& m) { return mesh_member(m.key); });
    }
    return document_hash(std::move(*value), group_json.size());
  }
  // These two models hash every group as a plain document, so geometry group hashing is never
  // tried for them.
  if (model_name == "energy-balance" || model_name == "daylight-factor")
    return document_hash(std::move(*value), group_json.size());
  if (ql_schemas::geometry_groups::find_group(name)) {
    // A failing geometry group hash becomes bad_group. An empty result falls back to the document
    // hash below.
    auto hash = geometry_group_hash::geometry_group_hash(name, *value);
    if (!hash) return std::unexpected(ConfigHashV2Error::bad_group(name, hash.error().message()));
    if (*hash) return std::move(**hash);
  }
  return document_hash(std::move(*value), group_json.size());
}

}  // namespace ql_geo::config_hash_v2
