#include "ql_geodata/walk/split.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_geodata::walk::split {
namespace {

namespace json = ql_base::json;

bool truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.as_bool();
    case json::Kind::U64: return v.as_u64() != 0;
    case json::Kind::I64: return v.as_i64() != 0;
    case json::Kind::F64: return v.as_f64() != 0.0;  // NaN counts as non-zero
    case json::Kind::String: return !v.as_string().empty();
    case json::Kind::Array: return !v.as_array().empty();
    case json::Kind::Object: return !v.as_object().empty();
  }
  return false;
}

// The position of a reference, or nothing when the element is to be skipped.
std::optional<double> position_of(const json::Value* at) {
  if (!at) return 0.0;
  switch (at->kind()) {
    case json::Kind::Bool: return at->as_bool() ? 1.0 : 0.0;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: return at->to_double();
    case json::Kind::String:
      return ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(at->as_string()));
    default: return std::nullopt;
  }
}

std::string id_text(const json::Value& id) {
  switch (id.kind()) {
    case json::Kind::String: return id.as_string();
    case json::Kind::Bool: return id.as_bool() ? "True" : "False";
    default: return python_repr(id);  // numbers, arrays and objects
  }
}

}  // namespace

std::vector<ConnectorRef> parse_connector_refs(const json::Value* value) {
  std::vector<ConnectorRef> refs;
  if (!value || !value->is_array()) return refs;
  refs.reserve(value->as_array().size());
  for (const json::Value& element : value->as_array()) {
    const json::Value* id = nullptr;
    const json::Value* at = nullptr;
    if (element.is_object()) {
      const json::Value* snake = nullptr;
      const json::Value* camel = nullptr;
      // One pass over the members; the last of a repeated key would already have been kept by the reader.
      for (const auto& m : element.as_object()) {
        if (m.key == "connector_id") snake = &m.value;
        else if (m.key == "connectorId") camel = &m.value;
        else if (m.key == "at") at = &m.value;
      }
      id = (snake && truthy(*snake)) ? snake : camel;
      if (!id) continue;
    } else if (element.is_array() && element.as_array().size() >= 2) {
      id = &element.as_array()[0];
      at = &element.as_array()[1];
    } else {
      continue;
    }
    if (id->is_null()) continue;
    auto pos = position_of(at);
    if (!pos) continue;
    refs.push_back({id_text(*id), *pos});
  }
  return refs;
}

void push_python_repr_str(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out.push_back(quote);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
}

std::string python_repr_str(std::string_view text) {
  std::string out;
  push_python_repr_str(out, text);
  return out;
}

void push_python_repr(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: out += "None"; return;
    case json::Kind::Bool: out += value.as_bool() ? "True" : "False"; return;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: json::write_plain(out, value); return;
    case json::Kind::String: push_python_repr_str(out, value.as_string()); return;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        push_python_repr(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        push_python_repr_str(out, m.key);
        out += ": ";
        push_python_repr(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string python_repr(const json::Value& value) {
  std::string out;
  push_python_repr(out, value);
  return out;
}

namespace {

// `at` ascending with NaN after every number. A NaN compares false both ways, so a plain less-than
// sort would leave it wherever it stood, and each NaN would then fence off a run of its own: runs
// such as 0, 1, nan, 0, 1, nan, ... would cut the whole line once per run, output quadratic in a
// hostile segment. Placed last, the numbers ascend throughout and the cuts stay disjoint.
bool before(const ConnectorRef& a, const ConnectorRef& b) noexcept {
  return a.at < b.at || (std::isnan(b.at) && !std::isnan(a.at));
}

}  // namespace

void sort_by_at(std::vector<ConnectorRef>& refs) {
  const std::size_t n = refs.size();
  if (n < 2) return;
  // Short lists (the usual two or three references) by insertion, longer ones by a bottom-up
  // merge; both move an element ahead only past elements it comes before, so equal positions keep
  // their input order.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      ConnectorRef cur = std::move(refs[i]);
      std::size_t j = i;
      while (j > 0 && before(cur, refs[j - 1])) {
        refs[j] = std::move(refs[j - 1]);
        --j;
      }
      refs[j] = std::move(cur);
    }
    return;
  }
  std::vector<ConnectorRef> buf(n);
  std::vector<ConnectorRef>* src = &refs;
  std::vector<ConnectorRef>* dst = &buf;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (before((*src)[j], (*src)[i])) (*dst)[k++] = std::move((*src)[j++]);
        else (*dst)[k++] = std::move((*src)[i++]);
      }
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &refs) refs = std::move(*src);
}

void split_segments(const std::vector<ConnectorRef>& refs, std::span<const linref::Position> line,
                    const ConnectorLookup& lookup, std::string_view road_class, std::string_view surface,
                    std::vector<Edge>& out) {
  if (lookup.empty() || refs.size() < 2) return;
  // Measured once: a segment cut at many connectors costs a search per cut, not a walk.
  const linref::Measured measured = linref::measure(line);
  for (std::size_t i = 0; i + 1 < refs.size(); ++i) {
    const ConnectorRef& a = refs[i];
    const ConnectorRef& b = refs[i + 1];
    if (!lookup.contains(a.id) || !lookup.contains(b.id)) continue;
    if (std::fabs(b.at - a.at) < 1e-9) continue;
    linref::Cut cut = linref::substring_normalized(measured, a.at, b.at);
    if (cut.is_point || cut.positions.size() < 2) continue;
    if (linref::length(cut.positions) < 1e-9) continue;
    out.push_back(Edge{a.id, b.id, std::move(cut.positions), std::string(road_class), std::string(surface)});
  }
}

}  // namespace ql_geodata::walk::split
