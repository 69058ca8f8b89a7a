// The tree model registries compiled into the module, so every host has a usable registry without
// a download: the four archetype templates, the eight legacy species, and the composite document
// that lists both (archetypes first, so a tree naming no model gets the broadleaf archetype).
#pragma once

#include <string>
#include <string_view>

namespace ql_simprep::registry_baked {

// {"registry-version": ..., "clientModels": {four archetypes}} in the stored layout (two blanks
// per level, a final line feed), generated from the archetype builder by
// scripts/gen_baked_registries.py.
extern const std::string_view ARCHETYPE_REGISTRY_JSON;
// The legacy species map in the stored layout (one blank per level, no final line feed).
extern const std::string_view LEGACY_REGISTRY_JSON;
inline constexpr std::string_view LEGACY_REGISTRY_VERSION = "1.2.0";
inline constexpr std::string_view COMPOSITE_REGISTRY_VERSION = "1.3.0";

// The composite document {"version": "1.3.0", "clientModels": {...}} as compact JSON, built on
// first use and kept for the rest of the process.
const std::string& baked_registry_document_json();

}  // namespace ql_simprep::registry_baked
