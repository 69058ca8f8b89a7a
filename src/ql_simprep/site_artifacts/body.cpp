/*
 * Turns a request body into the encoder's ArtifactInput by two routes that are meant to agree.
 * body_input walks an already parsed JSON tree. read_body streams the text once with a pull
 * reader: it reads mesh coordinates and indices straight into vectors and keeps other values as
 * raw spans that are parsed only when needed. Both routes read the three mesh groups in a fixed
 * order and then pass vegetation, ground materials, vegetation instances and sensors to read_rest,
 * so that part of the input is built by the same code. The preserve flag treats some nulls as
 * absent, lets booleans stand in for coordinates and keeps an empty vegetation group.
 */
#include "ql_simprep/site_artifacts/body.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <unordered_map>
#include <cmath>
#include <cstring>
#include <span>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"
#include "ql_geo/wire_index/wire_index.hpp"
#include "ql_simprep/site_artifacts/sensors.hpp"

namespace ql_simprep::site_artifacts::body {

namespace {

using encode::MeshIn;

// Upper bound on sensor points; a longer list is refused with a message naming both its length and
// this cap.
constexpr std::size_t kMaxSensorPoints = 300000;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string must_be_object(std::string_view label) { return std::string(label) + " must be an object"; }

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

// The mesh groups read from a body, in this order.
constexpr std::string_view kMeshGroups[] = {"geometries", "context-geometry", "ground-geometry"};

// Decodes one group's base64 instance block and narrows it. Each instance carries four
// little-endian f64 values (32 bytes), which become four f32 values (16 bytes). For 3 ids the
// decoded text must be exactly 96 bytes, which gives 12 doubles and a 48-byte result.
std::expected<std::vector<std::uint8_t>, std::string> instance_values(const json::Value& bin, std::size_t ids) {
  if (!bin.is_string()) return fail("vegetation instance group is invalid");
  const std::string& text = bin.as_string();
  auto shape = ql_base::base64::layout(text);
  if (!shape) return fail("vegetation instance group is invalid");
  // At most three quarters of a text already in memory.
  std::vector<std::uint8_t> raw(shape->decoded_size);
  if (!ql_base::base64::decode_into(text, raw.data())) return fail("vegetation instance group is invalid");
  // The division check keeps 32 * ids from wrapping before the length is compared.
  if (ids > SIZE_MAX / 32 || raw.size() != 32 * ids) return fail("vegetation instance count or byte length is invalid");
  std::vector<std::uint8_t> out(raw.size() / 2);
  // k counts 8-byte doubles; each one is loaded as raw bits, narrowed to float and stored as 4
  // bytes at the same ordinal in out.
  for (std::size_t k = 0; k < raw.size() / 8; ++k) {
    const double x = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(raw.data() + 8 * k));
    ql_base::le::store<std::uint32_t>(out.data() + 4 * k, std::bit_cast<std::uint32_t>(static_cast<float>(x)));
  }
  return out;
}

// Checks the vegetation-instances object and rebuilds it in the encoder's shape. The instance
// values of every group are appended to one byte list in group order, and the document keeps only
// each group's template and ids, under a camel-cased version key. In preserve mode a missing
// groups member is allowed and yields an empty groups array.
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
      // Every id must be a string; the number of ids fixes the expected byte length of the group's
      // block.
      for (const json::Value& id : ids->as_array())
        if (!id.is_string()) return fail("vegetation instance group is invalid");
      auto values = instance_values(*bin, ids->as_array().size());
      if (!values) return std::unexpected(std::move(values.error()));
      instances.values.insert(instances.values.end(), values->begin(), values->end());
      // Records and value bytes are appended in the same group order, so ids and their value
      // records stay aligned across groups.
      records.emplace_back(json::Object{{"template", *name}, {"ids", *ids}});
    }
  }
  instances.document =
      json::Value(json::Object{{"registryVersion", *version}, {"groups", json::Value(std::move(records))}});
  input.instances = std::move(instances);
  return {};
}

