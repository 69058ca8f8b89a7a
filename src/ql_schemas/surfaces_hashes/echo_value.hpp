// The first step of every lenient echo read: the echo value read whole into a tree at the pull
// reader's position. Every number is converted while it is read, whatever the reader's options,
// so a number beyond the double range is the reader's "number out of range" at its own position.
#pragma once

#include <expected>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"

namespace ql_schemas::surfaces_hashes {

// A key given twice in one object keeps its last value at the position of its first occurrence.
std::expected<ql_base::json::Value, ql_base::json::Error> read_echo_value(ql_base::json::PullReader& r);

}  // namespace ql_schemas::surfaces_hashes
