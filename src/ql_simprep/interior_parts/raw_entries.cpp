/*
 * Splits a JSON object into members whose values stay as exact source slices, optionally one level
 * deeper for chosen keys, and writes such members back as an object. Both splitters run one pull
 * reader with numbers checked for form only. Every reader fault becomes the same request error
 * naming the label. The writers append key literals through the shared escaper and value texts
 * verbatim.
 */
#include "ql_simprep/interior_parts/raw_entries.hpp"

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"

namespace ql_simprep::interior_parts::plan {

namespace json = ql_base::json;

namespace {

// The refusal of a request text that does not read as one JSON object.
PartsError not_an_object(std::string_view label, const json::Error& e) {
  std::string m(label);
  m += " is not a JSON object: ";
  m += e.message();
  return PartsError(std::move(m), "request");
}

}  // namespace

std::expected<RawEntries, PartsError> raw_entries(std::string_view text, std::string_view label) {
  // Values are copied, never read for their worth: a number is checked for its form only.
  json::PullReader r(text, json::PullOptions{json::Numbers::GrammarOnly});
  // Every failure, from opening, a key, a value or the trailing check, gets the same message
  // shape.
  auto fail = [&](const json::Error& e) { return std::unexpected(not_an_object(label, e)); };
  if (auto e = r.begin_object("a JSON object"); !e) return fail(e.error());
  RawEntries out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    // A key result holding no key means the object's closing brace was read.
    if (!*key) break;
    RawEntry entry;
    entry.key.assign(**key);  // the key view dies at the next read
    auto raw = r.raw_value();
    if (!raw) return fail(raw.error());
    // The view points into text, so the entries must not outlive the caller's document.
    entry.value = *raw;
    out.push_back(std::move(entry));
  }
  // finish refuses anything but whitespace after the object.
  if (auto e = r.finish(); !e) return fail(e.error());
  return out;
}

std::expected<std::vector<NestedEntry>, PartsError> raw_entries_nested(
    std::string_view text, std::string_view label, const std::function<bool(std::string_view)>& descend) {
  json::PullReader r(text, json::PullOptions{json::Numbers::GrammarOnly});
  auto fail = [&](const json::Error& e) { return std::unexpected(not_an_object(label, e)); };
  if (auto e = r.begin_object("a JSON object"); !e) return fail(e.error());
  std::vector<NestedEntry> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    NestedEntry entry;
    entry.key.assign(**key);
    // descend sees the decoded key once per member, selected or not.
    if (descend(entry.key)) {
      auto next = r.peek();
      if (!next) return fail(next.error());
      if (*next == json::Next::Object) {
        // Offset taken before the object is opened, so the slice below starts at the value.
        const std::size_t start = r.offset();
        if (auto e = r.begin_object(); !e) return fail(e.error());
        RawEntries members;
        for (;;) {
          auto inner = r.next_key();
          if (!inner) return fail(inner.error());
          if (!*inner) break;
          RawEntry m;
          m.key.assign(**inner);
          auto raw = r.raw_value();
          if (!raw) return fail(raw.error());
          m.value = *raw;
          members.push_back(std::move(m));
        }
        entry.value = text.substr(start, r.offset() - start);
        entry.members = std::move(members);
        out.push_back(std::move(entry));
        // The value is already consumed, so raw_value must not run again.
        continue;
      }
    }
    // Reached for unselected keys and for selected keys whose value is not an object; members
    // stays empty.
    auto raw = r.raw_value();
    if (!raw) return fail(raw.error());
    entry.value = *raw;
    out.push_back(std::move(entry));
  }
  if (auto e = r.finish(); !e) return fail(e.error());
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(128);
  json::push_string(out, s);
  return out;
}

void push_json_string(std::string& out, std::string_view s) { json::push_string(out, s); }

namespace {

template <class Pairs>
void write_pairs(std::string& out, const Pairs& pairs) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ',';
    first = false;
    json::push_string(out, key);
    out += ':';
    // The value text goes in unescaped, so it must already be valid JSON.
    out += value;
  }
  out += '}';
}

}  // namespace

void write_object(std::string& out, std::span<const RawEntry> pairs) { write_pairs(out, pairs); }
void write_object(std::string& out, std::span<const OwnedPair> pairs) { write_pairs(out, pairs); }

std::size_t object_size(std::span<const RawEntry> pairs) noexcept {
  // 2 counts the braces; each pair adds its key and value lengths plus 4 for two quotes, a colon
  // and a separator.
  std::size_t n = 2;
  for (const auto& p : pairs) n += p.key.size() + p.value.size() + 4;
  return n;
}

}  // namespace ql_simprep::interior_parts::plan
