#include "ql_geo/binary_result/surface_table.hpp"

#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_result::surface_table {

namespace json = ql_base::json;

std::expected<SurfaceMetadataV2, ql_base::json::Error> read_surface_metadata_v2(std::string_view metadata) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "surfaceCount", "aggregates", "buildingCount",
                                                 "warningCount",  "valueDivisor", "attributes"};
  json::PullReader r(metadata);
  json::RecordReader rec(r, kFields);
  auto fail = [](auto& e) { return std::unexpected(std::move(e.error())); };
  if (auto e = rec.begin("struct SurfaceMetadataV2"); !e) return fail(e);
  SurfaceMetadataV2 out;
  for (;;) {
    auto field = rec.next();
    if (!field) return fail(field);
    if (!*field) break;
    switch (**field) {
      case 0: {
        auto v = surface_metadata::read_u8(r);
        if (!v) return fail(v);
        out.schema_version = *v;
        break;
      }
      case 2: {
        auto b = r.read_bool("a boolean");
        if (!b) return fail(b);
        out.aggregates = *b;
        break;
      }
      case 1:
      case 3:
      case 4: {
        auto u = json::read_u64(r, "u64");
        if (!u) return fail(u);
        (**field == 1 ? out.surface_count : **field == 3 ? out.building_count : out.warning_count) = *u;
        break;
      }
      case 5: {
        auto d = surface_metadata::read_optional_u32(r);
        if (!d) return fail(d);
        out.value_divisor = *d;
        break;
      }
      default: {
        auto a = surface_metadata::read_attributes(r, surface_metadata::AttributeMode::Full);
        if (!a) return fail(a);
        out.attributes = std::move(*a);
        break;
      }
    }
  }
  if (auto e = rec.require(0b011111); !e) return fail(e);
  if (auto e = r.finish(); !e) return fail(e);
  return out;
}

}  // namespace ql_geo::binary_result::surface_table
