#include "ql_base/json/plain_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_base::json {
namespace {

// For each byte: 0 = copied unchanged, otherwise the letter of its short escape, or 'u'.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Bytes each input byte adds beyond itself when escaped.
constexpr std::array<std::uint8_t, 256> make_growth_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEscape[c] == 0 ? 0 : (kEscape[c] == 'u' ? 5 : 1);
  return t;
}
constexpr std::array<std::uint8_t, 256> kGrowth = make_growth_table();

}  // namespace

void push_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char s[2] = {'\\', e};
      out.append(s, 2);
    }
  }
  out.push_back('"');
}

std::size_t escaped_size(std::string_view text) noexcept {
  std::size_t n = text.size() + 2;
  for (char c : text) n += kGrowth[static_cast<unsigned char>(c)];
  return n;
}

char* write_string(char* p, std::string_view text) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    const char* run = s;
    while (s < end && kEscape[static_cast<unsigned char>(*s)] == 0) ++s;
    std::memcpy(p, run, static_cast<std::size_t>(s - run));
    p += s - run;
    if (s == end) break;
    const unsigned char c = static_cast<unsigned char>(*s++);
    const char e = kEscape[c];
    *p++ = '\\';
    if (e == 'u') {
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    } else {
      *p++ = e;
    }
  }
  *p++ = '"';
  return p;
}

void write_plain(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Kind::U64: numtext::push_u64(out, value.as_u64()); return;
    case Kind::I64: numtext::push_i64(out, value.as_i64()); return;
    case Kind::F64: {
      const double x = value.as_f64();
      if (std::isfinite(x))
        numtext::push_rendered(out, x);
      else
        out += "null";
      return;
    }
    case Kind::String: push_string(out, value.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& v : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_plain(out, v);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        push_string(out, m.key);
        out.push_back(':');
        write_plain(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_plain(const Value& value) {
  std::string s;
  write_plain(s, value);
  return s;
}

void ObjectWriter::key(std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  push_string(out, name);
  out.push_back(':');
}

void write_optional_number(ObjectWriter& object, std::string_view key, std::optional<double> value) {
  object.key(key);
  if (value && std::isfinite(*value)) numtext::push_rendered(object.out, *value);
  else object.out += "null";
}

// The plan of a parallel write: the text outside long arrays, written on the calling thread in
// one string, and the runs of elements of long arrays, each written by a task into its own
// string. In text order, run j follows lead[0, cuts[j]).
struct PlainPieces::Plan {
  struct Run {
    const Array* items;
    std::size_t begin, end;
  };
  std::string lead;
  std::vector<std::size_t> cuts;
  std::vector<Run> runs;
  std::vector<std::string> pieces;  // run j's text
  std::vector<std::size_t> at;      // where piece j lands; at[runs] is the size of the text
};

namespace {

// Below this many elements an array is written in one piece: the pool costs more than it saves.
constexpr std::size_t kPiece = 512;

void plan_parallel(PlainPieces::Plan& plan, const Value& value) {
  switch (value.kind()) {
    case Kind::Array: {
      const Array& items = value.as_array();
      plan.lead.push_back('[');
      if (items.size() < 2 * kPiece) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) plan.lead.push_back(',');
          plan_parallel(plan, items[i]);
        }
      } else {
        for (std::size_t b = 0; b < items.size(); b += kPiece) {
          if (b) plan.lead.push_back(',');
          plan.cuts.push_back(plan.lead.size());
          plan.runs.push_back({&items, b, std::min(items.size(), b + kPiece)});
        }
      }
      plan.lead.push_back(']');
      return;
    }
    case Kind::Object: {
      plan.lead.push_back('{');
      bool first = true;
      for (const Member& m : value.as_object()) {
        if (!first) plan.lead.push_back(',');
        first = false;
        push_string(plan.lead, m.key);
        plan.lead.push_back(':');
        plan_parallel(plan, m.value);
      }
      plan.lead.push_back('}');
      return;
    }
    default: write_plain(plan.lead, value); return;
  }
}

}  // namespace

PlainPieces::PlainPieces(const Value& value) : plan_(std::make_unique<Plan>()) {
  Plan& plan = *plan_;
  plan_parallel(plan, value);
  // Every run of every long array in one loop, so arrays of different sizes share the threads.
  const std::size_t n = plan.runs.size();
  plan.pieces.resize(n);
  parallel::for_each_index(n, [&](std::size_t j) {
    const Plan::Run& r = plan.runs[j];
    for (std::size_t i = r.begin; i < r.end; ++i) {
      if (i != r.begin) plan.pieces[j].push_back(',');
      write_plain(plan.pieces[j], (*r.items)[i]);
    }
  });
  // Where each piece lands: the lead text before it, then the pieces before it.
  plan.at.resize(n + 1);
  std::size_t written = 0;
  for (std::size_t j = 0; j < n; ++j) {
    plan.at[j] = written + plan.cuts[j];
    written += plan.pieces[j].size();
  }
  plan.at[n] = written + plan.lead.size();
  plan.runs = {};  // the value is no longer read
}

PlainPieces::PlainPieces(PlainPieces&&) noexcept = default;
PlainPieces& PlainPieces::operator=(PlainPieces&&) noexcept = default;
PlainPieces::~PlainPieces() = default;

std::size_t PlainPieces::size() const noexcept { return plan_->at.back(); }

void PlainPieces::place(char* out) {
  Plan& plan = *plan_;
  const std::size_t n = plan.pieces.size();
  // On the pool: the fresh pages of a large result are first touched by many threads, and each
  // piece is let go by the thread that moved it.
  parallel::for_each_index(n + 1, [&](std::size_t j) {
    // Item j: the lead text since the previous piece, then piece j (none after the last).
    const std::size_t from = j == 0 ? 0 : plan.cuts[j - 1];
    const std::size_t to = j == n ? plan.lead.size() : plan.cuts[j];
    std::memcpy(out + plan.at[j] - (to - from), plan.lead.data() + from, to - from);
    if (j == n) return;
    std::memcpy(out + plan.at[j], plan.pieces[j].data(), plan.pieces[j].size());
    std::string gone = std::move(plan.pieces[j]);
  });
}

void write_plain_parallel(std::string& out, const Value& value) {
  PlainPieces text(value);
  const std::size_t old_size = out.size();
  // The length is returned as asked: GCC 12's library hands the callback the grown capacity.
  const std::size_t size = old_size + text.size();
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    text.place(buffer + old_size);
    return size;
  });
}

}  // namespace ql_base::json
