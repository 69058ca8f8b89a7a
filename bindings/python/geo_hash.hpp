// Shared by the identity bindings: the labelled JSON text reader and re-entrancy-safe sequence
// converters (every item is held by a strong reference while an `__index__` or `__float__` of
// it may run code that changes the sequence).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"

namespace quenlor_core::geo_hash {

// Reads a JSON text; on a reader error sets ValueError "{label} is not valid JSON: {reader text}".
std::optional<ql_base::json::Value> parse_json(const char* label, std::string_view text);

// A list or tuple (not a str) of numbers as f64, of integers as u32, or of str as UTF-8 texts;
// TypeError / OverflowError naming the argument otherwise.
std::optional<std::vector<double>> f64_seq(PyObject* o, const char* name);
std::optional<std::vector<std::uint32_t>> u32_seq(PyObject* o, const char* name);
std::optional<std::vector<std::uint64_t>> u64_seq(PyObject* o, const char* name);
std::optional<std::vector<std::string>> str_seq(PyObject* o, const char* name);

// A new `str` from UTF-8 text (nullptr with an exception on failure).
PyObject* str_from(std::string_view text);

}  // namespace quenlor_core::geo_hash
