/*
 * Reads the schema-2 surface table's metadata record with the pull reader, one typed field at a
 * time, and refuses anything after the object.
 */
#include "ql_geo/binary_result/surface_table.hpp"

#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_result::surface_table {

namespace json = ql_base::json;

std::expected<SurfaceMetadataV2, ql_base::json::Error> read_surface_metadata_v2(std::string_view metadata) {
  // The field order here fixes both the index in the switch below and the bit order of the
  // required-field mask.
  static constexpr std::string_view kFields[] = {"schemaVersion", "surfaceCount", "aggregates", "buildingCount",
                                                 "warningCount",  "valueDivisor", "attributes"};
  json::PullReader r(metadata);
  json::RecordReader rec(r, kFields);
  auto fail = [](auto& e) { return std::unexpected(std::move(e.error())); };
  SurfaceMetadataV2 out;
  auto member = [&](std::size_t field) -> std::expected<void, json::Error> {
    switch (field) {
      case 0: return json::assign(json::read_u8(r), out.schema_version);
      case 1: return json::assign(json::read_u64(r), out.surface_count);
      case 2: return json::assign(r.read_bool("a boolean"), out.aggregates);
      case 3: return json::assign(json::read_u64(r), out.building_count);
      case 4: return json::assign(json::read_u64(r), out.warning_count);
      // The same null-or-u32 reader as schema 1 is used, so an explicit null and an absent key
      // give the same empty divisor.
      case 5: return json::assign(surface_metadata::read_optional_u32(r), out.value_divisor);
      default:
        // Attributes are always kept whole here, with their reserved-table flag set for the caller
        // to check.
        return json::assign(surface_metadata::read_attributes(r, surface_metadata::AttributeMode::Full),
                            out.attributes);
    }
  };
  // The mask 0b011111 requires the first five fields; valueDivisor and attributes are optional.
  if (auto read = json::read_record(rec, "struct SurfaceMetadataV2", 0b011111, member); !read) return fail(read);
  if (auto e = r.finish(); !e) return fail(e);
  return out;
}

}  // namespace ql_geo::binary_result::surface_table
