/*
 * Turns a VegetationMesh into a JSON value or appends it as compact JSON text, and checks a client
 * model's template indices into triangle faces. into_value and write_mesh_parts emit the same
 * members in the same order: mesh_id, coordinates, indices, then transmissivity when present. Both
 * write non-finite coordinates as null.
 */
#include "ql_simprep/vegetation_mesh/vegetation_mesh.hpp"

#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::vegetation_mesh {

namespace json = ql_base::json;
using vegetation::CorruptInstances;
using vegetation::VegetationError;

// Rvalue-qualified because the transmissivity value is moved out of the mesh.
json::Value VegetationMesh::into_value() && {
  json::Array coords;
  coords.reserve(coordinates.size() * 3);
  for (const auto& v : coordinates)
    for (const double c : v) {
      // Made in place: a temporary chosen by `?:` and moved in makes GCC 12 at -O3 report the
      // string and list members of that number-or-null as read uninitialised.
      if (std::isfinite(c))
        coords.emplace_back(c);
      else
        coords.emplace_back(nullptr);
    }
  json::Array idx;
  idx.reserve(faces.size() * 3);
  for (const auto& f : faces)
    for (const std::uint32_t i : f) idx.push_back(json::Value(std::uint64_t{i}));
  json::Object o;
  o.reserve(4);
  // A negative id is stored as a signed number and any other as unsigned, so 5 becomes an unsigned
  // 5.
  o.push_back({"mesh_id", mesh_id < 0 ? json::Value(mesh_id) : json::Value(static_cast<std::uint64_t>(mesh_id))});
  o.push_back({"coordinates", json::Value(std::move(coords))});
  o.push_back({"indices", json::Value(std::move(idx))});
  if (transmissivity) o.push_back({"transmissivity", std::move(*transmissivity)});
  return json::Value(std::move(o));
}

void write_mesh(std::string& out, const VegetationMesh& mesh) {
  // A held transmissivity is passed by address; an absent one is passed as nullptr, and the member
  // is then omitted.
  write_mesh_parts(out, mesh.mesh_id, mesh.coordinates, mesh.faces, mesh.transmissivity ? &*mesh.transmissivity : nullptr);
}

void write_mesh_parts(std::string& out, std::int64_t mesh_id, const std::vector<std::array<double, 3>>& vertices,
                      const Faces& faces, const json::Value* transmissivity) {
  out.append(R"({"mesh_id":)");
  ql_base::numtext::push_i64(out, mesh_id);
  out.append(R"(,"coordinates":[)");
  bool first = true;
  // buf holds one rendered number, and write_rendered returns the end of what it wrote, so the
  // appended length is end minus buf.
  char buf[ql_base::numtext::kMaxText];
  for (const auto& v : vertices) {
    for (const double c : v) {
      if (!first) out.push_back(',');
      first = false;
      if (std::isfinite(c)) {
        out.append(buf, static_cast<std::size_t>(ql_base::numtext::write_rendered(buf, c) - buf));
      } else {
        out.append("null");
      }
    }
  }
  out.append(R"(],"indices":[)");
  first = true;
  for (const auto& f : faces) {
    for (const std::uint32_t i : f) {
      if (!first) out.push_back(',');
      first = false;
      ql_base::numtext::push_u64(out, i);
    }
  }
  out.push_back(']');
  if (transmissivity) {
    out.append(R"(,"transmissivity":)");
    json::write_plain(out, *transmissivity);
  }
  out.push_back('}');
}

// The checks run in order (coordinate length, indices being an array, index length, then each
// index), and the first failure ends the check.
std::expected<Faces, VegetationError> template_faces(const vegetation::ClientModel& model) {
  const auto corrupt = [](std::string text) { return std::unexpected(VegetationError(CorruptInstances{std::move(text)})); };
  if (model.coordinates.size() % 3 != 0) return corrupt("template coordinates length is not a multiple of 3");
  if (!model.indices.is_array()) return corrupt("template indices are not an array");
  const auto& idx = model.indices.as_array();
  if (idx.size() % 3 != 0) return corrupt("template indices length is not a multiple of 3");
  const std::uint64_t vertices = model.coordinates.size() / 3;
  Faces faces;
  faces.reserve(idx.size() / 3);
  for (std::size_t k = 0; k < idx.size(); k += 3) {
    std::array<std::uint32_t, 3> f{};
    for (std::size_t j = 0; j < 3; ++j) {
      const auto& v = idx[k + j];
      // Only unsigned integers up to 0xFFFFFFFF pass, so negative or fractional indices fail.
      // Range is then checked: with 12 coordinates there are 4 vertices, so index 4 is refused.
      if (v.kind() != json::Kind::U64 || v.as_u64() > 0xFFFFFFFFULL) return corrupt("template index is not u32");
      if (v.as_u64() >= vertices) return corrupt("template index " + std::to_string(v.as_u64()) + " out of range");
      f[j] = static_cast<std::uint32_t>(v.as_u64());
    }
    faces.push_back(f);
  }
  return faces;
}

}  // namespace ql_simprep::vegetation_mesh
