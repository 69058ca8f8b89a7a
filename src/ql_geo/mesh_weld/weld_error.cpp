/*
 * Turns a WeldError into the text hosts see, reading only the fields its kind filled: a_ holds the
 * position, index, count or total, b_ the vertex count, and text_ the detail or noun.
 */
#include "ql_geo/mesh_weld/weld_error.hpp"

namespace ql_geo::mesh_weld {

std::string WeldError::message() const {
  using std::to_string;
  switch (kind_) {
    case Kind::NonFinite:
      return "vertex " + to_string(a_) + " has a non-finite coordinate";
    case Kind::IndexOutOfRange:
      return "index " + to_string(a_) + " out of range for " + to_string(b_) + " vertices";
    case Kind::TooManyVertices:
      return to_string(a_) + " vertices is more than a u32 index can address";
    case Kind::InvalidBatchOffsets:
      return "invalid batch offsets: " + text_;
    case Kind::BatchTotalOverflow:
      return "batch " + text_ + " total " + to_string(a_) + " passes the u32 offset limit";
  }
  return {};
}

}  // namespace ql_geo::mesh_weld
