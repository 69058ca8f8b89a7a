/*
 * Turns a site's mesh objects into reusable text: mesh_text writes every non-coordinate member
 * once as canonical JSON in JavaScript key order and decodes the triangle indices,
 * MeshGroup::prepare does this for each packed id looked up in a group document, and write_mesh
 * later splices freshly written coordinates into those texts for each tile. mesh_size_bound gives
 * the buffer size a tile needs before write_mesh runs, and mesh_group_hash combines the leaf
 * hashes of the meshes written into one group hash, or gives none.
 */
#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_geo::tiling::site_assign::arena::mesh_text {
namespace {

using ql_base::json::Value;

// The longest ECMAScript text of a finite double: a sign, "0.", five zeros and 17 digits.
constexpr std::size_t kMaxNumberText = 25;

// The coordinates as a JSON number array, written straight into the buffer.
void append_numbers(std::string& out, std::span<const double> values) {
  const std::size_t old = out.size();
  // Reserves the worst case of two brackets plus one number and one comma per value, then trims to
  // what was written; for 3 values that is 2 + 3 × 26 = 80 bytes past `old`.
  out.resize_and_overwrite(old + 2 + values.size() * (kMaxNumberText + 1), [&](char* base, std::size_t) {
    char* p = base + old;
    *p++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) *p++ = ',';
      const double x = values[i];
      if (std::isfinite(x)) {
        p = ql_base::numtext::write_js_number(p, x);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - base);
  });
}

// Only the length is checked here; the index values are not compared with any vertex count.
bool whole_triangles(const std::vector<std::uint32_t>& v) { return v.size() % 3 == 0; }

std::optional<std::vector<std::uint32_t>> read_indices(const Value& mesh) {
  // A string "indices_bin" takes precedence, so a mesh holding both forms is read from the blob
  // alone.
  if (const Value* bin = mesh.find("indices_bin"); bin && bin->is_string()) {
    auto v = packing::unpack_indices_enc(bin->as_string());
    if (v && whole_triangles(*v)) return std::move(*v);
    return std::nullopt;  // "indices" is not consulted behind a blob
  }
  if (const Value* arr = mesh.find("indices"); arr && arr->is_array()) {
    auto v = wire_index::indices_from_json(arr->as_array());
    if (v && whole_triangles(*v)) return std::move(*v);
  }
  return std::nullopt;
}

}  // namespace

std::expected<MeshText, std::string> mesh_text(const Value& mesh) {
  if (!mesh.is_object()) return std::unexpected(std::string("a mesh must be a JSON object"));
  MeshText out;
  out.member_texts.reserve(mesh.as_object().size());
  for (const auto& m : mesh.as_object()) {
    // These members are dropped because write_mesh emits a fresh "coordinates" member in their
    // place.
    if (m.key == "coordinates" || m.key == "coordinates_bin" || m.key == "coordinates_bin_encoding") continue;
    std::string text;
    json_js::write_canonical(text, m.value);
    out.member_texts.emplace_back(m.key, std::move(text));
  }
  // The sort is stable, so keys that compare equal stay in the object's own order.
  std::stable_sort(out.member_texts.begin(), out.member_texts.end(),
                   [](const MemberText& a, const MemberText& b) { return json_js::cmp_js_keys(a.first, b.first) < 0; });
  out.indices = read_indices(mesh);
  return out;
}

std::expected<MeshGroup, std::string> MeshGroup::prepare(std::span<const std::string> ids,
                                                         const id_map::IdMap& document, std::string_view group_key) {
  MeshGroup group;
  group.meshes.reserve(ids.size());
  for (const std::string& id : ids) {
    const Value* member = document.find(id);
    if (!member)
      return std::unexpected(std::string(group_key) + ": the packed site names " + ql_base::debug_quote::quoted(id) +
                             " but the group does not hold it");
    auto text = mesh_text(*member);
    // The first bad mesh ends the whole group with its error; none of the meshes prepared so far
    // are returned.
    if (!text) return std::unexpected(std::move(text.error()));
    group.meshes.push_back(std::move(*text));
  }
  return group;
}

void write_mesh(std::string& out, std::string_view id, std::span<const MemberText> member_texts,
                std::span<const double> coordinates) {
  ql_base::json::push_string(out, id);
  out += ":{";
  // `placed` records whether coordinates have been written, and `first` whether a comma is due.
  bool placed = false, first = true;
  const auto coordinates_member = [&] {
    if (!first) out.push_back(',');
    first = false;
    out += "\"coordinates\":";
    append_numbers(out, coordinates);
    placed = true;
  };
  for (const MemberText& m : member_texts) {
    // Coordinates go in front of the first key that sorts after "coordinates": with "attributes"
    // and "material" the output is attributes, coordinates, material.
    if (!placed && json_js::cmp_js_keys("coordinates", m.first) < 0) coordinates_member();
    if (!first) out.push_back(',');
    first = false;
    ql_base::json::push_string(out, m.first);
    out.push_back(':');
    out += m.second;
  }
  // This is reached when every key sorts before "coordinates", or when there are no member texts.
  if (!placed) coordinates_member();
  out.push_back('}');
}

std::size_t mesh_size_bound(std::string_view id, std::span<const MemberText> member_texts,
                            std::size_t coordinate_count) noexcept {
  // The 16 covers `"coordinates":` and its two brackets, and each coordinate is counted at the
  // longest number plus a comma.
  std::size_t n = ql_base::json::escaped_size(id) + 3 + 16 + coordinate_count * (kMaxNumberText + 1);
  for (const MemberText& m : member_texts) n += ql_base::json::escaped_size(m.first) + 2 + m.second.size();
  return n;
}

std::optional<std::string> mesh_group_hash(std::vector<std::optional<std::string>> leaves) {
  if (leaves.empty()) return std::nullopt;
  std::vector<std::string> children;
  children.reserve(leaves.size());
  for (auto& leaf : leaves) {
    // One missing leaf drops the whole group hash rather than hashing a partial set.
    if (!leaf) return std::nullopt;
    children.push_back(std::move(*leaf));
  }
  auto composed = geo_hash::compose_hash(std::span<const std::string>(children));
  if (!composed) return std::nullopt;
  return std::move(*composed);
}

}  // namespace ql_geo::tiling::site_assign::arena::mesh_text
