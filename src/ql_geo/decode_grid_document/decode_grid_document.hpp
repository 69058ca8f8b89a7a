// Routing of a worker's raw answer before grid decoding: a JSON grid document, some other JSON
// document, or not JSON at all; for a grid document also whether every number in it is a finite
// double. Streams over the bytes, builds no tree; retired `*_bin` members are refused by name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::decode_grid_document {

enum class Route : std::uint8_t { JsonGrid, NonGrid, InvalidJson };

// "json-grid", "non-grid", "invalid-json".
const char* route_name(Route r) noexcept;

struct GridDocument {
  Route route = Route::InvalidJson;
  bool finite_numbers_validated = false;  // meaningful for JsonGrid only
};

// A retired member in a well-formed object document (the last one in document order).
struct RetiredMember {
  std::string name;
  std::string message() const;
};

// Exactly the eight top-level member names of the older mixed result format.
bool is_retired(std::string_view name) noexcept;

std::expected<GridDocument, RetiredMember> route(std::string_view bytes);

}  // namespace ql_geo::decode_grid_document
