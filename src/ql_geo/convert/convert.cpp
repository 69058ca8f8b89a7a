/*
 * Moves flat meshes horizontally by the difference of two points and wraps a single mesh into a
 * .bim document, writing the JSON text by hand into a string. append_translated checks one mesh
 * completely before appending it; translate_meshes runs it over an already parsed array, and
 * translate_meshes_text runs it over a pull reader one mesh at a time. A missing mesh_id is
 * written as 0, and missing coordinates or indices are written as [].
 */
#include "ql_geo/convert/convert.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::convert {

namespace {

using ql_base::json::Value;

// A mesh that is not an object answers null for every key, so it is treated as a mesh with no
// members.
const Value* member(const Value& mesh, std::string_view key) { return mesh.is_object() ? mesh.find(key) : nullptr; }

// JSON has no NaN or infinity, so a non-finite value is written as null.
void push_double(std::string& out, double x) {
  if (std::isfinite(x))
    ql_base::numtext::push_rendered(out, x);
  else
    out += "null";
}

void push_mesh_id(std::string& out, const Value* id) {
  if (id != nullptr)
    ql_base::json::write_plain(out, *id);
  else
    out += '0';
}


// Appends one translated mesh, or answers its failure text.
std::optional<std::string_view> append_translated(std::string& out, const Value& mesh, double dx, double dy) {
  const Value* coordinates = member(mesh, "coordinates");
  if (coordinates != nullptr) {
    // Every check runs before anything is appended, so a failing mesh never leaves a partial
    // object behind its comma.
    if (!coordinates->is_array()) return "coordinates is not an array";
    for (const Value& c : coordinates->as_array())
      if (!c.is_number()) return "non-numeric coordinate";
    // Seven numbers fail here because 7 % 3 = 1; a mesh with no coordinates passes and gets an
    // empty array.
    if (coordinates->as_array().size() % 3 != 0) return "coordinates length not divisible by 3";
  }
  if (coordinates != nullptr) {
    // A shift that is not finite, or one that carries a coordinate past the largest double,
    // could only be written as null: a wrong mesh reported as moved.
    const auto& a = coordinates->as_array();
    // Only x and y are shifted, but z is still tested. For example, x = 1e308 with dx = 1e308
    // overflows to infinity and fails.
    for (std::size_t k = 0; k < a.size(); k += 3)
      if (!std::isfinite(a[k].to_double() + dx) || !std::isfinite(a[k + 1].to_double() + dy) ||
          !std::isfinite(a[k + 2].to_double()))
        return "translated coordinate is not finite";
  }
  out += "{\"mesh_id\":";
  push_mesh_id(out, member(mesh, "mesh_id"));
  out += ",\"coordinates\":[";
  if (coordinates != nullptr) {
    const auto& a = coordinates->as_array();
    for (std::size_t k = 0; k < a.size(); k += 3) {
      // Commas go between triples, not before the first one.
      if (k) out += ',';
      push_double(out, a[k].to_double() + dx);
      out += ',';
      push_double(out, a[k + 1].to_double() + dy);
      out += ',';
      push_double(out, a[k + 2].to_double());
    }
  }
  out += "],\"indices\":";
  if (const Value* indices = member(mesh, "indices"))
    ql_base::json::write_plain(out, *indices);
  else
    out += "[]";
  out += '}';
  return std::nullopt;
}

std::string mesh_failure(std::size_t i, std::string_view why) { return "mesh " + std::to_string(i) + ": " + std::string(why); }

}  // namespace

std::expected<std::string, std::string> translate_meshes(const ql_base::json::Array& meshes, double origin_x,
                                                         double origin_y, double destination_x,
                                                         double destination_y) {
  // With origin (10,5) and destination (12,2), dx = 2 and dy = −3, so the point (1,1,4) becomes
  // (3,−2,4).
  const double dx = destination_x - origin_x;
  const double dy = destination_y - origin_y;
  std::string out = "[";
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    if (i) out += ',';
    if (auto why = append_translated(out, meshes[i], dx, dy)) return std::unexpected(mesh_failure(i, *why));
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> translate_meshes_text(std::string_view text, double origin_x,
                                                              double origin_y, double destination_x,
                                                              double destination_y) {
  const double dx = destination_x - origin_x;
  const double dy = destination_y - origin_y;
  ql_base::json::PullReader r(text);
  if (auto e = r.begin_array(); !e) return std::unexpected(e.error().message());
  std::string out = "[";
  // A guess that the output runs about a quarter longer than the input, so the string rarely
  // regrows.
  out.reserve(text.size() + text.size() / 4 + 16);
  std::optional<std::string> failure;  // reported once the whole text is known to be JSON
  for (std::size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error().message());
    if (!*more) break;
    // After a mesh fails, the remaining meshes are only skipped, so a syntax error later in the
    // text still takes precedence over that failure.
    if (failure) {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error().message());
      continue;
    }
    auto mesh = ql_base::json::read_value(r);
    if (!mesh) return std::unexpected(mesh.error().message());
    if (i) out += ',';
    // Only the first failing mesh is kept, because later meshes are skipped.
    if (auto why = append_translated(out, *mesh, dx, dy)) failure = mesh_failure(i, *why);
  }
  // Rejects anything that follows the array.
  if (auto e = r.finish(); !e) return std::unexpected(e.error().message());
  if (failure) return std::unexpected(std::move(*failure));
  out += ']';
  return out;
}


std::string wrap_mesh_to_bim_file(const Value& mesh, std::string_view guid) {
  const Value* id = member(mesh, "mesh_id");
  std::string out = R"({"schema_version":"1.0.0","meshes":[{"mesh_id":)";
  push_mesh_id(out, id);
  out += ",\"coordinates\":";
  if (const Value* c = member(mesh, "coordinates"))
    ql_base::json::write_plain(out, *c);
  else
    out += "[]";
  out += ",\"indices\":";
  if (const Value* i = member(mesh, "indices"))
    ql_base::json::write_plain(out, *i);
  else
    out += "[]";
  out += R"(}],"elements":[{"mesh_id":)";
  push_mesh_id(out, id);
  // Each element is placed at the identity: a zero vector and the unit quaternion.
  out += R"(,"vector":{"x":0.0,"y":0.0,"z":0.0},"rotation":{"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0},"guid":)";
  ql_base::json::push_string(out, guid);
  // Every element gets the same fixed colour and an empty info object.
  out += R"(,"info":{},"color":{"r":76,"g":140,"b":43,"a":255}}]})";
  return out;
}

}  // namespace ql_geo::convert
