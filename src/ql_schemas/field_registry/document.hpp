// The request-field registry document that hosts read: one compact ASCII JSON object followed
// by a line feed, written once from the committed field source (fields.hpp), the same source
// the kernel table FIELD_META is projected from.
#pragma once

#include <cstdint>
#include <string_view>

namespace ql_schemas::field_registry {

inline constexpr std::uint64_t REGISTRY_VERSION = 1;

// The document text; built on first use, then shared read-only for the life of the process.
std::string_view registry_document();

}  // namespace ql_schemas::field_registry
