// libFuzzer target for the registry colour-scheme entry reader and the colour map built from it:
// any text is either refused with one of the fixed texts or gives an entry whose colour map,
// range and pixels are well formed. The reader must agree with the JSON reader on what is JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_lut.hpp"

namespace rc = ql_raster::registry_cmap;
namespace rl = ql_raster::registry_lut;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = rc::RegistryConfig::parse(text);
  const bool is_json = ql_base::json::parse(text).has_value();
  if (!cfg) {
    const std::string m = cfg.error().message();
    const bool syntax = m.starts_with("registry config is not valid JSON: ");
    if (syntax == is_json) std::abort();
    if (!syntax && !m.starts_with("registry config unusable: ")) std::abort();
    return 0;
  }
  if (!is_json || cfg->colors.empty() || cfg->colors.size() > 256) std::abort();
  // A few grid values from the input's own bytes, NaN and infinities included.
  std::vector<float> cells(std::min<std::size_t>(size / 4, 64));
  if (!cells.empty()) std::memcpy(cells.data(), data, cells.size() * 4);
  auto scheme = rl::registry_colormap(*cfg, ql_raster::grid::F32View(std::span<const float>(cells)));
  if (!scheme) {
    if (!scheme.error().message().starts_with("registry config unusable: ")) std::abort();
    return 0;
  }
  const auto& m = scheme->map;
  if (m.count < 1 || m.count > 256 || m.alpha != 200 || m.no_data[3] != 0) std::abort();
  for (float v : cells) {
    const std::size_t i = m.index_for(v, scheme->vmin, scheme->vmax);
    if (i >= m.count) std::abort();
    (void)m.rgba_for(v, scheme->vmin, scheme->vmax);
  }
  return 0;
}
