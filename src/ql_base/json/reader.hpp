// The JSON reader: strict grammar, exact error texts with "line L column C" positions,
// correctly rounded numbers, at most 127 nested arrays and objects.
//
//   auto doc = ql_base::json::parse(text);                 // value tree
//   if (!doc) return fail(doc.error().message());          // "trailing comma at line 1 column 4"
//
// Large documents are read without a tree through the pull reader (pull.hpp), records with the
// typed fault texts through typed.hpp; `validate` and `scan` (pull.hpp) check a document without
// keeping anything. All of them share one grammar, one set of texts and one position rule.
#pragma once

#include <expected>
#include <string_view>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_base::json {

// What to do with a key given twice in one object.
enum class DuplicateKeys {
  LastAtFirst,  // keep the last value at the position of the first occurrence
  LastWins,     // keep the last value at the position of the last occurrence
  Refuse,       // the document is refused
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::LastAtFirst;
};

// Reads exactly one JSON value (surrounding whitespace allowed) into a value tree.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

}  // namespace ql_base::json
