/*
 * Reads a {id: mesh} JSON object with a pull reader, capturing each mesh's members into a WireMesh
 * without a value tree; WireMesh::read later turns a capture into a ReadMesh through the shared
 * assembly steps. Each capture resets its slot first, so a repeated member keeps only its last
 * occurrence. Faults in the JSON itself end the read with the reader's error, while faults in a
 * mesh's content stay in the capture and are reported only by WireMesh::read.
 */
#include "ql_geo/mesh_wire/wire_mesh.hpp"

#include <unordered_map>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::mesh_wire {

namespace json = ql_base::json;
namespace as = assemble;

namespace {

template <class T>
using Result = std::expected<T, json::Error>;

// A non-string value is read past and leaves text absent, so a later non-string occurrence of the
// member clears an earlier string.
Result<values::StringOnly> capture_string(json::PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  values::StringOnly out;
  if (*next == json::Next::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    out.text.emplace(*s);
    return out;
  }
  if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
  return out;
}

Result<BinTag> capture_tag(json::PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next == json::Next::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return BinTag::from_string(*s);
  }
  // Rare: the tag's value is parsed so that it is shown exactly as the value-tree reader shows it.
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(raw.error());
  // Parsing the raw text gives from_value the value the tree reader would see, so null still means
  // Raw.
  auto value = json::parse(*raw);
  if (!value) return std::unexpected(value.error());
  return BinTag::from_value(*value);
}

// "coordinates": numbers straight into f64; other elements are parsed, dropped and flagged.
Result<void> capture_coordinates(json::PullReader& r, WireMesh& m) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  // Reset before anything else, so a non-array occurrence leaves coordinates absent even after an
  // earlier array.
  m.coordinates.reset();
  m.coordinates_non_numeric = false;
  if (*next != json::Next::Array) return r.skip_value();
  if (auto ok = r.begin_array(); !ok) return ok;
  std::vector<double> values;
  bool non_numeric = false;
  for (;;) {
    // Runs of numbers in one loop; the reader stops at any other element.
    auto ended = r.numbers_in_array([&](const json::Number& n) { values.push_back(n.to_double()); });
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    // A non-number element is skipped, not fatal: [1, "x", 2] keeps {1, 2} with the flag set, and
    // WireMesh::read then reports the non-numeric text.
    non_numeric = true;
    if (auto ok = r.skip_value(); !ok) return ok;
  }
  m.coordinates = std::move(values);
  m.coordinates_non_numeric = non_numeric;
  return {};
}

// "indices": wire indices straight into u32; after the first offence the rest is only parsed.
Result<void> capture_indices(json::PullReader& r, values::IndicesMember& out) {
  using State = values::IndicesMember::State;
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  out = values::IndicesMember{};
  if (*next != json::Next::Array) return r.skip_value();
  if (auto ok = r.begin_array(); !ok) return ok;
  out.state = State::List;
  for (;;) {
    // Runs of numbers in one loop; the reader stops at any other element.
    auto ended = r.numbers_in_array([&](const json::Number& n) {
      if (out.state != State::List) return;  // after the first offence the rest is only read
      if (n.kind != json::NumberKind::U64) {
        out.state = State::NonInteger;
      } else if (n.u > 0xFFFFFFFFull) {
        out.state = State::TooLarge;
        out.too_large = n.u;
      } else {
        out.list.push_back(static_cast<std::uint32_t>(n.u));
      }
    });
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (auto ok = r.skip_value(); !ok) return ok;
    // A non-number element counts as an offence only when none came before, so the first offence
    // decides the state.
    if (out.state == State::List) out.state = State::NonInteger;
  }
  // The partial list is dropped once any offence is recorded; only the state and too_large remain.
  if (out.state != State::List) out.list = {};
  return {};
}

