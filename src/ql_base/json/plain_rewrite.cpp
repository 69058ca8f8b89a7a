#include "ql_base/json/plain_rewrite.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_base::json {

namespace {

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
      if (many.empty()) {
        for (std::size_t i = base; i < keys_.size(); ++i)
          if (keys_[i] == k) return false;
        if (keys_.size() - base < 16) {
          keys_.emplace_back(k);
        } else {
          many.insert(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end());
          many.emplace(k);
        }
      } else if (!many.emplace(k).second) {
        return false;
      }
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

}  // namespace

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