// A JSON null counts as absent for both members in either mode. Normals alone are refused, and the
// point cap is checked before any normals are read.
std::expected<void, std::string> read_sensors(const json::Value* points, const json::Value* normals,
                                              encode::ArtifactInput& input) {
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

// Keeps the mesh object's other members in their order and with their values; this is used as the
// mesh's attributes.
json::Value attributes(const json::Object& members) {
  json::Object out;
  for (const json::Member& m : members)
    if (m.key != "coordinates" && m.key != "indices") out.push_back(m);
  return json::Value(std::move(out));
}

// Tree-route mesh reader. Coordinates are checked before indices, so a mesh with both wrong
// reports its coordinates. The non-object message names only the id, which matches the one
// MeshText gives.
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
  // Example: with accept_booleans, [0, true, 2.5] gives 0.0, 1.0, 2.5; without it, true fails the
  // mesh.
  for (const json::Value& c : coordinates->as_array()) {
    double x;
    if (c.is_number())
      x = c.to_double();
    else if (accept_booleans && c.is_bool())
      x = c.as_bool() ? 1.0 : 0.0;
    else
      return bad("coordinates must contain finite numbers");
    // Also refuses numbers whose double value is not finite.
    if (!std::isfinite(x)) return bad("coordinates must contain finite numbers");
    mesh.coordinates.push_back(x);
  }
  const json::Value* indices = member(value, "indices");
  if (!indices || !indices->is_array()) return bad("indices must contain uint32 integers");
  // The wire_index reader decides index validity; any failure it reports is given this single
  // message.
  auto read = ql_geo::wire_index::indices_from_json(indices->as_array());
  if (!read) return bad("indices must contain uint32 integers");
  mesh.indices = std::move(*read);
  mesh.attributes = attributes(value.as_object());
  mesh.id = std::string(id);
  return mesh;
}

namespace {

// The members of a body that the reader uses after its mesh groups, or null where absent.
struct Rest {
  const json::Value* vegetation = nullptr;
  const json::Value* ground = nullptr;
  const json::Value* instances = nullptr;
  const json::Value* points = nullptr;
  const json::Value* normals = nullptr;
};

// Reads one mesh group object into a named list of meshes in member order. The first failing mesh
// ends the read, and its message is returned. preserve also switches on boolean coordinates.
std::expected<void, std::string> read_group(std::string_view name, const json::Value& group, bool preserve,
                                            encode::ArtifactInput& input) {
  if (!group.is_object()) return fail(must_be_object("geometry group " + std::string(name)));
  std::vector<MeshIn> meshes;
  meshes.reserve(group.as_object().size());
  for (const json::Member& m : group.as_object()) {
    auto mesh = mesh_from_value_with_bool(name, m.key, m.value, preserve);
    if (!mesh) return std::unexpected(std::move(mesh.error()));
    meshes.push_back(std::move(*mesh));
  }
  // Groups are appended in call order, and that order becomes the group order of the frame.
  input.groups.emplace_back(std::string(name), std::move(meshes));
  return {};
}

// Vegetation, ground materials, vegetation instances and sensors, in this order.
std::expected<void, std::string> read_rest(const Rest& rest, bool preserve, encode::ArtifactInput& input) {
  std::vector<encode::SourceEntry> points;
  // In preserve mode an explicit null vegetation is skipped; otherwise a null reaches the object
  // check and fails.
  if (const json::Value* vegetation = rest.vegetation; vegetation && !(preserve && vegetation->is_null())) {
    if (!vegetation->is_object()) return fail(must_be_object("vegetation"));
    std::vector<MeshIn> meshes;
    for (const json::Member& m : vegetation->as_object()) {
      // Point features are not meshes. They are collected as source entries that point into the
      // vegetation object, so that object must outlive the input.
      if (ql_geo::binary_geometry::validate::is_point_feature(m.value)) {
        points.push_back({m.key, &m.value});
        continue;
      }
      auto mesh = mesh_from_value_with_bool("vegetation", m.key, m.value, preserve);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      meshes.push_back(std::move(*mesh));
    }
    // Without preserve, a vegetation object that holds only Point features adds no mesh group.
    if (!meshes.empty() || preserve) input.groups.emplace_back("vegetation", std::move(meshes));
  }

  // Unlike vegetation, a null ground-materials is not skipped in preserve mode; it fails the
  // object check.
  if (const json::Value* ground = rest.ground) {
    if (!ground->is_object()) return fail(must_be_object("ground-materials"));
    std::vector<encode::SourceEntry> entries;
    entries.reserve(ground->as_object().size());
    for (const json::Member& m : ground->as_object()) entries.push_back({m.key, &m.value});
    input.sources.emplace_back("ground-materials", std::move(entries));
  }
  // Vegetation points always follow ground materials in the source list, whatever their order in
  // the body.
  if (!points.empty()) input.sources.emplace_back("vegetation", std::move(points));

  if (const json::Value* instances = rest.instances; instances && !(preserve && instances->is_null()))
    if (auto ok = read_instances(*instances, preserve, input); !ok) return ok;

  if (auto ok = read_sensors(rest.points, rest.normals, input); !ok) return ok;
  // Set to false whichever route read the body, so encode_frame may weld these meshes.
  input.preserve_shape = false;
  return {};
}

// The streaming reader of one mesh object of a validated body: coordinates and indices go
// straight into their lists, attributes are parsed member by member. A key given twice counts
// once, at its first place, with its last value, as in a parsed body.
class MeshText {
 public:
  // group and id are held as views; the strings they name must outlive this reader.
  MeshText(std::string_view group, std::string_view id, bool booleans) : group_(group), id_(id), booleans_(booleans) {}

