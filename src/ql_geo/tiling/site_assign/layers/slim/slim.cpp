#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_geo::tiling::site_assign::layers::slim {
namespace {

using arena::mesh_text::MeshText;
using ql_base::json::Value;

// Words a failed read from the whole document: not an object, or the reader's own text.
std::string word_failure(std::string_view document, std::string_view label, const ql_base::json::Error& first) {
  auto whole = ql_base::json::parse(document);
  if (whole && !whole->is_object()) return std::string(label) + " must be a JSON object";
  return std::string(label) + ": " + (whole ? first.message() : whole.error().message());
}

struct RawMember {
  std::string id;
  std::string_view raw;
};

std::expected<std::vector<RawMember>, ql_base::json::Error> members_of(std::string_view document) {
  std::vector<RawMember> out;
  ql_base::json::PullReader r(document);
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string id(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.push_back({std::move(id), *raw});
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace

std::expected<PreparedMeshGroup, std::string> read_mesh_group(const SiteAssignment& assignment, bool context,
                                                              std::string_view document, std::string_view label) {
  const PackedGroup& group = context ? assignment.context_geometry : assignment.buildings;
  const std::string_view group_key = context ? "context-geometry" : "geometries";

  auto members = members_of(document);
  if (!members) return std::unexpected(word_failure(document, label, members.error()));

  // Packed positions per id (ids may repeat), as ranges of one sorted position list.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> positions_of;
  std::vector<std::size_t> positions(group.size());
  {
    std::unordered_map<std::string_view, std::size_t> count;
    count.reserve(group.size());
    for (const std::string& id : group.ids) ++count[id];
    std::size_t at = 0;
    positions_of.reserve(count.size());
    for (const std::string& id : group.ids) {
      auto [it, fresh] = positions_of.try_emplace(id, at, at);
      if (fresh) at += count[id];
      positions[it->second.second++] = static_cast<std::size_t>(&id - group.ids.data());
    }
  }

  std::vector<std::optional<std::expected<MeshText, std::string>>> slots(group.size());
  PreparedMeshGroup out;
  for (RawMember& m : *members) {
    auto value = ql_base::json::parse(m.raw);
    if (!value) return std::unexpected(word_failure(document, label, value.error()));
    if (auto it = positions_of.find(m.id); it != positions_of.end()) {
      const auto [from, to] = it->second;
      auto text = arena::mesh_text::mesh_text(*value);
      bool has_range = false;
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t p = positions[k];
        slots[p] = text;
        has_range = has_range || group.offsets[p] != group.offsets[p + 1];
      }
      if (has_range && value->is_object())
        std::erase_if(value->as_object(), [](const ql_base::json::Member& e) {
          return e.key == "coordinates" || e.key == "indices";
        });
    }
    out.slim_document.insert_or_assign(std::move(m.id), std::move(*value));
  }

  arena::mesh_text::MeshGroup texts;
  texts.meshes.reserve(group.size());
  for (std::size_t p = 0; p < group.size(); ++p) {
    if (!slots[p]) {
      out.meshes = std::unexpected(std::string(group_key) + ": the packed site names " +
                                   ql_base::debug_quote::quoted(group.ids[p]) + " but the group does not hold it");
      return out;
    }
    if (!*slots[p]) {
      out.meshes = std::unexpected(std::move(slots[p]->error()));
      return out;
    }
    texts.meshes.push_back(std::move(**slots[p]));
  }
  out.meshes = std::move(texts);
  return out;
}

}  // namespace ql_geo::tiling::site_assign::layers::slim
