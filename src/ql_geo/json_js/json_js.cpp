#include "ql_geo/json_js/json_js.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ql_base/json/plain_writer.hpp"

namespace ql_geo::json_js {
namespace {

using ql_base::json::Kind;
using ql_base::json::Member;
using ql_base::json::Value;

constexpr std::uint64_t kTwo53 = 9007199254740992ull;

// Decodes the character starting at s[i] (valid UTF-8 assumed; a malformed byte stands for itself).
char32_t decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t j) { return static_cast<unsigned char>(j < s.size() ? s[j] : 0); };
  const unsigned c0 = b(i);
  if (c0 < 0x80) return c0;
  if (c0 >= 0xF0) return ((c0 & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  if (c0 >= 0xE0) return ((c0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  if (c0 >= 0xC0) return ((c0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  return c0;
}

// The first UTF-16 code unit of a character; enough to order two different characters, since
// two characters above U+FFFF compare like their code points and the other pairs differ here.
inline std::uint32_t first_unit(char32_t c) noexcept {
  return c >= 0x10000 ? 0xD800u + ((c - 0x10000u) >> 10) : static_cast<std::uint32_t>(c);
}

// Writes objects with their keys sorted; one scratch stack of member pointers serves the
// whole document, each object using the slice above its parent's.
struct CanonicalWriter {
  std::string& out;
  std::vector<const Member*> stack;

  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; return;
      case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
      case Kind::U64: {
        const std::uint64_t u = v.as_u64();
        if (u <= kTwo53)
          ql_base::numtext::push_u64(out, u);
        else
          push_js_number(out, static_cast<double>(u));
        return;
      }
      case Kind::I64: {
        const std::int64_t i = v.as_i64();
        const std::uint64_t mag = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        if (mag <= kTwo53)
          ql_base::numtext::push_i64(out, i);
        else
          push_js_number(out, static_cast<double>(i));
        return;
      }
      case Kind::F64: {
        const double x = v.as_f64();
        if (std::isfinite(x))
          push_js_number(out, x);
        else
          out += "null";
        return;
      }
      case Kind::String: ql_base::json::push_string(out, v.as_string()); return;
      case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& e : v.as_array()) {
          if (!first) out.push_back(',');
          first = false;
          value(e);
        }
        out.push_back(']');
        return;
      }
      case Kind::Object: object(v.as_object()); return;
    }
  }

  void object(const ql_base::json::Object& members) {
    out.push_back('{');
    const std::size_t base = stack.size();
    for (const Member& m : members) stack.push_back(&m);
    std::sort(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end(),
              [](const Member* a, const Member* b) { return cmp_js_keys(a->key, b->key) < 0; });
    const std::size_t count = members.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Index, not iterator: nested objects grow the stack and may move it.
      const Member* m = stack[base + i];
      if (i) out.push_back(',');
      ql_base::json::push_string(out, m->key);
      out.push_back(':');
      value(m->value);
    }
    stack.resize(base);
    out.push_back('}');
  }
};

}  // namespace

std::strong_ordering cmp_js_keys(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  // UTF-8 byte order equals code point order; UTF-16 order differs from it only where a
  // character above U+FFFF meets one from U+E000 to U+FFFF. So find the first differing byte
  // and decide on the two characters that contain it.
  const void* diff = nullptr;
  if (common) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) {
      while (a[i] == b[i]) ++i;
      diff = a.data() + i;
    }
  }
  if (!diff) return a.size() <=> b.size();
  std::size_t start = i;
  while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  const char32_t ca = decode_at(a, start);
  const char32_t cb = decode_at(b, start);
  const bool sa = ca >= 0x10000, sb = cb >= 0x10000;
  if (sa == sb) return ca <=> cb;
  return first_unit(ca) <=> first_unit(cb);
}

void write_canonical(std::string& out, const Value& value) {
  CanonicalWriter w{out, {}};
  w.value(value);
}

void write_numbers(std::string& out, std::span<const double> values) {
  out.push_back('[');
  bool first = true;
  for (double x : values) {
    if (!first) out.push_back(',');
    first = false;
    if (std::isfinite(x))
      push_js_number(out, x);
    else
      out += "null";
  }
  out.push_back(']');
}

std::expected<std::optional<std::string>, std::string> cell_label(const Value& cell) {
  switch (cell.kind()) {
    case Kind::Null: return std::optional<std::string>();
    case Kind::String: {
      const std::string& s = cell.as_string();
      if (s.empty()) return std::optional<std::string>();
      return std::optional<std::string>(s);
    }
    case Kind::U64:
    case Kind::I64:
    case Kind::F64: {
      const double x = cell.to_double();
      if (!std::isfinite(x))
        return std::unexpected(std::string("a categorical JSON grid cell is not a finite number: not finite"));
      std::string label;
      push_js_number(label, x);
      return std::optional<std::string>(std::move(label));
    }
    default: {
      std::string msg = "a categorical JSON grid cell must be a string, number, or null, got ";
      ql_base::json::write_plain(msg, cell);
      return std::unexpected(std::move(msg));
    }
  }
}

}  // namespace ql_geo::json_js