  // Reads the mesh value at the reader's position into `mesh`. The outer error is a syntax fault
  // of the text; the inner one the mesh's own fault, found once the value has been read whole.
  std::expected<std::optional<std::string>, json::Error> read(json::PullReader& r, MeshIn& mesh) {
    // A non-object value is skipped whole so the pull reader stays in step. Its fault is returned
    // as the inner result, not as an error.
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != json::Next::Object) {
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      return must_be_object("mesh " + std::string(id_));
    }
    if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
    std::optional<bool> coordinates_ok;
    std::optional<bool> indices_ok;
    Attributes attributes;
    std::unordered_map<std::string, std::size_t> attribute_at;
    // next_key yields an empty optional once the object closes.
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == "coordinates") {
        // A repeated coordinates key clears and refills the list, so its last value counts; the
        // same holds for indices.
        auto ok = coordinates(r, mesh.coordinates);
        if (!ok) return std::unexpected(std::move(ok.error()));
        coordinates_ok = *ok;
      } else if (**key == "indices") {
        auto ok = indices(r, mesh.indices);
        if (!ok) return std::unexpected(std::move(ok.error()));
        indices_ok = *ok;
      } else {
        std::string name(**key);
        // Attribute values are kept as raw text spans into the body and parsed only after the
        // whole mesh has been read.
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        const std::size_t at = find_attribute(attributes, attribute_at, name);
        // A repeated attribute keeps its first slot and takes the later text.
        if (at != attributes.size()) {
          attributes[at].second = *raw;
        } else {
          // Once find_attribute has built the table, each new name must be added to it as well;
          // before that, the scan covers it.
          if (!attribute_at.empty()) attribute_at.emplace(name, attributes.size());
          attributes.emplace_back(std::move(name), *raw);
        }
      }
    }
    // A missing key fails the same way as bad content, and coordinates are checked first, as in
    // the tree route.
    if (!coordinates_ok || !*coordinates_ok) return bad("coordinates must contain finite numbers");
    if (!indices_ok || !*indices_ok) return bad("indices must contain uint32 integers");
    json::Object members;
    members.reserve(attributes.size());
    for (auto& [name, raw] : attributes) {
      // A parse failure here travels as a json::Error, the same channel as a syntax fault.
      auto value = json::parse(raw);
      if (!value) return std::unexpected(std::move(value.error()));
      members.push_back({std::move(name), std::move(*value)});
    }
    mesh.attributes = json::Value(std::move(members));
    mesh.id = std::string(id_);
    // An empty inner optional means the mesh was read without fault.
    return std::optional<std::string>{};
  }

 private:
  using Attributes = std::vector<std::pair<std::string, std::string_view>>;

  // The place of `name` among the attributes read so far, or their count. A mesh with many
  // attributes switches from a scan to a table, so a repeated key keeps the read linear.
  static std::size_t find_attribute(const Attributes& attributes, std::unordered_map<std::string, std::size_t>& index,
                                    const std::string& name) {
    // Example: with 15 attributes stored, a lookup scans them. Once 16 are stored, the next lookup
    // fills the table with all 16, and later lookups and insertions go through the table.
    if (index.empty()) {
      if (attributes.size() < 16) {
        for (std::size_t a = 0; a < attributes.size(); ++a)
          if (attributes[a].first == name) return a;
        return attributes.size();
      }
      for (std::size_t a = 0; a < attributes.size(); ++a) index.emplace(attributes[a].first, a);
    }
    const auto it = index.find(name);
    return it == index.end() ? attributes.size() : it->second;
  }

  // Worded like the tree route's messages so that both routes fail with the same text.
  std::optional<std::string> bad(const char* what) const {
    return std::string(group_) + " mesh " + std::string(id_) + " " + what;
  }

  // Reads one value into `out`; false when it is not an array of acceptable elements.
  template <class Accept, class PushBool>
  static std::expected<bool, json::Error> numbers(json::PullReader& r, Accept&& accept, bool booleans,
                                                  PushBool&& push_bool) {
    // Always consumes exactly one value. A non-array, or an array with any unacceptable element,
    // gives false rather than an error, and the array is still read to its end so the reader stays
    // aligned.
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != json::Next::Array) {
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      return false;
    }
    if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
    bool ok = true;
    for (;;) {
      // accept is evaluated before the &&, so every number is still passed to it after an earlier
      // fault.
      auto done = r.numbers_in_array([&](const json::Number& n) { ok = accept(n) && ok; });
      if (!done) return std::unexpected(std::move(done.error()));
      // done is true once the array closes; false means a non-number stopped the run of numbers.
      if (*done) return ok;
      auto next = r.peek();
      if (!next) return std::unexpected(std::move(next.error()));
      // Accepted booleans go through push_bool at their place in the array; any other non-number
      // marks the array bad and is skipped.
      if (booleans && *next == json::Next::Bool) {
        auto b = r.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        push_bool(*b);
      } else {
        ok = false;
        if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      }
    }
  }

  // Non-finite numbers are still appended, so out keeps the array's order; only the returned flag
  // reports the fault.
  std::expected<bool, json::Error> coordinates(json::PullReader& r, std::vector<double>& out) {
    out.clear();
    return numbers(
        r,
        [&](const json::Number& n) {
          const double x = n.to_double();
          out.push_back(x);
          return std::isfinite(x);
        },
        booleans_, [&](bool b) { out.push_back(b ? 1.0 : 0.0); });
  }

  std::expected<bool, json::Error> indices(json::PullReader& r, std::vector<std::uint32_t>& out) {
    out.clear();
    return numbers(
        r,
        [&](const json::Number& n) {
          // Only non-negative integers read as U64 and no larger than 4294967295 pass. For
          // example, -1 and 4294967296 both fail.
          if (n.kind != json::NumberKind::U64 || n.u > 0xFFFFFFFFull) return false;
          out.push_back(static_cast<std::uint32_t>(n.u));
          return true;
        },
        false, [](bool) {});
  }

  std::string_view group_;
  std::string_view id_;
  bool booleans_;
};

}  // namespace

