#include "ql_base/json/plain_rewrite.hpp"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_base::json {

namespace {

// Records `key` among the keys of the object being written, those from `base` on in `keys`; false
// when the object already has it. A short object compares in its list; past 16 keys they move to
// `many`, so a long object stays linear.
template <class List, class Set>
bool first_sighting(List& keys, std::size_t base, Set& many, std::string_view key) {
  if (!many.empty()) return many.emplace(key).second;
  for (std::size_t i = base; i < keys.size(); ++i)
    if (keys[i] == key) return false;
  if (keys.size() - base < 16) {
    keys.emplace_back(key);
  } else {
    many.insert(keys.begin() + static_cast<std::ptrdiff_t>(base), keys.end());
    many.emplace(key);
  }
  return true;
}

class Rewriter {
 public:
  Rewriter(std::string_view text, std::string& out) : r_(text), out_(out) {}

  // false: a repeated key was met.
  std::expected<bool, Error> value() {
    auto next = r_.peek();
    if (!next) return std::unexpected(next.error());
    switch (*next) {
      case Next::Null: {
        if (auto ok = r_.read_null(); !ok) return std::unexpected(ok.error());
        out_ += "null";
        return true;
      }
      case Next::Bool: {
        auto b = r_.read_bool();
        if (!b) return std::unexpected(b.error());
        out_ += *b ? "true" : "false";
        return true;
      }
      case Next::Number: {
        auto n = r_.read_number();
        if (!n) return std::unexpected(n.error());
        number(*n);
        return true;
      }
      case Next::String: {
        auto s = r_.read_string();
        if (!s) return std::unexpected(s.error());
        push_string(out_, *s);
        return true;
      }
      case Next::Array: return array();
      case Next::Object: return object();
    }
    return true;
  }

  std::expected<void, Error> finish() { return r_.finish(); }

 private:
  void number(const Number& n) {
    switch (n.kind) {
      case NumberKind::U64: numtext::push_u64(out_, n.u); return;
      case NumberKind::I64: numtext::push_i64(out_, n.i); return;
      case NumberKind::F64: numtext::push_rendered(out_, n.f); return;  // always finite when read
    }
  }

  std::expected<bool, Error> array() {
    if (auto ok = r_.begin_array(); !ok) return std::unexpected(ok.error());
    out_ += '[';
    bool first = true;
    for (;;) {
      auto done = r_.numbers_in_array([&](const Number& n) {
        if (!first) out_ += ',';
        first = false;
        number(n);
      });
      if (!done) return std::unexpected(done.error());
      if (*done) break;
      if (!first) out_ += ',';
      first = false;
      auto v = value();
      if (!v || !*v) return v;
    }
    out_ += ']';
    return true;
  }

  std::expected<bool, Error> object() {
    if (auto ok = r_.begin_object(); !ok) return std::unexpected(ok.error());
    out_ += '{';
    // The keys of this object so far: on one stack shared by every open object (so a small
    // object allocates nothing), searched in place while short, in a set once the object grows.
    const std::size_t base = keys_.size();
    std::unordered_set<std::string> many;
    bool first = true;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const std::string_view k = **key;
      if (!first_sighting(keys_, base, many, k)) return false;
      if (!first) out_ += ',';
      first = false;
      push_string(out_, k);
      out_ += ':';
      auto v = value();
      if (!v || !*v) return v;
    }
    keys_.resize(base);
    out_ += '}';
    return true;
  }

  PullReader r_;
  std::string& out_;
  std::vector<std::string> keys_;
};

