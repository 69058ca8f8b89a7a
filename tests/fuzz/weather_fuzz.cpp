// libFuzzer target: EPW text into the weather document, and both identities over the input read
// as JSON. No input may fault; a document that parses writes back to JSON whose identity is the
// one it carries, and the value tree of the same file writes the same bytes.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] weather_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/epw.hpp"
#include "ql_geodata/weather/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace weather = ql_geodata::weather;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto out = weather::epw::parse_epw_text(text, "{\"max_rows\":200}")) {
    auto doc = ql_base::json::parse(*out);
    if (!doc) std::abort();
    auto id = weather::identity::weather_identity(*doc);
    if (!id || *id != doc->find("identity")->find("value")->as_string()) std::abort();
    // The tree path writes the same bytes.
    auto tree = weather::epw::parse_epw(text, weather::epw::kMaxBytes, 200);
    if (!tree || ql_base::json::to_plain(*tree) != *out) std::abort();
  }
  if (auto doc = ql_base::json::parse(text)) {
    (void)weather::identity::weather_identity(*doc);
    (void)weather::run_identity::weather_run_identity(*doc);
  }
  (void)weather::epw::parse_options(text);
  return 0;
}
