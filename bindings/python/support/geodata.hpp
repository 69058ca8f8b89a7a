// Result-contract and map-data decode errors raised in Python: a ValueError carrying the
// error's display text and nothing else (a map-data error behind its fixed prefix).
#pragma once

#include <string>

#include "ql_base/json/error.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geodata/fgb/error.hpp"
#include "support/errors.hpp"

namespace quenlor_core::geodata {

// Sets ValueError with the error's text and returns nullptr; the error is consumed.
inline PyObject* value_error(ql_geo::binary_result::BinaryResultError error) {
  return errors::value_error(error.message());
}

// "flatgeobuf decode: " and the map-data error's text.
inline std::string fgb_text(const ql_geodata::fgb::FgbError& error) {
  return "flatgeobuf decode: " + error.message();
}
inline PyObject* value_error(const ql_geodata::fgb::FgbError& error) { return errors::value_error(fgb_text(error)); }

// A decoded geometry whose text does not read back as JSON: "decoded JSON invalid: " and the
// reader's message ("{description} at line {line} column {column}").
inline std::string decoded_json_text(const ql_base::json::Error& error) {
  return "decoded JSON invalid: " + error.message();
}
inline PyObject* value_error(const ql_base::json::Error& error) {
  return errors::value_error(decoded_json_text(error));
}

}  // namespace quenlor_core::geodata
