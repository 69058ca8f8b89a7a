// Result-contract errors raised in Python: a ValueError carrying the error's display text and
// nothing else.
#pragma once

#include "ql_geo/binary_result/error.hpp"
#include "support/errors.hpp"

namespace quenlor_core::geodata {

// Sets ValueError with the error's text and returns nullptr; the error is consumed.
inline PyObject* value_error(ql_geo::binary_result::BinaryResultError error) {
  return errors::value_error(error.message());
}

}  // namespace quenlor_core::geodata