// Tree route. A group that is absent, or null in preserve mode, adds nothing; a null in the other
// mode fails as a non-object.
std::expected<BodyInput, std::string> body_input(const json::Value& body, bool preserve) {
  BodyInput out;
  for (std::string_view name : kMeshGroups) {
    const json::Value* group = member(body, name);
    if (!group || (preserve && group->is_null())) continue;
    if (auto ok = read_group(name, *group, preserve, out.input); !ok) return std::unexpected(std::move(ok.error()));
  }
  const Rest rest{member(body, "vegetation"), member(body, "ground-materials"), member(body, "vegetation-instances"),
                  member(body, "sensor-points"), member(body, "sensor-normals")};
  if (auto ok = read_rest(rest, preserve, out.input); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

namespace {

// A mesh group as read from the text: every member's mesh or its fault, in member order.
struct GroupText {
  // present: the key appeared; null: its value was null; object: its value was an object. A
  // present group that is neither null nor an object is reported later as a non-object.
  bool present = false;
  bool null = false;
  bool object = false;
  std::vector<std::pair<std::string, std::expected<MeshIn, std::string>>> members;
};

// Reads one group value. Syntax faults return at once, while each member's mesh fault is stored
// with that member.
std::expected<GroupText, json::Error> read_group_text(json::PullReader& r, std::string_view name, bool preserve) {
  GroupText g;
  g.present = true;
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    g.null = true;
    return g;
  }
  // object stays false, so the caller reports the fault only after the whole text has been read.
  if (*k != json::Next::Object) {
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    return g;
  }
  g.object = true;
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  std::unordered_map<std::string, std::size_t> at;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string id(**key);
    MeshIn mesh;
    // preserve switches on boolean coordinates for each mesh, as in read_group.
    auto fault = MeshText(name, id, preserve).read(r, mesh);
    if (!fault) return std::unexpected(std::move(fault.error()));
    std::expected<MeshIn, std::string> read = *fault ? std::expected<MeshIn, std::string>(std::unexpect, std::move(**fault))
                                                     : std::expected<MeshIn, std::string>(std::move(mesh));
    // A repeated id keeps its first place and takes the later mesh.
    auto [it, fresh] = at.try_emplace(id, g.members.size());
    if (fresh)
      g.members.emplace_back(std::move(id), std::move(read));
    else
      g.members[it->second].second = std::move(read);
  }
  return g;
}

}  // namespace

