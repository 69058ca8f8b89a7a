/*
 * Validates the numeric-grid and vector result contracts on a frame whose container is already
 * decoded. decode_numeric_grid_frame checks the family, the leading roles, the metadata, the
 * attributes and the cell bound. It then checks the values and validity sections, role order,
 * section count and each declared array, and returns a view over the frame's sections.
 * validate_vector_frame runs the same attribute, bound and numeric checks on the pair that
 * sections splits off.
 */
#include "ql_geo/binary_result/decode.hpp"

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/validate.hpp"

namespace ql_geo::binary_result::decode {

using binary_frame::FrameSection;
using binary_frame::types::Family;

std::expected<NumericGridView, BinaryResultError> decode_numeric_grid_frame(const binary_frame::DecodedFrame& frame,
                                                                            std::uint64_t max_cells) {
  if (frame.family != static_cast<std::uint16_t>(Family::NumericGrid))
    return std::unexpected(BinaryResultError::family_mismatch());
  const std::vector<FrameSection> all = binary_frame::decode::sections(frame);
  // Roles ascend strictly, so roles 1 and 2, when present, are the first two sections.
  if (all.size() < 2 || all[0].role != 1 || all[1].role != 2)
    return std::unexpected(BinaryResultError::contract_mismatch());

  auto md = metadata::read_grid(frame.metadata);
  if (!md) return std::unexpected(BinaryResultError::metadata(md.error().message()));
  if (md->schema_version != 1) return std::unexpected(BinaryResultError::metadata("schemaVersion must be 1"));
  if (auto e = validate::check_attributes(md->attributes); !e) return std::unexpected(std::move(e.error()));
  // rows × columns is computed with an overflow check, so a huge shape fails as bound_exceeded
  // instead of wrapping below max_cells.
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(md->rows, md->columns, &cells) || cells > max_cells)
    return std::unexpected(BinaryResultError::bound_exceeded());
  if (auto e = validate::validate_numeric_sections(all[0], all[1], cells, md->value_divisor); !e)
    return std::unexpected(std::move(e.error()));

  for (std::size_t k = 1; k < all.size(); ++k)
    if (all[k].role <= all[k - 1].role) return std::unexpected(BinaryResultError::contract_mismatch());
  // The frame holds two base sections, one data section per array and one more for each array with
  // a validityRole; two arrays, one of them with validity, give 2 + 2 + 1 = 5.
  std::uint64_t expected_sections = 2;
  for (const auto& entry : md->arrays) expected_sections += entry.validity_role ? 2 : 1;
  if (all.size() != expected_sections) return std::unexpected(BinaryResultError::contract_mismatch());

  auto arrays = numeric_arrays::check_arrays(*md, all, cells, max_cells);
  if (!arrays) return std::unexpected(std::move(arrays.error()));
  return NumericGridView{std::move(*md), std::move(*arrays), all[0], all[1]};
}

std::expected<std::pair<FrameSection, FrameSection>, BinaryResultError> sections(
    const binary_frame::DecodedFrame& frame) {
  // A count other than two, or an iterator that yields neither section, is a contract mismatch.
  if (frame.section_count != 2) return std::unexpected(BinaryResultError::contract_mismatch());
  binary_frame::decode::SectionIter it(frame);
  auto first = it.next();
  auto second = it.next();
  if (!first || !second) return std::unexpected(BinaryResultError::contract_mismatch());
  return std::pair{*first, *second};
}

std::expected<void, BinaryResultError> validate_vector_frame(const binary_frame::DecodedFrame& frame,
                                                             std::uint64_t max_cells) {
  auto pair = sections(frame);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto md = metadata::read_vector(frame.metadata);
  if (!md) return std::unexpected(BinaryResultError::metadata(md.error().message()));
  // Vectors accept only schemaVersion 1 with an object root, and the length must be within
  // max_cells before the sections are checked against it.
  if (md->schema_version != 1 || md->root != metadata::RootKind::Object)
    return std::unexpected(BinaryResultError::metadata("vector requires schemaVersion 1 and object root"));
  if (auto e = validate::check_attributes(md->attributes); !e) return e;
  if (md->length > max_cells) return std::unexpected(BinaryResultError::bound_exceeded());
  return validate::validate_numeric_sections(pair->first, pair->second, md->length, md->value_divisor);
}

}  // namespace ql_geo::binary_result::decode
