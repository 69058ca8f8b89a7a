// libFuzzer target: the walk graph and land-use classification over arbitrary documents. The
// first byte picks the path and the origin; the rest is split at its first NUL into the segments
// and the connectors documents (the land-use path reads it whole). Every success must be JSON
// that reads back.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] walk_landuse_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/landuse/landuse.hpp"
#include "ql_geodata/walk/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto out = ql_geodata::landuse::classify_text(rest);
    if (out && !ql_base::json::parse(*out)) std::abort();
    return 0;
  }
  const std::size_t cut = rest.find('\0');
  const std::string_view segments = rest.substr(0, cut);
  const std::string_view connectors =
      cut == std::string_view::npos
          ? std::string_view(R"({"features":[{"id":"a","geometry":{"type":"Point","coordinates":[0,0]}},)"
                             R"({"id":"b","geometry":{"type":"Point","coordinates":[0.001,0]}}]})")
          : rest.substr(cut + 1);
  const double speed = (data[0] & 2) ? 5.0 : ((data[0] & 4) ? 0.0 : -1.0);
  auto out = ql_geodata::walk::build_walk_graph(segments, connectors, (data[0] >> 3) * 1.5, 48.2, speed);
  if (out && !ql_base::json::parse(*out)) std::abort();
  return 0;
}
