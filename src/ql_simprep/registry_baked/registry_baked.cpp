#include "ql_simprep/registry_baked/registry_baked.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/once_cell/once_cell.hpp"

namespace ql_simprep::registry_baked {

// The stored texts (generated; see scripts/gen_baked_registries.py).
const std::string_view ARCHETYPE_REGISTRY_JSON =
#include "ql_simprep/registry_baked/archetype_registry.inc"
    ;
const std::string_view LEGACY_REGISTRY_JSON =
#include "ql_simprep/registry_baked/legacy_registry.inc"
    ;

namespace {

namespace json = ql_base::json;

// The baked data satisfy every check below; a failure is a fault of the module's own build, so it
// stops the process with the check's text rather than hand a caller a broken registry.
[[noreturn]] void internal_fault(const std::string& text) {
  std::fprintf(stderr, "quenlor_core: %s\n", text.c_str());
  std::abort();
}

std::string build() {
  auto archetypes = json::parse(ARCHETYPE_REGISTRY_JSON);
  if (!archetypes) internal_fault("committed archetype registry is valid JSON");
  auto legacy = json::parse(LEGACY_REGISTRY_JSON);
  if (!legacy || !legacy->is_object()) internal_fault("committed legacy registry is valid JSON");
  const json::Value* models = archetypes->find("clientModels");
  if (!models || !models->is_object()) internal_fault("committed archetype registry has clientModels");

  json::Object merged = models->as_object();
  std::unordered_set<std::string> ids;
  for (const auto& m : merged) ids.insert(m.key);
  for (auto& m : legacy->as_object()) {
    if (!ids.insert(m.key).second)
      internal_fault("baked archetype and legacy registry IDs do not collide: baked vegetation registry duplicate "
                     "clientModels ID: " + m.key);
    merged.push_back(std::move(m));
  }
  json::Object document;
  document.push_back({"version", json::Value(std::string(COMPOSITE_REGISTRY_VERSION))});
  document.push_back({"clientModels", json::Value(std::move(merged))});
  return json::to_plain(json::Value(std::move(document)));
}

}  // namespace

namespace baked_registry_document_json_state {
ql_base::once_cell::OnceCell<std::string> DOCUMENT;
}  // namespace baked_registry_document_json_state

const std::string& baked_registry_document_json() {
  return baked_registry_document_json_state::DOCUMENT.get_or_init(build);
}

}  // namespace ql_simprep::registry_baked
