// The value at a pull reader's position read whole into a tree, for callers that stream a document
// but need one part of it as a value (an echoed field, a feature's geometry).
#pragma once

#include <expected>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"

namespace ql_base::json {

// Holds what the reader's own tree would hold: a key given twice in one object keeps the place of
// its first occurrence and its last value. Every number is converted while it is read, whatever
// the reader's options, so a number beyond the double range is the reader's "number out of range"
// at its own position. Work stays linear in the value's size however often keys repeat.
std::expected<Value, Error> read_value(PullReader& r);

}  // namespace ql_base::json
