/*
 * Validates surface result frames of schema 1 or 2 against their section lists. The internal
 * validate reads the schema version and turns each surface into a span of cell positions with its
 * area and triangle flags. It then requires the sections' roles to match the list expected for
 * those flags, and checks the values, area and triangle sections against the spans. The public
 * entry points differ in how sections arrive (read from a decoded frame, passed directly, or as
 * loose parts checked against byte and count limits). They also differ in what they return: the
 * header, the header with section views, or a bare verdict.
 */
#include "ql_geo/binary_result/surface.hpp"

#include <unordered_set>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/metadata.hpp"
#include "ql_geo/binary_result/surface_helpers.hpp"
#include "ql_geo/binary_result/surface_roles.hpp"

namespace ql_geo::binary_result::surface {

namespace {

using surface_metadata::AttributeMode;

// JSON reading faults become metadata errors carrying only the reader's message text.
BinaryResultError metadata_fault(const ql_base::json::Error& e) { return BinaryResultError::metadata(e.message()); }

// A linear scan returning the first section with `role`; unlike a binary search, it needs no
// ordering.
const FrameSection* find_role(std::span<const FrameSection> sections, std::uint16_t role) noexcept {
  for (const auto& s : sections)
    if (s.role == role) return &s;
  return nullptr;
}

// The frame attribute rules over what the reading kept: the reserved-name verdict of every
// member name, then the placement members.
std::expected<void, BinaryResultError> check_frame(const surface_metadata::Attributes& a) {
  // Any reserved member name in the frame's attributes refuses the whole frame before any
  // placement value is looked at.
  if (a.reserved_frame) return std::unexpected(BinaryResultError::reserved_attribute());
  // For each placement key, only the first member with that name is checked; a missing key passes.
  for (std::string_view key : {"origin", "u-axis", "v-axis"})
    for (const auto& m : a.members)
      if (m.key == key) {
        if (auto e = surface_helpers::check_placement_attribute(key, m.value); !e) return e;
        break;
      }
  return {};
}

std::expected<SurfaceHeader, BinaryResultError> validate(std::string_view metadata,
                                                         std::span<const FrameSection> sections,
                                                         std::uint64_t max_cells, std::uint64_t max_triangle_values,
                                                         AttributeMode mode) {
  auto version = schema_version(metadata);
  if (!version) return std::unexpected(std::move(version.error()));

  std::vector<FrameSpan> spans;
  std::optional<std::uint32_t> divisor;
  SurfaceHeader header;
  if (*version == 1) {
    auto meta = surface_metadata::read_surface_metadata(metadata, mode);
    if (!meta) return std::unexpected(metadata_fault(meta.error()));
    if (meta->attributes.reserved_root) return std::unexpected(BinaryResultError::reserved_attribute());
    // Ids are viewed, not copied, into `seen`. The set is used only inside this loop, before
    // `meta` is moved into the header.
    std::unordered_set<std::string_view> seen;
    seen.reserve(meta->frames.size());
    spans.reserve(meta->frames.size());
    // `t` is the running cell position. Frames of shape 2×3 and 4×5 must start at 0 and 6, giving
    // spans [0,6) and [6,26).
    std::uint64_t t = 0;
    for (const SurfaceFrameMetadata& f : meta->frames) {
      if (f.id.empty() || !seen.insert(f.id).second || f.start != t)
        return std::unexpected(BinaryResultError::metadata("surface frames must have unique IDs and contiguous starts"));
      if (auto e = check_frame(f.attributes); !e) return std::unexpected(std::move(e.error()));
      std::uint64_t cells;
      std::uint64_t end;
      // Overflow of the product or the sum is refused in the same way as an end past max_cells.
      if (__builtin_mul_overflow(f.shape[0], f.shape[1], &cells) || __builtin_add_overflow(t, cells, &end) ||
          end > max_cells)
        return std::unexpected(BinaryResultError::bound_exceeded());
      spans.push_back({t, end, f.has_cell_area, f.has_cell_tris});
      t = end;
    }
    divisor = meta->value_divisor;
    // The header keeps the parsed metadata; the spans and divisor were taken before the move.
    header = std::move(*meta);
  } else if (*version == 2) {
    // Schema 2 reads its table from both the metadata and the sections; span i runs from starts[i]
    // to starts[i+1].
    auto table = surface_v2::read(metadata, sections, max_cells);
    if (!table) return std::unexpected(std::move(table.error()));
    spans.reserve(table->surface_count());
    for (std::size_t i = 0; i < table->surface_count(); ++i) {
      const std::uint8_t flags = table->flags(i);
      spans.push_back({table->starts[i], table->starts[i + 1], (flags & 1U) != 0, (flags & 2U) != 0});
    }
    divisor = table->value_divisor;
    header = std::move(*table);
  } else {
    return std::unexpected(BinaryResultError::metadata("schemaVersion must be 1 or 2"));
  }

  // Total cells is the last span's end, or zero when there are no surfaces.
  const std::uint64_t cells = spans.empty() ? 0 : spans.back().end;
  bool any_area = false;
  bool any_tris = false;
  for (const auto& s : spans) {
    any_area |= s.has_cell_area;
    any_tris |= s.has_cell_tris;
  }
  // The version and the union of the surfaces' flags fix the exact role list. One surface with
  // cell area is enough to require the area sections.
  const auto roles = surface_roles::expected_roles(*version, any_area, any_tris);
  // Count and order must match exactly, so the later steps can index sections by position.
  if (sections.size() != roles.size()) return std::unexpected(BinaryResultError::contract_mismatch());
  for (std::size_t k = 0; k < roles.size(); ++k)
    if (sections[k].role != roles[k]) return std::unexpected(BinaryResultError::contract_mismatch());
  // Triangle values at role 6 are bounded before any triangle content is read.
  if (const FrameSection* tv = find_role(sections, 6); tv && tv->element_count > max_triangle_values)
    return std::unexpected(BinaryResultError::bound_exceeded());

  // Sections 0 and 1 are checked as the values and their bitmap over every cell, using the
  // metadata's divisor.
  if (auto e = surface_checks::validate_numeric(sections[0], sections[1], cells, divisor, true); !e)
    return std::unexpected(std::move(e.error()));
  if (any_area) {
    const FrameSection& area = sections[2];
    const FrameSection& area_valid = sections[3];
    // Area values take no divisor.
    if (auto e = surface_checks::validate_numeric(area, area_valid, cells, std::nullopt, false); !e)
      return std::unexpected(std::move(e.error()));
    // Area content is then checked surface by surface against the spans.
    if (auto e = surface_checks::enforce_disabled_frames(spans, area, area_valid.payload); !e)
      return std::unexpected(std::move(e.error()));
  }
  if (any_tris) {
    // Triangle sections follow the two area sections when those are present; otherwise they start
    // right after the values and bitmap, at positions 4–6 or 2–4.
    const std::size_t at = any_area ? 4 : 2;
    if (auto e = surface_checks::validate_triangles(spans, sections[at], sections[at + 1], sections[at + 2], cells,
                                                    max_triangle_values);
        !e)
      return std::unexpected(std::move(e.error()));
  }
  return header;
}

// Copies the first section with `role`, or gives nullopt when the frame has none.
std::optional<FrameSection> first_of(std::span<const FrameSection> sections, std::uint16_t role) {
  const FrameSection* s = find_role(sections, role);
  return s ? std::optional<FrameSection>(*s) : std::nullopt;
}

}  // namespace

// Only the version member is read here; the full reading happens in validate.
std::expected<std::uint8_t, BinaryResultError> schema_version(std::string_view metadata) {
  auto v = surface_metadata::read_version(metadata);
  if (!v) return std::unexpected(metadata_fault(v.error()));
  return *v;
}

std::expected<std::vector<FrameSection>, BinaryResultError> surface_sections(const DecodedFrame& frame) {
  // Only frames of the surfaces family are accepted.
  if (frame.family != static_cast<std::uint16_t>(binary_frame::types::Family::Surfaces))
    return std::unexpected(BinaryResultError::family_mismatch());
  std::vector<FrameSection> out;
  out.reserve(18);
  binary_frame::decode::SectionIter it(frame);
  while (auto s = it.next()) {
    // At most 18 sections. The check runs before each push, so a nineteenth section is refused.
    if (out.size() == 18) return std::unexpected(BinaryResultError::contract_mismatch());
    out.push_back(*s);
  }
  return out;
}

std::expected<SurfaceHeader, BinaryResultError> validate_surface(std::string_view metadata,
                                                                 std::span<const FrameSection> sections,
                                                                 std::uint64_t max_cells,
                                                                 std::uint64_t max_triangle_values) {
  return validate(metadata, sections, max_cells, max_triangle_values, AttributeMode::Full);
}

std::expected<DecodedSurfaceFrame, BinaryResultError> decode_surfaces_frame(const DecodedFrame& frame,
                                                                            std::uint64_t max_cells,
                                                                            std::uint64_t max_triangle_values) {
  auto sections = surface_sections(frame);
  if (!sections) return std::unexpected(std::move(sections.error()));
  auto header = validate(frame.metadata, *sections, max_cells, max_triangle_values, AttributeMode::Full);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto& s = *sections;
  // The first two sections become the values and their bitmap; roles 3 to 7 are looked up as
  // optional sections.
  return DecodedSurfaceFrame{std::move(*header), s[0],           s[1],           first_of(s, 3),
                             first_of(s, 4),     first_of(s, 5), first_of(s, 6), first_of(s, 7)};
}

std::expected<void, BinaryResultError> validate_surfaces_frame(const DecodedFrame& frame, std::uint64_t max_cells,
                                                               std::uint64_t max_triangle_values) {
  auto sections = surface_sections(frame);
  if (!sections) return std::unexpected(std::move(sections.error()));
  // Validation mode is passed to the metadata reader. The header is discarded, and only the
  // verdict is returned.
  auto header = validate(frame.metadata, *sections, max_cells, max_triangle_values, AttributeMode::Validation);
  if (!header) return std::unexpected(std::move(header.error()));
  return {};
}

std::expected<SurfaceHeader, BinaryResultError> validate_surface_parts(std::string_view metadata,
                                                                       std::span<const FrameSection> parts,
                                                                       const ResultPartLimits& limits) {
  // Cheap size checks come first, before any JSON is parsed: the part count under both the fixed
  // 18 and the caller's cap, and the metadata length.
  if (parts.size() > 18 || metadata.size() > limits.max_metadata_bytes || parts.size() > limits.max_sections)
    return std::unexpected(BinaryResultError::bound_exceeded());
  for (const auto& p : parts) {
    std::uint64_t bytes;
    // Each part's element count is bounded, and its payload must be exactly element count times
    // element size; overflow is refused.
    if (p.element_count > limits.max_elements_per_section ||
        __builtin_mul_overflow(p.element_count, binary_frame::types::dtype_size(p.dtype), &bytes) ||
        bytes != p.payload.size())
      return std::unexpected(BinaryResultError::bound_exceeded());
  }
  // The metadata must be a JSON object within the depth limit before the surface reading starts.
  if (auto e = binary_frame::metadata::validate_metadata_object(metadata, limits.max_metadata_depth); !e)
    return std::unexpected(BinaryResultError::frame(std::move(e.error())));
  // Then the same checks as for a framed surface run, under the caller's cell and triangle bounds.
  return validate_surface(metadata, parts, limits.max_cells, limits.max_triangle_values);
}

}  // namespace ql_geo::binary_result::surface
