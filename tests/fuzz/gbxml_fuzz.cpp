// libFuzzer target: file bytes into the analytical building model. No input may fault; a model
// that is read writes JSON that the system's reader accepts, and the XML layer refuses anything
// beyond small limits without building a tree.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] gbxml_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_base/xml/xml.hpp"
#include "ql_geo/analytical/gbxml/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto out = ql_geo::analytical::gbxml::read_to_json(bytes)) {
    if (!ql_base::json::parse(*out)) std::abort();
  } else if (out.error().message().empty()) {
    std::abort();
  }
  (void)ql_base::xml::parse(std::string(bytes), ql_base::xml::Limits{1 << 16, 64, 4096});
  return 0;
}