Result<WireMesh> capture_mesh(json::PullReader& r) {
  WireMesh m;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The key is only compared before the member's value is captured, since the view lapses at the
    // reader's next read.
    const std::string_view k = **key;  // valid until the next read: compared first
    Result<void> ok;
    if (k == "coordinates") {
      ok = capture_coordinates(r, m);
    } else if (k == "indices") {
      ok = capture_indices(r, m.indices);
    } else if (k == "coordinates_bin" || k == "indices_bin") {
      auto& slot = k == "coordinates_bin" ? m.coordinates_bin : m.indices_bin;
      auto s = capture_string(r);
      if (s) slot = std::move(*s); else ok = std::unexpected(s.error());
    } else if (k == "coordinates_bin_encoding" || k == "indices_bin_encoding") {
      auto& slot = k == "coordinates_bin_encoding" ? m.coordinates_bin_encoding : m.indices_bin_encoding;
      auto t = capture_tag(r);
      if (t) slot = std::move(*t); else ok = std::unexpected(t.error());
    } else {
      ok = r.skip_value();
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return m;
}

}  // namespace

// Checks follow mesh::read's order: a string coordinates_bin wins over coordinates, the
// non-numeric flag comes before the length check, then indices, then finish's count and range
// checks.
std::expected<mesh::ReadMesh, std::string> WireMesh::read(WireMesh&& mesh) {
  using State = values::IndicesMember::State;
  as::Positions positions;
  if (mesh.coordinates_bin.text) {
    auto p = as::positions_from_blob(*mesh.coordinates_bin.text, mesh.coordinates_bin_encoding);
    if (!p) return std::unexpected(std::move(p.error()));
    positions = std::move(*p);
  } else if (mesh.coordinates) {
    if (mesh.coordinates_non_numeric) return std::unexpected(std::string(as::kNonNumericCoordinate));
    auto p = as::positions_from_values(*mesh.coordinates);
    if (!p) return std::unexpected(std::move(p.error()));
    positions = std::move(*p);
  } else {
    return std::unexpected(std::string(as::kMissingCoordinates));
  }
  // The f64 coordinate list is released once positions exist, before the indices are decoded.
  mesh.coordinates.reset();

  std::vector<std::uint32_t> indices;
  if (mesh.indices_bin.text) {
    auto i = as::indices_from_blob(*mesh.indices_bin.text, mesh.indices_bin_encoding);
    if (!i) return std::unexpected(std::move(i.error()));
    indices = std::move(*i);
  } else {
    switch (mesh.indices.state) {
      case State::Absent: return std::unexpected(std::string(as::kMissingIndices));
      case State::NonInteger: return std::unexpected(std::string(as::kNonIntegerIndex));
      case State::TooLarge: return std::unexpected(GeoError::wire_index_domain(mesh.indices.too_large).message());
      case State::List: indices = std::move(mesh.indices.list); break;
    }
  }
  return as::finish(std::move(positions), indices);
}

std::expected<WireMesh, json::Error> read_wire_mesh(json::PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  // Anything but an object is read past and gives an empty capture, which WireMesh::read reports
  // as missing coordinates, as mesh::read does for a non-object.
  if (*next == json::Next::Object) return capture_mesh(r);
  if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
  return WireMesh{};
}

std::expected<WireMeshes, json::Error> read_wire_meshes(json::PullReader& r) {
  WireMeshes out;
  std::unordered_map<std::string, std::size_t> position;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The key is copied before the mesh is read, because its view does not outlive the next read.
    std::string id(**key);
    auto mesh = read_wire_mesh(r);
    if (!mesh) return std::unexpected(mesh.error());
    // A repeated id keeps its first position and its last mesh: {a: X, b: Y, a: Z} gives [a: Z, b:
    // Y].
    if (auto [it, fresh] = position.try_emplace(id, out.size()); !fresh)
      out[it->second].second = std::move(*mesh);  // first position, last content
    else
      out.emplace_back(std::move(id), std::move(*mesh));
  }
  return out;
}

std::expected<WireMeshes, json::Error> read_wire_meshes(std::string_view text) {
  json::PullReader r(text);
  auto out = read_wire_meshes(r);
  if (!out) return out;
  // Even after a complete object, an error from the reader's finish is returned and no meshes are
  // given.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace ql_geo::mesh_wire