// Text route. Its steps are ordered so that its failures match body_input's: syntax first, then
// group faults in group order, then read_rest.
std::expected<ReadBody, std::string> read_body(std::string_view text, bool preserve) {
  json::PullReader r(text);
  auto kind = r.peek();
  // A failed peek also lands here, so validate supplies the syntax message.
  if (!kind || *kind != json::Next::Object) {
    // Whatever the text's first value, a syntax fault anywhere in it comes first.
    if (auto ok = json::validate(text); !ok) return fail(ok.error().message());
    return fail("body must be a JSON object");
  }
  if (auto e = r.begin_object(); !e) return fail(e.error().message());
  static constexpr std::string_view kKeys[] = {"geometries",           "context-geometry", "ground-geometry",
                                               "vegetation",           "ground-materials", "vegetation-instances",
                                               "sensor-points",        "sensor-normals"};
  // One pass over the text: mesh groups are read as they come (every syntax fault ends the read
  // at once, the groups' own faults are kept for later), other values are kept as spans. The
  // last of a repeated key counts.
  std::array<GroupText, 3> groups;
  std::array<std::optional<std::string_view>, 8> spans;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error().message());
    if (!*key) break;
    // at is the key's place in kKeys, or 8 when the key is unknown. For example, "sensor-points"
    // gives 6, while an unknown key gives 8 and its value is only skipped.
    const auto at = static_cast<std::size_t>(std::find(std::begin(kKeys), std::end(kKeys), **key) - std::begin(kKeys));
    if (at < 3) {
      auto g = read_group_text(r, kKeys[at], preserve);
      if (!g) return fail(g.error().message());
      // A repeated group key replaces the earlier read whole, so the last occurrence counts.
      groups[at] = std::move(*g);
      continue;
    }
    auto raw = r.raw_value();
    if (!raw) return fail(raw.error().message());
    if (at < std::size(kKeys)) spans[at] = *raw;
  }
  if (auto e = r.finish(); !e) return fail(e.error().message());

  ReadBody out;
  // The fixed order 0..2 matches kMeshGroups, so group order does not depend on the key order in
  // the text.
  for (std::size_t g = 0; g < 3; ++g) {
    GroupText& group = groups[g];
    if (!group.present || (preserve && group.null)) continue;
    if (!group.object) return fail(must_be_object("geometry group " + std::string(kKeys[g])));
    std::vector<MeshIn> meshes;
    meshes.reserve(group.members.size());
    for (auto& [id, mesh] : group.members) {
      // The first faulty member in member order decides the message, as read_group stops at its
      // first fault.
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      meshes.push_back(std::move(*mesh));
    }
    // Releases the group's record once its meshes have been moved out.
    group = GroupText{};
    out.body.input.groups.emplace_back(std::string(kKeys[g]), std::move(meshes));
  }
  // Each kept span is parsed into a value owned by out.held. Using unique_ptr keeps the addresses
  // stable while held grows and when out is moved, which matters because read_rest stores pointers
  // into these values.
  auto hold = [&](std::size_t k) -> const json::Value* {
    if (!spans[k]) return nullptr;
    auto v = json::parse(*spans[k]);  // read whole above: cannot fail
    out.held.push_back(std::make_unique<json::Value>(v ? std::move(*v) : json::Value()));
    return out.held.back().get();
  };
  Rest rest;
  // Indices 3 to 7 are the kKeys places of the five members read_rest uses.
  rest.vegetation = hold(3);
  rest.ground = hold(4);
  rest.instances = hold(5);
  rest.points = hold(6);
  rest.normals = hold(7);
  if (auto ok = read_rest(rest, preserve, out.body.input); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace ql_simprep::site_artifacts::body
