/*
 * Turns the raw texts of one JSON surface entry into checked numbers. Each scalar text passes
 * through number(), which takes a plain decimal literal on a fast path and falls back to a JSON
 * pull reader for anything else. finite, count and vector add range rules and fixed messages on
 * top of that. check_scalars runs these in a fixed order, so the first failing field names the
 * error. check_entry then judges the bulk runs (values, cell-area, cell-tris) from the counts and
 * first faults already recorded in the Entry.
 */
#include "ql_geo/surface_archive_check/surface_archive_check.hpp"

#include <cmath>
#include <fast_float/fast_float.h>

#include "ql_base/json/pull.hpp"

namespace ql_geo::surface_archive_check {

namespace json = ql_base::json;
using surface_archive_entry::BulkState;
using surface_archive_entry::CellFault;
using surface_archive_entry::Entry;
using surface_archive_entry::Scalar;

namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only JSON whitespace (space, tab, newline, carriage return) is stripped from both ends.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// -?digits(.digits*)?([eE][+-]?digits)?, the whole text.
bool decimal_literal(std::string_view s) noexcept {
  // Example: "-2.5e+3" passes sign, integer digits, dot, fraction digits, e, sign and exponent
  // digits, and ends exactly at the size. An "e" with no digits after it, as in "1e", fails.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < s.size() && digit(s[i])) ++i;
  if (i == int_start) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// One JSON value read by the any-value reader; nullopt inside: not a number.
std::expected<std::optional<double>, std::monostate> read_any(json::PullReader& r) {
  // Only a number is converted. Any other value is skipped whole, so the reader stays aligned for
  // the next array element. A failed peek, number read or skip counts as malformed JSON.
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::monostate{});
  if (*kind == json::Next::Number) {
    auto n = r.read_number();
    if (!n) return std::unexpected(std::monostate{});
    return std::optional<double>(n->to_double());
  }
  if (!r.skip_value()) return std::unexpected(std::monostate{});
  return std::optional<double>{};
}

std::string vector_message(std::string_view id, std::string_view key) {
  return "surface " + std::string(id) + " " + std::string(key) + " must be a finite three-component vector";
}
std::string element_message(std::string_view id, std::string_view key, std::uint64_t index) {
  return "surface " + std::string(id) + " " + std::string(key) + "[" + std::to_string(index) +
         "] must be a finite number";
}
std::string finite_message(std::string_view id, std::string_view key) {
  return "surface " + std::string(id) + " " + std::string(key) + " must be a finite number";
}
std::string cells_message(std::string_view id, std::string_view key, std::uint64_t cells) {
  return "surface " + std::string(id) + " " + std::string(key) + " must contain exactly " + std::to_string(cells) +
         " cells";
}

std::string_view name(Scalar s) noexcept { return surface_archive_entry::kScalarNames[static_cast<std::size_t>(s)]; }

}  // namespace

std::expected<std::optional<double>, std::monostate> Number::read(std::string_view text) {
  json::PullReader r(text, {json::Numbers::GrammarOnly});
  auto v = read_any(r);
  if (!v) return v;
  // finish() refuses trailing text after the one value, so "1 2" is an error rather than 1.
  if (!r.finish()) return std::unexpected(std::monostate{});
  return v;
}

std::optional<double> number(std::string_view text) {
  // Texts that begin with '-' or a digit never reach the JSON reader. They must match the literal
  // grammar, and fast_float must consume every byte. Text such as "true", a quoted string or one
  // with leading space goes through Number::read, which gives nullopt unless it holds a JSON
  // number.
  if (!text.empty() && (text.front() == '-' || digit(text.front()))) {
    if (!decimal_literal(text)) return std::nullopt;
    double d = 0.0;
    auto res = fast_float::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ptr != text.data() + text.size()) return std::nullopt;
    return d;
  }
  auto v = Number::read(text);
  if (!v) return std::nullopt;
  return *v;
}

