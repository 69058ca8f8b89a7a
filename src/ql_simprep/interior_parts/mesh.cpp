/*
 * Turns one entity's mesh payload into world-space vertices and triangles. `entity_world_arrays`
 * checks that the entity has an object geometry, an object payload, a coordinates key and an
 * indices key. It then reads the vertices with `payload_coords` and the triangles with
 * `payload_faces`, which needs the vertex count to bound the indices. Next it places the vertices
 * by the entity's own position and rotation, and last applies the global transform's scale,
 * rotation and translation, in that order. Packed arms go through `b64_words`, which checks the
 * Base64 layout and the word length before it allocates a buffer.
 */
#include "ql_simprep/interior_parts/mesh.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "ql_base/base64/base64.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::interior_parts::mesh {

namespace json = ql_base::json;

namespace {

constexpr const char* kGeometry = "geometry";

// Label and rest are joined with no separator, so every `rest` passed here begins with ": ".
PartsError fail(std::string_view label, std::string_view rest) {
  std::string m;
  m.reserve(label.size() + rest.size());
  m.append(label);
  m.append(rest);
  return PartsError(std::move(m), kGeometry);
}

// A member read as f64 when it is a JSON number, else the default.
double number_or(const json::Value* object, std::string_view key, double fallback) noexcept {
  // A null object, or a member that is missing or not a number, gives the fallback.
  if (object == nullptr) return fallback;
  const json::Value* v = object->find(key);
  return v != nullptr && v->is_number() ? v->to_double() : fallback;
}

// Only the 64 data symbols count, so the padding '=' is not accepted here; that is why the last
// quad goes to the decoder.
bool in_alphabet(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The decoder's first fault of a text whose layout is sound, found without a buffer of the decoded
// size: every symbol of the body quads is checked in order, then the last quad is decoded alone.
std::optional<ql_base::base64::Fault> first_fault(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n == 0) return std::nullopt;
  const std::size_t body = n - 4;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_alphabet(c)) return ql_base::base64::Fault::invalid_symbol(c, i);
  }
  std::uint8_t tail[3];
  auto r = ql_base::base64::decode_into(text.substr(body), tail);
  if (r) return std::nullopt;
  auto f = r.error();
  f.offset += body;
  return f;
}

}  // namespace

std::array<double, 4> quaternion(const json::Value* rotation) noexcept {
  // A null or non-object rotation is the identity (0, 0, 0, 1); any missing component takes the
  // same default.
  if (rotation == nullptr || !rotation->is_object()) return {0.0, 0.0, 0.0, 1.0};
  return {number_or(rotation, "x", 0.0), number_or(rotation, "y", 0.0), number_or(rotation, "z", 0.0),
          number_or(rotation, "w", 1.0)};
}

// This is the unit-quaternion formula. A quaternion that is not unit length gives a matrix that is
// not a pure rotation. Example: q = (0, 0, 0.7071, 0.7071) gives rows (0, -1, 0), (1, 0, 0), (0,
// 0, 1), a quarter turn about z that maps x onto y.
std::array<std::array<double, 3>, 3> rotation_matrix(const std::array<double, 4>& q) noexcept {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  std::array<std::array<double, 3>, 3> r;
  r[0] = {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - z * w), 2.0 * (x * z + y * w)};
  r[1] = {2.0 * (x * y + z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - x * w)};
  r[2] = {2.0 * (x * z - y * w), 2.0 * (y * z + x * w), 1.0 - 2.0 * (x * x + y * y)};
  return r;
}

Vertex rotate(const std::array<std::array<double, 3>, 3>& r, const Vertex& v) noexcept {
  Vertex out;
  for (int i = 0; i < 3; ++i) {
    const double pz = v[2] * r[i][2];
    const double px = v[0] * r[i][0];
    const double py = v[1] * r[i][1];
    // The z product is added to the x plus y sum, never regrouped, so the rounding stays the fixed
    // order the grid digest depends on.
    out[i] = pz + (px + py);
  }
  return out;
}

void place(std::vector<Vertex>& vertices, const json::Value& geometry) {
  const json::Value* position = geometry.find("position");
  // A position that is not an object counts as missing, so the offset is zero.
  if (position != nullptr && !position->is_object()) position = nullptr;
  const double p[3] = {number_or(position, "x", 0.0), number_or(position, "y", 0.0), number_or(position, "z", 0.0)};
  const auto r = rotation_matrix(quaternion(geometry.find("rotation")));
  for (auto& v : vertices) {
    const Vertex w = rotate(r, v);
    v = {w[0] + p[0], w[1] + p[1], w[2] + p[2]};
  }
}

