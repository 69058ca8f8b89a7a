// Small texts shared by the JSON merges of part results: a warnings list read and written, its
// repeats removed, and a list of keys quoted for a message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql_simprep::interior_parts::merge {

// The strings of a JSON array of strings given as its exact text; nullopt for anything else.
std::optional<std::vector<std::string>> read_warnings(std::string_view text);

// The distinct strings in order of first appearance (hash-indexed, linear).
std::vector<std::string_view> distinct(std::span<const std::string> list);

// "[" + each string as a JSON literal, comma-separated + "]".
void push_warnings(std::string& out, std::span<const std::string_view> list);
void push_warnings(std::string& out, std::span<const std::string> list);

// ["k1", "k2"]: each key in debug quoting, separated by a comma and a blank.
std::string quoted_list(std::span<const std::string> keys);
std::string quoted_list(std::span<const std::string_view> keys);

}  // namespace ql_simprep::interior_parts::merge
