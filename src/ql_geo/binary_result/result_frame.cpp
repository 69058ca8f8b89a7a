/*
 * Checks one binary result frame. The container is decoded under the caller's limits, then the
 * family code selects the contract check, and a passing frame yields its family name, a metadata
 * view and its section list. A failure at either stage comes back as a BinaryResultError, and no
 * sections are listed. Schema-2 surface frames also get metadata text rebuilt from their decoded
 * surface table by surface_table_metadata, using the small number writers here.
 */
#include "ql_geo/binary_result/result_frame.hpp"

#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_geo/binary_result/decode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/binary_result/validate.hpp"

namespace ql_geo::binary_result::result_frame {
namespace {

using binary_frame::types::Family;

// JSON has no NaN or infinity, so non-finite numbers are written as null.
void push_number(std::string& out, double x) {
  if (std::isfinite(x)) ql_base::numtext::push_rendered(out, x);
  else out += "null";
}

void push_numbers(std::string& out, const double* xs, std::size_t n) {
  out += '[';
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ',';
    push_number(out, xs[k]);
  }
  out += ']';
}

// Validates a daylight-points frame: it reads the metadata, bounds the sensor count by max_cells
// and decodes the frame again as a daylight view. The view itself is dropped; only the verdict is
// returned.
std::expected<void, BinaryResultError> check_daylight(const binary_frame::DecodedFrame& frame,
                                                      binary_frame::FrameLimits limits, std::uint64_t max_cells) {
  auto md = daylight::table::read_metadata(frame.metadata);
  if (!md) return std::unexpected(BinaryResultError::metadata("daylight frame: " + md.error().message()));
  if (md->sensor_count > max_cells) return std::unexpected(BinaryResultError::bound_exceeded());
  // `limits` is a copy, so only this decode sees the section cap set to the daylight view's
  // section count.
  limits.max_sections = static_cast<std::uint32_t>(daylight::view::kSections);
  auto view = daylight::view::decode_daylight(frame.bytes, limits);
  if (!view) return std::unexpected(std::move(view.error()));
  return {};
}

}  // namespace

std::string_view dtype_name(binary_frame::Dtype dtype) noexcept {
  // Indexed by the dtype's numeric code; code 0 and codes 10 and above give an empty view.
  static constexpr std::string_view kNames[10] = {"", "u8", "u32", "i32", "f32", "f64", "u64", "i16", "f16", "u16"};
  const auto code = static_cast<std::uint8_t>(dtype);
  return code < 10 ? kNames[code] : std::string_view();
}

std::string surface_table_metadata(const surface_v2::SurfaceTableView& table) {
  std::string out;
  // A capacity guess only: fixed text plus a rough per-surface size. The string still grows if the
  // guess is short.
  out.reserve(64 + table.surface_count() * 320);
  out += R"({"schemaVersion":2,"frames":[)";
  for (std::size_t i = 0; i < table.surface_count(); ++i) {
    if (i) out += ',';
    out += R"({"id":)";
    ql_base::json::push_string(out, table.surface_ids[i]);
    const auto dims = table.dimensions(i);
    out += R"(,"shape":[)";
    ql_base::numtext::push_u64(out, dims[0]);
    out += ',';
    ql_base::numtext::push_u64(out, dims[1]);
    out += R"(],"start":)";
    ql_base::numtext::push_u64(out, table.starts[i]);
    // Bit 0 of the flags is hasCellArea and bit 1 is hasCellTris. Flags 3 sets both true; flags 2
    // sets only hasCellTris.
    const std::uint8_t flags = table.flags(i);
    out += R"(,"hasCellArea":)";
    out += (flags & 1U) ? "true" : "false";
    out += R"(,"hasCellTris":)";
    out += (flags & 2U) ? "true" : "false";
    // Placement holds nine numbers, read in threes as origin, u-axis and v-axis. Stats holds
    // grid-size, area, mean and peak, in that order.
    const auto p = table.placement(i);
    const auto s = table.stats(i);
    out += R"(,"attributes":{"origin":)";
    push_numbers(out, p.data(), 3);
    out += R"(,"u-axis":)";
    push_numbers(out, p.data() + 3, 3);
    out += R"(,"v-axis":)";
    push_numbers(out, p.data() + 6, 3);
    out += R"(,"grid-size":)";
    push_number(out, s[0]);
    out += R"(,"area":)";
    push_number(out, s[1]);
    out += R"(,"mean":)";
    push_number(out, s[2]);
    out += R"(,"peak":)";
    push_number(out, s[3]);
    out += "}}";
  }
  out += ']';
  // valueDivisor is written only when the table has one, so its absence stays distinct from any
  // value.
  if (table.value_divisor) {
    out += R"(,"valueDivisor":)";
    ql_base::numtext::push_u64(out, *table.value_divisor);
  }
  out += R"(,"attributes":)";
  // The table's root attributes are written as compact JSON after the frames.
  ql_base::json::write_plain(out, ql_base::json::Value(table.root_attributes()));
  out += '}';
  return out;
}