// The layout is checked first, so a malformed text is reported before any buffer exists. A decoded
// size that is not a multiple of 4 reports a symbol fault first, if there is one, and otherwise
// the length.
std::expected<std::vector<std::uint32_t>, PartsError> b64_words(std::string_view text, std::string_view label,
                                                                std::string_view field) {
  auto base64_fault = [&](const ql_base::base64::Fault& f) {
    std::string m(label);
    m += ": ";
    m += field;
    m += " base64: ";
    m += f.message();
    return PartsError(std::move(m), kGeometry);
  };
  const auto shape = ql_base::base64::layout(text);
  if (!shape) return std::unexpected(base64_fault(shape.error()));
  if (shape->decoded_size % 4 != 0) {
    // A fault of the symbols is still reported before the length, but no buffer is made for a
    // text that cannot be whole words.
    if (auto f = first_fault(text)) return std::unexpected(base64_fault(*f));
    std::string m(label);
    m += ": ";
    m += field;
    m += " byte length not divisible by 4";
    return std::unexpected(PartsError(std::move(m), kGeometry));
  }
  // The word buffer is exactly the decoded size (for example, 12 decoded bytes make 3 words), so
  // `decode_into` fills it completely through the byte view.
  std::vector<std::uint32_t> words(shape->decoded_size / 4);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
  if (auto r = ql_base::base64::decode_into(text, bytes); !r) return std::unexpected(base64_fault(r.error()));
  // Words travel little-endian. On a big-endian host each word is swapped so its value matches a
  // little-endian host.
  if constexpr (std::endian::native == std::endian::big)
    for (auto& w : words) w = __builtin_bswap32(w);
  return words;
}

std::expected<std::vector<Vertex>, PartsError> payload_coords(const json::Value& payload, std::string_view label) {
  std::vector<Vertex> out;
  const json::Value* bin = payload.find("coordinates_bin");
  // A string "coordinates_bin" takes precedence. One that is not a string falls through to
  // "coordinates".
  if (bin != nullptr && bin->is_string()) {
    auto words = b64_words(bin->as_string(), label, "coordinates_bin");
    if (!words) return std::unexpected(std::move(words.error()));
    if (words->size() % 3 != 0) return std::unexpected(fail(label, ": coordinates length not divisible by 3"));
    out.resize(words->size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        float f;
        // Each word's bits are taken as an f32 and widened to f64. Six words give two vertices.
        std::memcpy(&f, &(*words)[3 * i + k], 4);
        out[i][k] = static_cast<double>(f);
      }
    return out;
  }
  const json::Value* coords = payload.find("coordinates");
  if (coords == nullptr) return std::unexpected(fail(label, ": missing payload.coordinates"));
  if (!coords->is_array()) return std::unexpected(fail(label, ": coordinates not an array"));
  const auto& a = coords->as_array();
  // Every element is checked as numeric before the length, so a non-numeric error wins over a
  // length error.
  for (const auto& v : a)
    if (!v.is_number()) return std::unexpected(fail(label, ": non-numeric coordinate"));
  if (a.size() % 3 != 0) return std::unexpected(fail(label, ": coordinates length not divisible by 3"));
  out.resize(a.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {a[3 * i].to_double(), a[3 * i + 1].to_double(), a[3 * i + 2].to_double()};
  return out;
}

std::expected<std::vector<Triangle>, PartsError> payload_faces(const json::Value& payload, std::size_t vertex_count,
                                                                std::string_view label) {
  // The message shows the index as read, including a negative one.
  auto out_of_range = [&](std::int64_t index) {
    std::string m(label);
    m += ": index ";
    ql_base::numtext::push_i64(m, index);
    m += " out of range";
    return PartsError(std::move(m), kGeometry);
  };
  // vertex_count is at most a list length, so it fits a signed 64-bit value.
  const auto n = static_cast<std::int64_t>(vertex_count);
  std::vector<Triangle> out;
  const json::Value* bin = payload.find("indices_bin");
  if (bin != nullptr && bin->is_string()) {
    auto words = b64_words(bin->as_string(), label, "indices_bin");
    if (!words) return std::unexpected(std::move(words.error()));
    if (words->size() % 3 != 0) return std::unexpected(fail(label, ": indices length not divisible by 3"));
    out.resize(words->size() / 3);
    for (std::size_t i = 0; i < words->size(); ++i) {
      // Packed indices are read as signed 32-bit, so a word with its top bit set becomes negative
      // and is refused. For example, 0xFFFFFFFF reads as -1 and reports "index -1 out of range".
      const auto index = static_cast<std::int64_t>(static_cast<std::int32_t>((*words)[i]));
      if (index < 0 || index >= n) return std::unexpected(out_of_range(index));
      out[i / 3][i % 3] = static_cast<std::uint32_t>(index);
    }
    return out;
  }
  const json::Value* indices = payload.find("indices");
  if (indices == nullptr) return std::unexpected(fail(label, ": missing payload.indices"));
  if (!indices->is_array()) return std::unexpected(fail(label, ": indices not an array"));
  const auto& a = indices->as_array();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& v : a) {
    // Only integer kinds pass: a number stored as a float, even 1.0, is refused, and a u64 above
    // the i64 maximum is refused as non-integer.
    const bool integer = v.kind() == json::Kind::I64 || (v.kind() == json::Kind::U64 && v.as_u64() <= kMax);
    if (!integer) return std::unexpected(fail(label, ": non-integer index"));
  }
  if (a.size() % 3 != 0) return std::unexpected(fail(label, ": indices length not divisible by 3"));
  out.resize(a.size() / 3);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t index = a[i].kind() == json::Kind::I64 ? a[i].as_i64() : static_cast<std::int64_t>(a[i].as_u64());
    if (index < 0 || index >= n) return std::unexpected(out_of_range(index));
    // Below the vertex count, which u32 holds for every mesh that a triangle can index (an index
    // above u32 would need more vertices than a request of this size can carry).
    if (index > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return std::unexpected(out_of_range(index));
    out[i / 3][i % 3] = static_cast<std::uint32_t>(index);
  }
  return out;
}

