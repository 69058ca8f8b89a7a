/*
 * Reads and writes the warnings lists of part results and quotes key lists for messages.
 * `read_warnings` pulls a strict array of strings, `distinct` drops repeats while keeping
 * first-seen order, and the writing and quoting entry points each share one template over
 * `std::string` and `std::string_view` lists.
 */
#include "ql_simprep/interior_parts/merge_text.hpp"

#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"

namespace ql_simprep::interior_parts::merge {

namespace json = ql_base::json;

// Any reader failure gives nullopt, and so does a non-string element. `finish` must succeed, so
// text after the closing bracket refuses the whole input.
std::optional<std::vector<std::string>> read_warnings(std::string_view text) {
  json::PullReader r(text);
  std::vector<std::string> out;
  if (!r.begin_array()) return std::nullopt;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    // A false `more` marks the end of the array.
    if (!*more) break;
    auto s = r.read_string();
    if (!s) return std::nullopt;
    out.emplace_back(*s);
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// The views point into `list`, so the result is valid only while `list` lives. For example, ["a",
// "b", "a"] gives ["a", "b"].
std::vector<std::string_view> distinct(std::span<const std::string> list) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  for (const auto& s : list)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

namespace {

template <class List>
void push_list(std::string& out, const List& list) {
  out += '[';
  bool first = true;
  // `first` puts a separator between elements only, so an empty list writes "[]".
  for (const auto& s : list) {
    if (!first) out += ',';
    first = false;
    json::push_string(out, s);
  }
  out += ']';
}

template <class List>
std::string quote_list(const List& keys) {
  std::string out = "[";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    out += ql_base::debug_quote::quoted(k);
  }
  out += ']';
  return out;
}

}  // namespace

void push_warnings(std::string& out, std::span<const std::string_view> list) { push_list(out, list); }
void push_warnings(std::string& out, std::span<const std::string> list) { push_list(out, list); }
std::string quoted_list(std::span<const std::string> keys) { return quote_list(keys); }
std::string quoted_list(std::span<const std::string_view> keys) { return quote_list(keys); }

}  // namespace ql_simprep::interior_parts::merge