std::expected<CheckedFrame, BinaryResultError> check(std::string_view bytes, const binary_frame::FrameLimits& limits,
                                                     std::uint64_t max_cells, std::uint64_t max_triangle_values) {
  auto frame = binary_frame::decode::decode_frame(bytes, limits);
  // A container fault is wrapped as a frame error before any family rule runs.
  if (!frame) return std::unexpected(BinaryResultError::frame(std::move(frame.error())));
  CheckedFrame out;
  out.frame_metadata = frame->metadata;
  // Default-constructed as success. Each branch either assigns its check's result or sets an
  // error, so every path through the switch leaves a definite verdict.
  std::expected<void, BinaryResultError> verdict;
  switch (static_cast<Family>(frame->family)) {
    case Family::NumericGrid: {
      // Family names are string literals, so the string_view fields stay valid after return.
      out.family = "numeric-grid";
      // The decoded numeric-grid view is only checked, not kept.
      auto view = decode::decode_numeric_grid_frame(*frame, max_cells);
      if (!view) verdict = std::unexpected(std::move(view.error()));
      break;
    }
    case Family::CategoricalGrid: {
      out.family = "categorical-grid";
      auto pair = decode::sections(*frame);
      if (!pair) {
        verdict = std::unexpected(std::move(pair.error()));
        break;
      }
      auto md = validate::validate_categorical(frame->metadata, *pair, max_cells);
      if (!md) verdict = std::unexpected(std::move(md.error()));
      break;
    }
    case Family::Surfaces: {
      out.family = "surfaces";
      auto version = surface::schema_version(frame->metadata);
      if (!version) {
        verdict = std::unexpected(std::move(version.error()));
      } else if (*version == 1) {
        verdict = surface::validate_surfaces_frame(*frame, max_cells, max_triangle_values);
      } else {
        auto decoded = surface::decode_surfaces_frame(*frame, max_cells, max_triangle_values);
        if (!decoded) {
          verdict = std::unexpected(std::move(decoded.error()));
        } else if (const auto* table = std::get_if<surface_v2::SurfaceTableView>(&decoded->header)) {
          out.generated = surface_table_metadata(*table);
        }
      }
      break;
    }
    case Family::Vector:
      out.family = "vector";
      verdict = decode::validate_vector_frame(*frame, max_cells);
      break;
    case Family::DaylightPoints:
      out.family = "daylight-points";
      verdict = check_daylight(*frame, limits, max_cells);
      break;
    // Any other family code, including unknown ones, is refused as a family mismatch.
    default: verdict = std::unexpected(BinaryResultError::family_mismatch()); break;
  }
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // Sections are listed only once the family check has passed.
  out.sections = binary_frame::decode::sections(*frame);
  return out;
}

}  // namespace ql_geo::binary_result::result_frame