// Whether the number literal at [p, end) (grammar already checked) is written back unchanged:
// an integer that the reader keeps as an integer, or a decimal whose digits are the shortest
// that read back to its value and whose point the writer places where it stands.
bool plain_number(const char* p, const char* end) noexcept {
  const char* const start = p;
  const bool negative = *p == '-';
  p += negative;
  const char* const int_begin = p;
  while (p < end && is_digit(*p)) ++p;
  const std::size_t int_len = static_cast<std::size_t>(p - int_begin);
  if (p == end) return int_len <= 18 && !(negative && *int_begin == '0');  // "-0" is read as -0.0
  if (*p != '.') return false;                                               // an exponent
  const char* const frac_begin = ++p;
  while (p < end && is_digit(*p)) ++p;
  if (p != end) return false;  // an exponent
  const std::size_t frac_len = static_cast<std::size_t>(p - frac_begin);
  const bool int_zero = *int_begin == '0';
  if (p[-1] == '0') return frac_len == 1 && int_len <= 15;  // 0.0, -0.0 and d.0 keep their ".0"
  // The significant digits and where the point stands among them (x = 0.d1d2... * 10^n).
  std::size_t lead = 0;
  if (int_zero)
    while (frac_begin[lead] == '0') ++lead;
  if (int_zero && lead > 4) return false;  // below 1e-5 the writer uses an exponent
  const std::size_t count = int_zero ? frac_len - lead : int_len + frac_len;
  if (count > 17) return false;
  // Up to 15 significant digits always read back to themselves, and no shorter digits read to
  // the same double (two such decimals never share one), so they are the shortest.
  if (count <= 15) return true;
  double x = 0.0;
  fast_float::from_chars(start, end, x);  // correctly rounded, as the reader converts it
  const numtext::Digits d = numtext::shortest_digits(x);
  if (static_cast<std::size_t>(d.k) != count) return false;
  const int n = int_zero ? -static_cast<int>(lead) : static_cast<int>(int_len);
  if (d.n != n) return false;
  if (int_zero) return std::memcmp(d.d, frac_begin + lead, count) == 0;
  return std::memcmp(d.d, int_begin, int_len) == 0 && std::memcmp(d.d + int_len, frac_begin, frac_len) == 0;
}

// The plain writer over a text the reader accepted: one pass, nothing converted that is already
// in the writer's form. Every step consumes at least one byte, so a broken text ends too.
class CheckedWriter {
 public:
  CheckedWriter(std::string_view text, std::string& out, std::string& scratch, std::vector<std::string_view>& keys,
                std::deque<std::string>& decoded)
      : p_(text.data()), end_(p_ + text.size()), out_(out), scratch_(scratch), keys_(keys), decoded_(decoded) {}

