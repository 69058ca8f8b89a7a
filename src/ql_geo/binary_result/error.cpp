/*
 * Turns an error into the text a host sees. Frame passes the container's message through
 * unchanged, Metadata prefixes its stored text, and every other kind has one fixed sentence.
 */
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result {

std::string BinaryResultError::message() const {
  switch (kind_) {
    case Kind::Frame: return std::get<binary_frame::FrameError>(payload_).message();
    case Kind::Metadata: return "result metadata is invalid: " + std::get<std::string>(payload_);
    case Kind::FamilyMismatch: return "result family does not match the requested decoder";
    case Kind::ContractMismatch: return "result roles or dtypes do not match the family contract";
    case Kind::BoundExceeded: return "result shape or length exceeds its bound";
    case Kind::InvalidValidity: return "validity bitmap length or trailing bits are invalid";
    case Kind::NonCanonicalMissing: return "missing result values must use canonical zero data";
    case Kind::NonFinite: return "a valid numeric result value is not finite";
    case Kind::InvalidDictionary: return "categorical dictionary or code is invalid";
    case Kind::ReservedAttribute: return "an attribute shadows a reserved result field";
  }
  // Reached only when kind_ holds a value outside the listed enumerators, and it gives empty text.
  return {};
}

}  // namespace ql_geo::binary_result
