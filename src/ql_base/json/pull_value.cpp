/*
 * Builds a Value tree from whatever the pull reader is positioned at, recursing through arrays and
 * objects and passing the reader's own error back unchanged on any failure. Scalars map one to one
 * onto Value kinds. Arrays take runs of numbers through the reader's bulk number callback. Objects
 * copy each key, read its value, then look the key up in a per-object MemberIndex, so a repeated
 * key overwrites the earlier member in place.
 */
#include "ql_base/json/pull_value.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace ql_base::json {

namespace {

// Member lookup for the last-value rule: a scan while the object is small, a hash index once it
// grows, so an object of many keys is not quadratic.
class MemberIndex {
 public:
  // Up to this many members a plain scan is used and no map is built.
  static constexpr std::size_t kLinear = 16;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t find(const Object& members, const std::string& key) {
    if (members.size() <= kLinear) {
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].key == key) return k;
      return npos;
    }
    // The map is built lazily, on the first lookup past kLinear, from every member present; until
    // then added() leaves it empty. E.g. the 17th member is appended without indexing, and the
    // next find indexes all 17.
    if (index_.empty())
      for (std::size_t k = 0; k < members.size(); ++k) index_.emplace(members[k].key, k);
    auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
  }
  void added(const Object& members) {
    if (!index_.empty()) index_.emplace(members.back().key, members.size() - 1);
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

Value number_value(const Number& n) {
  switch (n.kind) {
    case NumberKind::U64: return Value(n.u);
    case NumberKind::I64: return Value(n.i);
    case NumberKind::F64: break;
  }
  // Reached for F64 and for any kind value outside the enum.
  return Value(n.f);
}

}  // namespace

std::expected<Value, Error> read_value(PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  switch (*next) {
    case Next::Null: {
      if (auto ok = r.read_null(); !ok) return std::unexpected(std::move(ok.error()));
      return Value(nullptr);
    }
    case Next::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return Value(*b);
    }
    case Next::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      return number_value(*n);
    }
    case Next::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::string(*s));
    }
    case Next::Array: {
      if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
      Array items;
      for (;;) {
        // Runs of plain numbers (coordinates) are read in one go; anything else one element at a time.
        auto done = r.number_values_in_array([&](const Number& n) { items.push_back(number_value(n)); });
        if (!done) return std::unexpected(std::move(done.error()));
        // True means the array closed; otherwise the element that is next is read whole below, and
        // then the number run resumes.
        if (*done) break;
        auto v = read_value(r);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case Next::Object: {
      if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
      Object members;
      MemberIndex index;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string name(**key);  // the view dies at the next read
        auto v = read_value(r);
        if (!v) return v;
        // A repeated key replaces the value of its first member, so its position stays that of the
        // first occurrence.
        if (std::size_t at = index.find(members, name); at != MemberIndex::npos) {
          members[at].value = std::move(*v);
        } else {
          members.push_back(Member{std::move(name), std::move(*v)});
          index.added(members);
        }
      }
      return Value(std::move(members));
    }
  }
  // Only reached when peek reports a kind that no case names.
  return Value();
}

}  // namespace ql_base::json
