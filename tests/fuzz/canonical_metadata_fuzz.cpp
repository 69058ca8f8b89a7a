// libFuzzer target: canonical frame metadata. The first two bytes pick the byte limit and the
// depth limit; the rest is a JSON text. Canonical bytes never pass the limit, parse back as JSON,
// and are a fixed point: the canonical form of the canonical bytes is the same bytes. The text
// route (no value tree) gives the tree route's bytes or its exact fault text.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] canonical_metadata_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cn = ql_geo::binary_frame::canonical;
  if (size < 2) return 0;
  const std::uint32_t max_bytes = 1u + data[0] * 64u;
  const std::uint16_t max_depth = data[1] % 40;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto streamed = cn::canonical_metadata_text(text, max_bytes, max_depth);
  const std::string by_text = streamed ? "OK " + std::string(streamed->view())
                                       : "ERR " + std::visit([](const auto& e) { return e.message(); }, streamed.error());
  auto value = ql_base::json::parse(text);
  if (!value) {
    if (by_text != "ERR " + value.error().message()) std::abort();
    return 0;
  }
  auto bytes = cn::canonical_metadata(*value, max_bytes, max_depth);
  if (by_text != (bytes ? "OK " + *bytes : "ERR " + bytes.error().message())) std::abort();
  if (!bytes) return 0;
  if (bytes->size() > max_bytes) std::abort();
  auto again = ql_base::json::parse(*bytes);
  if (!again) std::abort();
  auto fixed = cn::canonical_metadata(*again, max_bytes, max_depth);
  if (!fixed || *fixed != *bytes) std::abort();
  return 0;
}
