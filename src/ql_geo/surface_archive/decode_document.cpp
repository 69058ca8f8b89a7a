// The route dispatch of surface result decoding.
#include "ql_base/json/utf8.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"
#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"

namespace ql_geo::surface_archive {

std::expected<SurfaceArchiveOutcome, SurfaceArchiveError> decode_surface_document(std::string_view document,
                                                                                  const SurfaceDecodeLimits& limits) {
  if (document.starts_with(binary_frame::types::kMagicText)) return surface_archive_qlbf::decode(document, limits);
  if (!ql_base::json::utf8::valid(document)) return std::unexpected(SurfaceArchiveError::not_utf8());
  return surface_archive_json::decode(document);
}

}  // namespace ql_geo::surface_archive
