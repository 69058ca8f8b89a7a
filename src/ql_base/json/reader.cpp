/*
 * Builds the whole-document Value tree for parse() by driving a PullReader recursively: document()
 * reads one value, then requires the reader's finish to succeed. Arrays collect their elements on
 * one vector shared by all nesting levels. Objects resolve repeated keys through a per-object
 * KeyIndex under the DuplicateKeys option. Errors from the reader or from the duplicate policy
 * return at once, without building further.
 */
#include "ql_base/json/reader.hpp"

#include <functional>
#include <iterator>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_base::json {

namespace {

// Key lookup for the duplicate-key policy: a linear scan for small objects, an open-addressed
// table of member indices once an object grows (a `{id: mesh}` map can hold many keys).
class KeyIndex {
 public:
  static constexpr std::size_t kLinear = 16;

  // The index of `key` among `members`, or npos.
  std::size_t find(const Object& members, std::string_view key) {
    if (members.size() <= kLinear) {
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].key == key) return k;
      return npos;
    }
    // indexed_ is the member count the table covers; any mismatch (first use past kLinear, or
    // after invalidate) rebuilds it from scratch.
    if (indexed_ != members.size()) rebuild(members);
    std::size_t mask = slots_.size() - 1;
    // Slots hold a member index plus one, with 0 meaning empty. The table is at least twice the
    // member count, so an empty slot always exists and probing ends.
    for (std::size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
      std::uint32_t v = slots_[s];
      if (v == 0) return npos;
      if (members[v - 1].key == key) return v - 1;
    }
  }

  // Records members.back() (just appended) when the table is in use.
  void added(const Object& members) {
    // Only extends a table that is current up to the member before this one; otherwise the next
    // find rebuilds it. E.g. the 17th member arrives while indexed_ is still -1, so nothing is
    // done here.
    if (members.size() <= kLinear || indexed_ + 1 != members.size()) return;
    // Keeps the load at half or less: with 64 slots holding 32 members, the 33rd (66 > 64)
    // triggers a rebuild into 128.
    if (members.size() * 2 > slots_.size()) {
      rebuild(members);
      return;
    }
    // members.size() is the new member's index plus one.
    insert(members.back().key, static_cast<std::uint32_t>(members.size()));
    indexed_ = members.size();
  }

  // No member count equals this, so the next find rebuilds.
  void invalidate() { indexed_ = static_cast<std::size_t>(-1); }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  void rebuild(const Object& members) {
    // A power of two, at least 64 and at least twice the member count, so `& mask` works as a
    // modulo.
    std::size_t cap = 64;
    while (cap < members.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    for (std::size_t k = 0; k < members.size(); ++k) insert(members[k].key, static_cast<std::uint32_t>(k + 1));
    indexed_ = members.size();
  }
  void insert(std::string_view key, std::uint32_t v) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(key) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = v;
  }

  std::vector<std::uint32_t> slots_;
  std::size_t indexed_ = static_cast<std::size_t>(-1);
};

// Holds the pull reader, the options and the element stack for one parse; each value() call
// consumes one value.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, ParseOptions options) : r_(text), options_(options) {}

  std::expected<Value, Error> document() {
    auto v = value();
    if (!v) return v;
    // Text after the value that the reader's finish refuses fails the whole document.
    if (auto e = r_.finish(); !e) return std::unexpected(std::move(e.error()));
    return v;
  }

 private:
  std::expected<Value, Error> value() {
    auto k = r_.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
      case Next::Null: {
        if (auto e = r_.read_null(); !e) return std::unexpected(std::move(e.error()));
        return Value(nullptr);
      }
      case Next::Bool: {
        auto b = r_.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        return Value(*b);
      }
      case Next::Number: {
        auto n = r_.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case NumberKind::U64: return Value(n->u);
          case NumberKind::I64: return Value(n->i);
          case NumberKind::F64: return Value(n->f);
        }
        return Value(n->f);
      }
      case Next::String: {
        auto s = r_.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        return Value(std::string(*s));
      }
      case Next::Array: return array();
      case Next::Object: return object();
    }
    return Value();
  }

  std::expected<Value, Error> array() {
    if (auto e = r_.begin_array(); !e) return std::unexpected(std::move(e.error()));
    // Elements gather on one stack shared by all levels, then move once into an array of
    // exactly their number (no regrowth of every array as it fills).
    const std::size_t base = stack_.size();
    for (;;) {
      auto more = r_.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = value();
      if (!v) return v;
      stack_.push_back(std::move(*v));
    }
    // Only the elements from base up belong to this array; a nested array that completed has
    // already trimmed the stack back to its own base.
    Array items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(stack_.end()));
    stack_.resize(base);
    return Value(std::move(items));
  }

  std::expected<Value, Error> object() {
    if (auto e = r_.begin_object(); !e) return std::unexpected(std::move(e.error()));
    Object members;
    KeyIndex index;
    for (;;) {
      auto k = r_.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      std::string key(**k);
      // The lookup comes before the value is read, so a refused duplicate is reported at its key
      // rather than after its value.
      std::size_t at = index.find(members, key);
      if (at != KeyIndex::npos && options_.duplicates == DuplicateKeys::Refuse)
        return std::unexpected(r_.error_in_container(duplicate_field_text(key)));
      auto v = value();
      if (!v) return v;
      if (at == KeyIndex::npos) {
        members.push_back(Member{std::move(key), std::move(*v)});
        index.added(members);
      } else if (options_.duplicates == DuplicateKeys::LastAtFirst) {
        members[at].value = std::move(*v);
      } else {
        // LastWins: the earlier member is removed and the new one appended. This shifts later
        // indices, hence invalidate().
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
        members.push_back(Member{std::move(key), std::move(*v)});
        index.invalidate();
      }
    }
    return Value(std::move(members));
  }

  PullReader r_;
  ParseOptions options_;
  std::vector<Value> stack_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  return TreeBuilder(text, options).document();
}

}  // namespace ql_base::json
