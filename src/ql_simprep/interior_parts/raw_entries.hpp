// Touching a JSON object without parsing its values: the top-level members of one object as
// (decoded key, exact value text) pairs, the string literal writer, and the object writer that
// puts such pairs back together. The part bodies, the binary-route control bytes and the JSON
// merges all copy members they do not change byte for byte through these three tools.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts::plan {

// One top-level member: its name decoded (escapes resolved) and its value's exact source text,
// from its first byte to its last (whitespace inside kept, none around it). The value refers into
// the split document and lives as long as it.
struct RawEntry {
  std::string key;
  std::string_view value;
};

// The members in source order; a name given twice is two entries.
using RawEntries = std::vector<RawEntry>;

// The first member named `key`, or null.
inline const RawEntry* first_entry(const RawEntries& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

// Splits the JSON object `text` into its members in one pass; every value is checked against the
// full grammar (numbers for their form only) but not interpreted. Any fault, also a value that is
// not an object or text after it, is "{label} is not a JSON object: {reader text}".
std::expected<RawEntries, PartsError> raw_entries(std::string_view text, std::string_view label);

// A member split with the members of its value, when the caller asked for them and the value is
// an object.
struct NestedEntry {
  std::string key;
  std::string_view value;
  std::optional<RawEntries> members;
};

// raw_entries, and in the same pass the members of every object value whose key `descend` selects
// (called once per member, in source order): one pass over the bytes where splitting the value
// again would be a second. Accepts and refuses exactly what raw_entries does, with its texts.
std::expected<std::vector<NestedEntry>, PartsError> raw_entries_nested(
    std::string_view text, std::string_view label, const std::function<bool(std::string_view)>& descend);

// The JSON string literal of `s`, quotes included (the one escaper of every JSON writer).
std::string json_string(std::string_view s);
// json_string(s) appended to `out`.
void push_json_string(std::string& out, std::string_view s);

// An owned member: a key and a value text built by the caller.
using OwnedPair = std::pair<std::string, std::string>;

// Appends "{", then per pair (comma-separated) json_string(key) ":" value text, then "}". No
// whitespace is written; equal keys are written as often as they come; no pairs give "{}".
void write_object(std::string& out, std::span<const RawEntry> pairs);
void write_object(std::string& out, std::span<const OwnedPair> pairs);

// The bytes write_object appends for `pairs`, exact when no key needs escaping (each key is
// counted with its quotes, plus the colon and the separator).
std::size_t object_size(std::span<const RawEntry> pairs) noexcept;

}  // namespace ql_simprep::interior_parts::plan