std::expected<double, std::string> finite(std::optional<std::string_view> text, std::string_view key,
                                          std::string_view id) {
  // A missing text and a present non-number or non-finite text share the one message.
  if (text) {
    auto x = number(*text);
    if (x && std::isfinite(*x)) return *x;
  }
  return std::unexpected(finite_message(id, key));
}

std::expected<std::uint32_t, std::string> count(std::optional<std::string_view> text, std::string_view key,
                                                std::string_view id) {
  auto x = finite(text, key, id);
  if (!x) return std::unexpected(std::move(x.error()));
  // The test runs on the double, so 3.0 becomes 3, while 3.5, -1 and 4294967296 are refused. The
  // cast follows only once these bounds hold.
  if (*x != std::trunc(*x) || *x < 0.0 || *x > 4294967295.0)
    return std::unexpected("surface " + std::string(id) + " " + std::string(key) +
                           " must be an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(*x);
}

std::expected<Triple, std::string> vector(std::optional<std::string_view> text, std::string_view key,
                                          std::string_view id) {
  if (!text) return std::unexpected(vector_message(id, key));
  std::string_view t = *text;
  std::array<std::optional<double>, 3> items;
  std::uint64_t elements = 0;
  // The split path applies to a bracketed text with no quote, bracket or brace inside, so commas
  // can only separate elements. For example, "[1, 2 ,3]" splits into "1", "2" and "3" after
  // trimming. Every other text goes through the pull reader.
  const bool fast = t.size() >= 2 && t.front() == '[' && t.back() == ']' &&
                    t.substr(1, t.size() - 2).find_first_of("\"[{") == std::string_view::npos;
  if (fast) {
    std::string_view inner = trim(t.substr(1, t.size() - 2));
    // "[]" and "[ ]" fail here with the vector message.
    if (inner.empty()) return std::unexpected(vector_message(id, key));
    for (;;) {
      const std::size_t comma = inner.find(',');
      // Elements past the third are counted but not kept, so a four-element array fails on the
      // count below.
      if (elements < 3) items[elements] = number(trim(inner.substr(0, comma)));
      ++elements;
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  } else {
    json::PullReader r(t, {json::Numbers::GrammarOnly});
    auto kind = r.peek();
    if (!kind) return std::unexpected(vector_message(id, key));
    // Any value that is not an array yields the vector message, whether or not the rest of the
    // text parses.
    if (*kind != json::Next::Array) {
      if (!r.skip_value() || !r.finish()) return std::unexpected(vector_message(id, key));
      return std::unexpected(vector_message(id, key));  // not an array
    }
    if (!r.begin_array()) return std::unexpected(vector_message(id, key));
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(vector_message(id, key));
      if (!*more) break;
      auto v = read_any(r);
      if (!v) return std::unexpected(vector_message(id, key));
      if (elements < 3) items[elements] = *v;
      ++elements;
    }
    if (!r.finish()) return std::unexpected(vector_message(id, key));
  }
  // The count is judged before finiteness, so [1,2] gives the vector message while [1,"x",3] gives
  // the element message for index 1.
  if (elements != 3) return std::unexpected(vector_message(id, key));
  Triple out;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!items[k] || !std::isfinite(*items[k])) return std::unexpected(element_message(id, key, k));
    out[k] = *items[k];
  }
  return out;
}

