// The canonical writer that reads JSON text with the pull reader, shared by the whole-text route
// and the route that canonicalises a large text in pieces on the pool. Internal to this unit.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"

namespace ql_geo::geo_hash_config::detail {

namespace json = ql_base::json;
namespace nt = ql_base::numtext;

// One member of an object being written: its decoded key (in a key arena) and the span of its
// text `"key":value` in the output.
struct Segment {
  std::size_t key_at, key_size;
  std::size_t start, end;
};

class TextCanonicaliser {
 public:
  TextCanonicaliser(std::string_view text, std::string& out, NumberMemo& memo, bool building_attributes)
      : r_(text), out_(out), memo_(memo), buildings_(building_attributes) {}

  std::expected<void, json::Error> run() {
    if (auto ok = value(); !ok) return ok;
    return r_.finish();
  }

  // Reads a text that is one object and gives its members in source order, not reordered: their
  // decoded keys (appended to `keys`) and the spans of their texts `"key":value` in the output.
  // Nested objects are written in key order as usual.
  std::expected<void, json::Error> run_members(std::vector<Segment>& members, std::string& keys) {
    members_out_ = &members;
    keys_out_ = &keys;
    return run();
  }

 private:
  std::expected<void, json::Error> value() {
    auto next = r_.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (buildings_ && objects_ == 1 && *next != json::Next::Object) {
      // A building that is not an object carries no attributes.
      if (auto ok = r_.skip_value(); !ok) return ok;
      out_ += "{}";
      return {};
    }
    switch (*next) {
      case json::Next::Null: {
        if (auto ok = r_.read_null(); !ok) return ok;
        out_ += "null";
        return {};
      }
      case json::Next::Bool: {
        auto b = r_.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        out_ += *b ? "true" : "false";
        return {};
      }
      case json::Next::Number: {
        // The cursor is at the literal (the peek passed over the colon and the blanks).
        const std::size_t start = r_.offset();
        auto n = r_.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        number(*n, r_.text().substr(start, r_.offset() - start));
        return {};
      }
      case json::Next::String: {
        auto s = r_.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        json::push_string(out_, *s);
        return {};
      }
      case json::Next::Array: return array();
      case json::Next::Object: return object();
    }
    return {};
  }

  // A number as read, from its literal when that is short, from its value otherwise.
  void number(const json::Number& n, std::string_view literal) {
    if (push_short_literal(out_, literal)) return;
    switch (n.kind) {
      case json::NumberKind::U64: nt::push_u64(out_, n.u); break;
      case json::NumberKind::I64: nt::push_i64(out_, n.i); break;
      case json::NumberKind::F64: memo_.push(out_, n.f); break;
    }
  }

  static bool literal_byte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  }

  std::expected<void, json::Error> array() {
    if (auto ok = r_.begin_array(); !ok) return ok;
    out_ += '[';
    bool first = true;
    const char* const text = r_.text().data();
    for (;;) {
      // Runs of numbers are read in one loop; a number's literal ends at the cursor and starts
      // after the comma, bracket or blank before it.
      auto ended = r_.numbers_in_array([&](const json::Number& n) {
        if (!first) out_ += ',';
        first = false;
        const std::size_t end = r_.offset();
        std::size_t start = end;
        while (literal_byte(text[start - 1])) --start;
        number(n, std::string_view(text + start, end - start));
      });
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) break;
      if (!first) out_ += ',';
      first = false;
      if (auto ok = value(); !ok) return ok;
    }
    out_ += ']';
    return {};
  }

  std::expected<void, json::Error> object() {
    if (auto ok = r_.begin_object(); !ok) return ok;
    ++objects_;
    const bool strip = buildings_ && objects_ == 2;
    const std::size_t base = segments_.size();
    const std::size_t keys_base = keys_.size();
    out_ += '{';
    bool sorted = true;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (strip && (std::string_view(**key).starts_with("coordinates") || std::string_view(**key).starts_with("indices"))) {
        // Mesh data of a building never enters the hash.
        if (auto ok = pass_over(); !ok) return ok;
        continue;
      }
      if (segments_.size() > base) {
        out_ += ',';
        const Segment& prev = segments_.back();
        // Equal keys also need the reordering pass, which drops the earlier value.
        if (!(std::string_view(keys_).substr(prev.key_at, prev.key_size) < **key)) sorted = false;
      }
      Segment seg{keys_.size(), (*key)->size(), out_.size(), 0};
      keys_.append(**key);
      json::push_string(out_, **key);
      out_ += ':';
      if (auto ok = value(); !ok) return ok;
      seg.end = out_.size();
      segments_.push_back(seg);
    }
    if (members_out_ && objects_ == 1) {
      for (std::size_t k = base; k < segments_.size(); ++k) {
        const Segment& s = segments_[k];
        members_out_->push_back({keys_out_->size(), s.key_size, s.start, s.end});
        keys_out_->append(keys_, s.key_at, s.key_size);
      }
    } else if (!sorted) {
      reorder(base);
    }
    out_ += '}';
    --objects_;
    segments_.resize(base);
    keys_.resize(keys_base);
    return {};
  }

  // Reads a value that is not written; an array's runs of numbers in one loop.
  std::expected<void, json::Error> pass_over() {
    auto next = r_.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != json::Next::Array) return r_.skip_value();
    if (auto ok = r_.begin_array(); !ok) return ok;
    for (;;) {
      auto ended = r_.numbers_in_array([](const json::Number&) {});
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return {};
      if (auto ok = r_.skip_value(); !ok) return ok;
    }
  }

  // Rewrites the members of the object whose segments start at `base` in key order, keeping only
  // the last member of each key.
  void reorder(std::size_t base) {
    const std::span<Segment> members(segments_.data() + base, segments_.size() - base);
    auto key_of = [&](const Segment& s) { return std::string_view(keys_).substr(s.key_at, s.key_size); };
    order_.assign(members.size(), 0);
    for (std::size_t i = 0; i < members.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return key_of(members[a]) < key_of(members[b]); });
    const std::size_t region = members.front().start;
    scratch_.assign(out_, region, out_.size() - region);
    out_.resize(region);
    bool first = true;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      // Of equal keys (adjacent after the stable sort) only the last one counts.
      if (k + 1 < order_.size() && key_of(members[order_[k]]) == key_of(members[order_[k + 1]])) continue;
      const Segment& s = members[order_[k]];
      if (!first) out_ += ',';
      first = false;
      out_.append(scratch_, s.start - region, s.end - s.start);
    }
  }

  json::PullReader r_;
  std::string& out_;
  NumberMemo& memo_;
  std::vector<Segment> segments_;  // a stack: one run per open object
  std::string keys_;               // decoded keys of the open objects
  std::vector<std::size_t> order_;
  std::string scratch_;
  bool buildings_;
  int objects_ = 0;  // open objects
  std::vector<Segment>* members_out_ = nullptr;
  std::string* keys_out_ = nullptr;
};

}  // namespace ql_geo::geo_hash_config::detail
