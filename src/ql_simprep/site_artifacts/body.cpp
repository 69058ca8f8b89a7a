#include "ql_simprep/site_artifacts/body.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "ql_base/base64/base64.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"
#include "ql_geo/wire_index/wire_index.hpp"
#include "ql_simprep/site_artifacts/sensors.hpp"

namespace ql_simprep::site_artifacts::body {

namespace {

using encode::MeshIn;

constexpr std::size_t kMaxSensorPoints = 300000;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string must_be_object(std::string_view label) { return std::string(label) + " must be an object"; }

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

// The mesh groups read from a body, in this order.
constexpr std::string_view kMeshGroups[] = {"geometries", "context-geometry", "ground-geometry"};

std::expected<std::vector<std::uint8_t>, std::string> instance_values(const json::Value& bin, std::size_t ids) {
  if (!bin.is_string()) return fail("vegetation instance group is invalid");
  const std::string& text = bin.as_string();
  auto shape = ql_base::base64::layout(text);
  if (!shape) return fail("vegetation instance group is invalid");
  // At most three quarters of a text already in memory.
  std::vector<std::uint8_t> raw(shape->decoded_size);
  if (!ql_base::base64::decode_into(text, raw.data())) return fail("vegetation instance group is invalid");
  if (ids > SIZE_MAX / 32 || raw.size() != 32 * ids) return fail("vegetation instance count or byte length is invalid");
  std::vector<std::uint8_t> out(raw.size() / 2);
  for (std::size_t k = 0; k < raw.size() / 8; ++k) {
    const double x = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(raw.data() + 8 * k));
    ql_base::le::store<std::uint32_t>(out.data() + 4 * k, std::bit_cast<std::uint32_t>(static_cast<float>(x)));
  }
  return out;
}

std::expected<void, std::string> read_instances(const json::Value& value, bool preserve,
                                                encode::ArtifactInput& input) {
  if (!value.is_object()) return fail(must_be_object("vegetation-instances"));
  const json::Value* version = member(value, "registry-version");
  if (!version || !version->is_string()) return fail("vegetation-instances is invalid");
  const json::Value* groups = member(value, "groups");
  if (!groups && !preserve) return fail("vegetation-instances is invalid");
  if (groups && !groups->is_array()) return fail("vegetation-instances is invalid");
  encode::InstanceInput instances;
  json::Array records;
  if (groups) {
    for (const json::Value& group : groups->as_array()) {
      if (!group.is_object()) return fail(must_be_object("vegetation instance group"));
      const json::Value* name = member(group, "template");
      const json::Value* ids = member(group, "ids");
      const json::Value* bin = member(group, "instances_bin");
      if (!name || !name->is_string() || !ids || !ids->is_array() || !bin)
        return fail("vegetation instance group is invalid");
      for (const json::Value& id : ids->as_array())
        if (!id.is_string()) return fail("vegetation instance group is invalid");
      auto values = instance_values(*bin, ids->as_array().size());
      if (!values) return std::unexpected(std::move(values.error()));
      instances.values.insert(instances.values.end(), values->begin(), values->end());
      records.emplace_back(json::Object{{"template", *name}, {"ids", *ids}});
    }
  }
  instances.document =
      json::Value(json::Object{{"registryVersion", *version}, {"groups", json::Value(std::move(records))}});
  input.instances = std::move(instances);
  return {};
}

std::expected<void, std::string> read_sensors(const json::Value& body, encode::ArtifactInput& input) {
  const json::Value* points = member(body, "sensor-points");
  const json::Value* normals = member(body, "sensor-normals");
  if (points && points->is_null()) points = nullptr;
  if (normals && normals->is_null()) normals = nullptr;
  if (normals && !points) return fail("sensor-normals requires sensor-points");
  if (!points) return {};
  auto p = sensors::triples(*points, "sensor-points");
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->size() > kMaxSensorPoints)
    return fail("sensor-points length " + std::to_string(p->size()) + " exceeds the maximum of " +
                std::to_string(kMaxSensorPoints));
  encode::SensorInput s;
  s.points = std::move(*p);
  if (normals) {
    auto n = sensors::triples(*normals, "sensor-normals");
    if (!n) return std::unexpected(std::move(n.error()));
    s.normals = std::move(*n);
  }
  input.sensors = std::move(s);
  return {};
}

}  // namespace