// A missing structure gives an empty optional, not an error. Only the presence of the keys is
// checked here, so a malformed coordinates or indices value surfaces as an error from the readers.
std::expected<std::optional<WorldMesh>, PartsError> entity_world_arrays(const json::Value& entity,
                                                                        const json::Value* global_transform) {
  if (!entity.is_object()) return std::optional<WorldMesh>{};
  const json::Value* geometry = entity.find("geometry");
  if (geometry == nullptr || !geometry->is_object()) return std::optional<WorldMesh>{};
  const json::Value* payload = geometry->find("payload");
  if (payload == nullptr || !payload->is_object()) return std::optional<WorldMesh>{};
  const bool has_coords = payload->find("coordinates") != nullptr || payload->find("coordinates_bin") != nullptr;
  const bool has_faces = payload->find("indices") != nullptr || payload->find("indices_bin") != nullptr;
  if (!has_coords || !has_faces) return std::optional<WorldMesh>{};

  WorldMesh m;
  auto vertices = payload_coords(*payload, "entity");
  if (!vertices) return std::unexpected(std::move(vertices.error()));
  m.vertices = std::move(*vertices);
  auto faces = payload_faces(*payload, m.vertices.size(), "entity");
  if (!faces) return std::unexpected(std::move(faces.error()));
  m.triangles = std::move(*faces);

  // The entity's own placement comes before the global transform.
  place(m.vertices, *geometry);

  // The global transform is applied as scale, then rotation, then translation. Each step runs only
  // when its member has the right kind.
  if (global_transform != nullptr && global_transform->is_object()) {
    const json::Value* scale = global_transform->find("scale");
    if (scale != nullptr && scale->is_number() && !m.vertices.empty()) {
      const double s = scale->to_double();
      // A scale of 1 leaves the vertices untouched.
      if (s != 1.0)
        for (auto& v : m.vertices) v = {v[0] * s, v[1] * s, v[2] * s};
    }
    const json::Value* rotation = global_transform->find("rotation");
    if (rotation != nullptr && rotation->is_object()) {
      const auto r = rotation_matrix(quaternion(rotation));
      for (auto& v : m.vertices) v = rotate(r, v);
    }
    const json::Value* translation = global_transform->find("translation");
    if (translation != nullptr && translation->is_object()) {
      const double t[3] = {number_or(translation, "x", 0.0), number_or(translation, "y", 0.0),
                           number_or(translation, "z", 0.0)};
      for (auto& v : m.vertices) v = {v[0] + t[0], v[1] + t[1], v[2] + t[2]};
    }
  }
  return std::optional<WorldMesh>(std::move(m));
}

}  // namespace ql_simprep::interior_parts::mesh
