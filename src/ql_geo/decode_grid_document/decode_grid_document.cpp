#include "ql_geo/decode_grid_document/decode_grid_document.hpp"

#include <optional>

#include "ql_base/json/pull.hpp"
#include "ql_geo/decode_grid/decode_grid.hpp"

namespace ql_geo::decode_grid_document {

namespace json = ql_base::json;

const char* route_name(Route r) noexcept {
  switch (r) {
    case Route::JsonGrid: return "json-grid";
    case Route::NonGrid: return "non-grid";
    case Route::InvalidJson: return "invalid-json";
  }
  return "";
}

std::string RetiredMember::message() const {
  std::string out = "malformed JSON result document: retired mixed-result field `";
  out += name;
  out += "` is not accepted";
  return out;
}

bool is_retired(std::string_view name) noexcept {
  for (auto f : ql_geo::decode_grid::kRetiredFields)
    if (f == name) return true;
  return false;
}

namespace {

struct Pass {
  bool ok = false;
  bool marked = false;                // an "output" or "values" member at the top level
  std::optional<std::string> retired;  // the last retired member, decoded
};

// One pass over the whole input. With Numbers::Finite a pass that succeeds has also proved the
// finite-number rule for the whole document (it is the same reader, skipping with the same
// check), so a second pass is needed only when this one stops.
Pass scan(std::string_view bytes, json::Numbers numbers) {
  Pass p;
  json::PullReader r(bytes, json::PullOptions{numbers});
  auto k = r.peek();
  if (!k) return p;
  if (*k == json::Next::Object) {
    if (!r.begin_object()) return p;
    for (;;) {
      auto key = r.next_key();
      if (!key) return p;
      if (!*key) break;
      std::string_view name = **key;
      if (name == "output" || name == "values") p.marked = true;
      if (is_retired(name)) p.retired = std::string(name);
      if (!r.skip_value()) return p;
    }
  } else if (!r.skip_value()) {
    return p;
  }
  p.ok = r.finish().has_value();
  return p;
}

}  // namespace

std::expected<GridDocument, RetiredMember> route(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  if (i == bytes.size()) return GridDocument{Route::InvalidJson, false};
  if (bytes[i] != '[' && bytes[i] != '{') return GridDocument{Route::NonGrid, false};
  Pass p = scan(bytes, json::Numbers::Finite);
  bool finite = p.ok;
  if (!p.ok) {
    p = scan(bytes, json::Numbers::GrammarOnly);
    if (!p.ok) return GridDocument{Route::InvalidJson, false};
  }
  if (p.retired) return std::unexpected(RetiredMember{std::move(*p.retired)});
  if (bytes[i] == '[' || p.marked) return GridDocument{Route::JsonGrid, finite};
  return GridDocument{Route::NonGrid, false};
}

}  // namespace ql_geo::decode_grid_document