json::Value attributes(const json::Object& members) {
  json::Object out;
  for (const json::Member& m : members)
    if (m.key != "coordinates" && m.key != "indices") out.push_back(m);
  return json::Value(std::move(out));
}

std::expected<MeshIn, std::string> mesh_from_value_with_bool(std::string_view group, std::string_view id,
                                                             const json::Value& value, bool accept_booleans) {
  if (!value.is_object()) return fail(must_be_object("mesh " + std::string(id)));
  auto bad = [&](const char* what) {
    return fail(std::string(group) + " mesh " + std::string(id) + " " + what);
  };
  MeshIn mesh;
  const json::Value* coordinates = member(value, "coordinates");
  if (!coordinates || !coordinates->is_array()) return bad("coordinates must contain finite numbers");
  mesh.coordinates.reserve(coordinates->as_array().size());
  for (const json::Value& c : coordinates->as_array()) {
    double x;
    if (c.is_number())
      x = c.to_double();
    else if (accept_booleans && c.is_bool())
      x = c.as_bool() ? 1.0 : 0.0;
    else
      return bad("coordinates must contain finite numbers");
    if (!std::isfinite(x)) return bad("coordinates must contain finite numbers");
    mesh.coordinates.push_back(x);
  }
  const json::Value* indices = member(value, "indices");
  if (!indices || !indices->is_array()) return bad("indices must contain uint32 integers");
  auto read = ql_geo::wire_index::indices_from_json(indices->as_array());
  if (!read) return bad("indices must contain uint32 integers");
  mesh.indices = std::move(*read);
  mesh.attributes = attributes(value.as_object());
  mesh.id = std::string(id);
  return mesh;
}

std::expected<BodyInput, std::string> body_input(const json::Value& body, bool preserve) {
  BodyInput out;
  encode::ArtifactInput& input = out.input;
  for (std::string_view name : kMeshGroups) {
    const json::Value* group = member(body, name);
    if (!group || (preserve && group->is_null())) continue;
    if (!group->is_object()) return fail(must_be_object("geometry group " + std::string(name)));
    std::vector<MeshIn> meshes;
    meshes.reserve(group->as_object().size());
    for (const json::Member& m : group->as_object()) {
      auto mesh = mesh_from_value_with_bool(name, m.key, m.value, preserve);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      meshes.push_back(std::move(*mesh));
    }
    input.groups.emplace_back(std::string(name), std::move(meshes));
  }

  std::vector<encode::SourceEntry> points;
  if (const json::Value* vegetation = member(body, "vegetation"); vegetation && !(preserve && vegetation->is_null())) {
    if (!vegetation->is_object()) return fail(must_be_object("vegetation"));
    std::vector<MeshIn> meshes;
    for (const json::Member& m : vegetation->as_object()) {
      if (ql_geo::binary_geometry::validate::is_point_feature(m.value)) {
        points.push_back({m.key, &m.value});
        continue;
      }
      auto mesh = mesh_from_value_with_bool("vegetation", m.key, m.value, preserve);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      meshes.push_back(std::move(*mesh));
    }
    if (!meshes.empty() || preserve) input.groups.emplace_back("vegetation", std::move(meshes));
  }

  if (const json::Value* ground = member(body, "ground-materials")) {
    if (!ground->is_object()) return fail(must_be_object("ground-materials"));
    std::vector<encode::SourceEntry> entries;
    entries.reserve(ground->as_object().size());
    for (const json::Member& m : ground->as_object()) entries.push_back({m.key, &m.value});
    input.sources.emplace_back("ground-materials", std::move(entries));
  }
  if (!points.empty()) input.sources.emplace_back("vegetation", std::move(points));

  if (const json::Value* instances = member(body, "vegetation-instances");
      instances && !(preserve && instances->is_null()))
    if (auto ok = read_instances(*instances, preserve, input); !ok) return std::unexpected(std::move(ok.error()));

  if (auto ok = read_sensors(body, input); !ok) return std::unexpected(std::move(ok.error()));
  input.preserve_shape = false;
  return out;
}

}  // namespace ql_simprep::site_artifacts::body