  // false: an object repeats a key, or the nesting is deeper than the reader allows.
  bool value(int depth) {
    skip_blanks();
    if (p_ == end_) return true;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        const std::string_view token = string_token();
        if (escaped_) {
          string_value(token, scratch_);
          push_string(out_, scratch_);
        } else {
          out_.append(token);
        }
        return true;
      }
      case 't':
      case 'n': literal(4); return true;
      case 'f': literal(5); return true;
      default: number(); return true;
    }
  }

 private:
  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  void literal(std::size_t n) {
    n = std::min(n, static_cast<std::size_t>(end_ - p_));
    out_.append(p_, n);
    p_ += n;
  }

  // The string at p_, quotes included; escaped_ tells whether it holds a backslash.
  std::string_view string_token() {
    const char* const s = p_++;
    escaped_ = false;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') {
        escaped_ = true;
        if (++p_ == end_) break;
      }
      ++p_;
    }
    if (p_ < end_) ++p_;
    return {s, static_cast<std::size_t>(p_ - s)};
  }

  // An escaped string token decoded as the reader decodes it (the token itself when it does not read).
  static void string_value(std::string_view token, std::string& into) {
    PullReader r(token);
    auto s = r.read_string();
    if (s)
      into.assign(*s);
    else
      into.assign(token);
  }

  static bool number_grammar(const char* q, const char* e) noexcept {
    if (q < e && *q == '-') ++q;
    if (q == e || !is_digit(*q)) return false;
    if (*q == '0')
      ++q;
    else
      while (q < e && is_digit(*q)) ++q;
    if (q < e && *q == '.') {
      if (++q == e || !is_digit(*q)) return false;
      while (q < e && is_digit(*q)) ++q;
    }
    if (q < e && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < e && (*q == '+' || *q == '-')) ++q;
      if (q == e || !is_digit(*q)) return false;
      while (q < e && is_digit(*q)) ++q;
    }
    return q == e;
  }

  void number() {
    const char* const s = p_;
    while (p_ < end_ && (is_digit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
    if (p_ == s) {  // no value starts here: the text was not the reader's
      ++p_;
      return;
    }
    if (!number_grammar(s, p_) || plain_number(s, p_)) {
      out_.append(s, p_);
      return;
    }
    PullReader r(std::string_view(s, static_cast<std::size_t>(p_ - s)));
    auto n = r.read_number();
    if (!n) {
      out_.append(s, p_);
      return;
    }
    switch (n->kind) {
      case NumberKind::U64: numtext::push_u64(out_, n->u); return;
      case NumberKind::I64: numtext::push_i64(out_, n->i); return;
      case NumberKind::F64: numtext::push_rendered(out_, n->f); return;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out_ += '[';
    for (;;) {
      skip_blanks();
      if (p_ == end_) return true;
      if (*p_ == ']') {
        ++p_;
        out_ += ']';
        return true;
      }
      if (*p_ == ',') {
        ++p_;
        out_ += ',';
        continue;
      }
      if (!value(depth)) return false;
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out_ += '{';
    // The keys of this object so far, as in the rewriter: searched in place while few, in a set
    // once the object grows. Views into the text, or into `decoded_` for escaped keys.
    const std::size_t base = keys_.size();
    std::unordered_set<std::string_view> many;
    for (;;) {
      skip_blanks();
      if (p_ == end_) return true;
      const char c = *p_;
      if (c == '}') {
        ++p_;
        out_ += '}';
        keys_.resize(base);
        return true;
      }
      if (c == ',') {
        ++p_;
        out_ += ',';
        continue;
      }
      if (c != '"') {  // not the reader's text: passed over
        ++p_;
        continue;
      }
      const std::string_view token = string_token();
      std::string_view key = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
      if (escaped_) {
        string_value(token, decoded_.emplace_back());
        key = decoded_.back();
      }
      if (!first_sighting(keys_, base, many, key)) return false;
      if (escaped_)
        push_string(out_, key);
      else
        out_.append(token);
      out_ += ':';
      skip_blanks();
      if (p_ < end_ && *p_ == ':') ++p_;
      skip_blanks();
      if (p_ < end_ && *p_ != '}' && *p_ != ',' && !value(depth)) return false;
    }
  }

  const char* p_;
  const char* const end_;
  std::string& out_;
  bool escaped_ = false;
  std::string& scratch_;
  std::vector<std::string_view>& keys_;
  std::deque<std::string>& decoded_;  // escaped keys, decoded (stable places for the views)
};

}  // namespace

bool already_plain(std::string_view text) noexcept {
  // Per open container: whether it is an object, and where its keys start in `keys`.
  constexpr std::size_t kMaxDepth = 32, kMaxKeys = 64;
  // Plain arrays, left uninitialised: only entries below `depth` and `key_count` are read.
  bool object[kMaxDepth];
  std::size_t base_of[kMaxDepth];
  const char* key_at[kMaxKeys];
  std::size_t key_size[kMaxKeys];
  std::size_t depth = 0, key_count = 0;
  bool key_next = false;  // the next string is a key
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p) {
      case '{':
      case '[':
        if (depth == kMaxDepth) return false;
        object[depth] = *p == '{';
        base_of[depth++] = key_count;
        key_next = *p == '{';
        ++p;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        key_count = base_of[--depth];
        ++p;
        break;
      case ',':
        if (depth == 0) return false;
        key_next = object[depth - 1];
        ++p;
        break;
      case ':': ++p; break;
      case '"': {
        const char* const s = ++p;
        while (p < end && *p != '"') {
          if (*p == '\\') return false;  // escapes are rewritten in one fixed form
          ++p;
        }
        if (p == end) return false;
        const std::string_view str(s, static_cast<std::size_t>(p - s));
        ++p;
        if (!key_next || depth == 0) break;
        key_next = false;
        for (std::size_t k = base_of[depth - 1]; k < key_count; ++k)
          if (key_size[k] == str.size() && std::memcmp(key_at[k], str.data(), str.size()) == 0)
            return false;  // a repeated key: the tree keeps one member
        if (key_count == kMaxKeys) return false;
        key_at[key_count] = str.data();
        key_size[key_count++] = str.size();
        break;
      }
      case 't':
      case 'n':
      case 'f': {
        const std::size_t n = *p == 'f' ? 5 : 4;
        if (static_cast<std::size_t>(end - p) < n) return false;
        p += n;
        break;
      }
      default: {
        if (*p != '-' && !is_digit(*p)) return false;  // whitespace
        const char* const s = p;
        while (p < end && (is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
        if (!plain_number(s, p)) return false;
      }
    }
  }
  return true;
}

std::expected<void, Error> rewrite_plain(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  Rewriter w(text, out);
  auto v = w.value();
  if (!v) return std::unexpected(v.error());
  if (*v) return w.finish();
  out.resize(mark);
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  write_plain(out, *tree);
  return {};
}

}  // namespace ql_base::json

namespace ql_base::json {

std::expected<void, Error> write_plain_checked(std::string& out, std::string_view text) {
  PlainCheckedWriter w;
  return w.write(out, text);
}

std::expected<void, Error> PlainCheckedWriter::write(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  keys_.clear();
  decoded_.clear();
  CheckedWriter w(text, out, scratch_, keys_, decoded_);
  if (w.value(0)) return {};
  out.resize(mark);
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  write_plain(out, *tree);
  return {};
}

}  // namespace ql_base::json
