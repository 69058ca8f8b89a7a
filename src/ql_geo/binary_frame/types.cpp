/*
 * Turns a FrameError into readable text. Each kind maps to a fixed sentence, with the stored
 * number appended for version, family and dtype errors, the limit's name for limit errors, and the
 * reader's reason for metadata errors.
 */
#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_frame::types {
namespace {

// Names a FrameLimit for limit messages; a value outside the enum falls through to an empty name.
std::string_view limit_name(FrameLimit which) {
  switch (which) {
    case FrameLimit::TotalBytes: return "total bytes";
    case FrameLimit::MetadataBytes: return "metadata bytes";
    case FrameLimit::SectionCount: return "section count";
    case FrameLimit::SectionElements: return "section elements";
    case FrameLimit::OutputAllocation: return "output allocation";
  }
  return {};
}

}  // namespace

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::NotFrame: return "input is not an QLBF frame";
    case Kind::Version: return "unsupported frame version " + std::to_string(value_);
    case Kind::Family: return "unknown frame family " + std::to_string(value_);
    case Kind::Dtype: return "unknown frame dtype " + std::to_string(value_);
    case Kind::Flags: return "unsupported nonzero flags or reserved field";
    case Kind::Truncated: return "frame is truncated";
    case Kind::Overflow: return "integer arithmetic overflow";
    // The limit is recovered from value_, where FrameError::limit stored it as a number.
    case Kind::Limit: return "frame limit exceeded: " + std::string(limit_name(which_limit()));
    case Kind::TotalMismatch: return "declared total byte length does not equal the source length";
    case Kind::Roles: return "section roles must be nonzero and strictly ascending";
    case Kind::ByteLength: return "section byte length does not match element count and dtype";
    case Kind::Layout: return "section offsets, gaps, or padding are not canonical";
    case Kind::Metadata: return "metadata must be a strict JSON object: " + reason_;
  }
  return {};
}

}  // namespace ql_geo::binary_frame::types
