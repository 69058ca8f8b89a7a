// libFuzzer target: the plain writer over text the reader has accepted. For every text the tree
// reader reads, the value the pull reader hands over raw must be written exactly as the tree
// writer writes the tree; every other text must still end without reading outside it.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] plain_checked_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace json = ql_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  auto tree = json::parse(text);
  if (!tree) {
    (void)json::write_plain_checked(out, text);
    return 0;
  }
  json::PullReader r(text);
  auto raw = r.raw_value();
  if (!raw) std::abort();
  auto written = json::write_plain_checked(out, *raw);
  if (!written || out != json::to_plain(*tree)) std::abort();
  return 0;
}
