/*
 * Checks that each BinaryResultError constructor gives its kind and exact display text, that a
 * FrameError converts into an error of kind Frame keeping the container's text and the FrameError
 * itself, and that a metadata error keeps its own copy of the text it was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_geo/binary_result/error.hpp"

namespace {

using ql_geo::binary_frame::FrameError;
using ql_geo::binary_frame::FrameLimit;
using ql_geo::binary_result::BinaryResultError;
using Kind = BinaryResultError::Kind;

TEST(BinaryResultError, DisplayTexts) {
  struct Case {
    BinaryResultError error;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BinaryResultError::frame(FrameError::roles()), Kind::Frame, "section roles must be nonzero and strictly ascending"},
      {BinaryResultError::metadata("schemaVersion must be 1"), Kind::Metadata,
       "result metadata is invalid: schemaVersion must be 1"},
      {BinaryResultError::family_mismatch(), Kind::FamilyMismatch, "result family does not match the requested decoder"},
      {BinaryResultError::contract_mismatch(), Kind::ContractMismatch,
       "result roles or dtypes do not match the family contract"},
      {BinaryResultError::bound_exceeded(), Kind::BoundExceeded, "result shape or length exceeds its bound"},
      {BinaryResultError::invalid_validity(), Kind::InvalidValidity,
       "validity bitmap length or trailing bits are invalid"},
      {BinaryResultError::non_canonical_missing(), Kind::NonCanonicalMissing,
       "missing result values must use canonical zero data"},
      {BinaryResultError::non_finite(), Kind::NonFinite, "a valid numeric result value is not finite"},
      {BinaryResultError::invalid_dictionary(), Kind::InvalidDictionary, "categorical dictionary or code is invalid"},
      {BinaryResultError::reserved_attribute(), Kind::ReservedAttribute,
       "an attribute shadows a reserved result field"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(BinaryResultError, FrameShowsTheContainerTextUnchanged) {
  // Built by implicit conversion from a FrameError.
  const BinaryResultError e = FrameError::limit(FrameLimit::SectionCount);
  EXPECT_EQ(e.kind(), Kind::Frame);
  EXPECT_EQ(e.message(), "frame limit exceeded: section count");
  ASSERT_NE(e.frame_error(), nullptr);
  EXPECT_EQ(*e.frame_error(), FrameError::limit(FrameLimit::SectionCount));
  // Only metadata errors carry metadata text; other kinds give an empty one.
  EXPECT_EQ(e.metadata_text(), "");
}

TEST(BinaryResultError, MetadataOwnsItsNestedPayload) {
  std::string inner = "daylight frame: metadata: missing field `layout` at line 1 column 2";
  const auto e = BinaryResultError::metadata(inner);
  // Overwriting the source after construction leaves the message intact, so the error holds its
  // own copy.
  inner.assign(inner.size(), 'x');
  EXPECT_EQ(e.message(), "result metadata is invalid: daylight frame: metadata: missing field `layout` at line 1 column 2");
  EXPECT_EQ(e.frame_error(), nullptr);
  // Metadata errors with different texts compare unequal.
  EXPECT_NE(e, BinaryResultError::metadata("other"));
}

}  // namespace