std::expected<Scalars, std::string> check_scalars(std::string_view id, const Texts& texts) {
  auto text = [&](Scalar s) { return texts[static_cast<std::size_t>(s)]; };
  Scalars out;
  auto origin = vector(text(Scalar::Origin), "origin", id);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto u = vector(text(Scalar::UAxis), "u-axis", id);
  if (!u) return std::unexpected(std::move(u.error()));
  auto v = vector(text(Scalar::VAxis), "v-axis", id);
  if (!v) return std::unexpected(std::move(v.error()));
  auto grid = finite(text(Scalar::GridSize), "grid-size", id);
  if (!grid) return std::unexpected(std::move(grid.error()));
  if (*grid <= 0.0) return std::unexpected("surface " + std::string(id) + " grid-size must be positive");
  auto nu = count(text(Scalar::Nu), "nu", id);
  if (!nu) return std::unexpected(std::move(nu.error()));
  auto nv = count(text(Scalar::Nv), "nv", id);
  if (!nv) return std::unexpected(std::move(nv.error()));
  // The product is taken in 64 bits, so two 32-bit counts cannot wrap. For example, 65536 × 65536
  // = 2^32 is accepted, while any product at or over 2^53 is refused.
  const std::uint64_t cells = std::uint64_t{*nu} * *nv;
  if (cells >= (std::uint64_t{1} << 53))
    return std::unexpected("surface " + std::string(id) + " cell count is not representable");
  double stats[3];
  // The index arithmetic maps Area, Mean and Peak to stats[0], stats[1] and stats[2], which
  // requires these three to be consecutive in Scalar.
  for (Scalar s : {Scalar::Area, Scalar::Mean, Scalar::Peak}) {
    auto x = finite(text(s), name(s), id);
    if (!x) return std::unexpected(std::move(x.error()));
    stats[static_cast<int>(s) - static_cast<int>(Scalar::Area)] = *x;
  }
  out.cells = cells;
  out.origin = *origin;
  out.u_axis = *u;
  out.v_axis = *v;
  out.grid_size = *grid;
  out.area = stats[0];
  out.mean = stats[1];
  out.peak = stats[2];
  out.nu = *nu;
  out.nv = *nv;
  return out;
}

// Scalar spans are resolved against source. A scalar missing from the entry leaves its text as
// nullopt, which the checks report with that field's finite or vector message.
std::expected<Scalars, std::string> check_entry(std::string_view id, const Entry& entry, std::string_view source) {
  if (!entry.is_object) return std::unexpected("surface " + std::string(id) + " must be an object");
  Texts texts;
  for (std::size_t k = 0; k < texts.size(); ++k)
    if (entry.scalars[k]) texts[k] = entry.scalars[k]->in(source);
  auto scalars = check_scalars(id, texts);
  if (!scalars) return scalars;
  const std::uint64_t cells = scalars->cells;

  const auto& values = entry.values;
  // values must be an array of exactly `cells` numbers. A missing or non-array values gets the
  // same length message as a wrong count. Length is judged before first_bad, so a short array that
  // also holds a bad element reports the length.
  if (values.state != BulkState::Array || values.numbers.end - values.numbers.start != cells)
    return std::unexpected(cells_message(id, "values", cells));
  if (values.numbers.first_bad) return std::unexpected(element_message(id, "values", *values.numbers.first_bad));

  const auto& area = entry.cell_area;
  // For cell-area and cell-tris, only the Other state and an Array of the wrong length fail here;
  // any other state passes.
  if (area.state == BulkState::Other ||
      (area.state == BulkState::Array && area.numbers.end - area.numbers.start != cells))
    return std::unexpected(cells_message(id, "cell-area", cells));
  if (area.state == BulkState::Array && area.numbers.first_bad)
    return std::unexpected(element_message(id, "cell-area", *area.numbers.first_bad));

  const auto& tris = entry.cell_tris;
  if (tris.state == BulkState::Other ||
      (tris.state == BulkState::Array && tris.triangles.end - tris.triangles.start != cells))
    return std::unexpected(cells_message(id, "cell-tris", cells));
  // A cell-tris fault names the cell. A non-finite coordinate also names the element within the
  // cell, while an Incomplete cell names only the cell.
  if (tris.state == BulkState::Array && tris.triangles.failure) {
    const auto& f = *tris.triangles.failure;
    if (f.fault == CellFault::Incomplete)
      return std::unexpected("surface " + std::string(id) + " cell-tris[" + std::to_string(f.cell) +
                             "] must contain complete triangles");
    return std::unexpected("surface " + std::string(id) + " cell-tris[" + std::to_string(f.cell) + "][" +
                           std::to_string(f.element) + "] must be a finite number");
  }
  return scalars;
}

}  // namespace ql_geo::surface_archive_check
