// libFuzzer target: tree deduplication and tree meshes from a client registry. The first byte
// picks the path and the rule; the rest is split at its first NUL into a feature array text and a
// registry text. Neither may fault; a deduplicated array reads back as an array no longer than
// the input's, and a mesh array text reads back whole.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] vegetation_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/dedup/dedup.hpp"
#include "ql_simprep/vegetation_convert/vegetation_convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = ql_base::json;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view features = rest.substr(0, cut);
  const std::string_view registry = cut == std::string_view::npos ? std::string_view("{}") : rest.substr(cut + 1);
  const unsigned mode = data[0];
  if (mode & 1) {
    static const std::vector<std::string> preferred = {"city", "5"};
    const double radii[] = {2.0, 0.0, -1.0, 1e-300, 1e300};
    auto out = ql_geodata::dedup::dedup_trees_text(features, radii[(mode >> 1) % 5], preferred, (mode & 0x40) != 0);
    if (out) {
      auto back = json::parse(*out);
      auto in = json::parse(features);
      if (!back || !back->is_array() || !in || back->as_array().size() > in->as_array().size()) std::abort();
    }
  } else {
    auto out = ql_simprep::vegetation_convert::points_to_meshes(features, registry, 13.4, 52.5);
    if (out && !json::parse(*out)) std::abort();
  }
  return 0;
}
