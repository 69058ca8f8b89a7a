/*
 * Reads the reader's next value into a json::Value tree, recursing through arrays and objects.
 * Integers are passed on as unsigned or signed integers, and only other numbers become doubles.
 * When a key is given again in an object, the earlier member takes the new value, so members stay
 * in order of first appearance. MemberIndex finds that earlier member. The first reader error ends
 * the read and is returned unchanged.
 */
#include "ql_schemas/surfaces_hashes/echo_value.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace ql_schemas::surfaces_hashes {

namespace json = ql_base::json;

namespace {

// Member lookup for the last-value rule: a scan while the object is small, a hash index once it
// grows, so an echo of many keys is not quadratic.
class MemberIndex {
 public:
  // Up to this many members, find scans and builds no index.
  static constexpr std::size_t kLinear = 16;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Returns the key's position in members, or npos. Past kLinear members, the first call indexes
  // every member present. Later calls depend on added to keep that index current, so each
  // push_back must be followed by added.
  std::size_t find(const json::Object& members, const std::string& key) {
    if (members.size() <= kLinear) {
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].key == key) return k;
      return npos;
    }
    if (index_.empty())
      for (std::size_t k = 0; k < members.size(); ++k) index_.emplace(members[k].key, k);
    auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
  }
  // This does nothing while there is no index, because find builds the index from the whole object
  // when it is needed.
  void added(const json::Object& members) {
    if (!index_.empty()) index_.emplace(members.back().key, members.size() - 1);
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::expected<json::Value, json::Error> read_echo_value(json::PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  switch (*k) {
    case json::Next::Null: {
      if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
      return json::Value(nullptr);
    }
    case json::Next::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return json::Value(*b);
    }
    case json::Next::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case json::NumberKind::U64: return json::Value(n->u);
        case json::NumberKind::I64: return json::Value(n->i);
        case json::NumberKind::F64: break;
      }
      return json::Value(n->f);
    }
    case json::Next::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return json::Value(std::string(*s));
    }
    case json::Next::Array: {
      if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
      json::Array items;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto v = read_echo_value(r);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    case json::Next::Object: {
      if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
      json::Object members;
      MemberIndex index;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string name(**key);  // the view dies at the next read
        auto v = read_echo_value(r);
        if (!v) return v;
        // Keeps the last value with the first position: {"a":1,"b":2,"a":3} gives a:3 then b:2.
        std::size_t at = index.find(members, name);
        if (at == MemberIndex::npos) {
          members.push_back(json::Member{std::move(name), std::move(*v)});
          index.added(members);
        } else {
          members[at].value = std::move(*v);
        }
      }
      return json::Value(std::move(members));
    }
  }
  // Reached only if the kind matches no case above.
  return json::Value();
}

}  // namespace ql_schemas::surfaces_hashes
