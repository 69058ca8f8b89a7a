// facade_layout_from_bytes on hostile input: raw container bytes, or (first byte odd) a payload
// that the target wraps in a valid header and zlib stream so the reader's own checks are reached;
// with bit 1 of the first byte set, under a small caller budget taken from its upper bits.
// Every input must end in a layout or a message, never a crash or an allocation past the budget;
// what was read is exported again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ql_base/deflate/deflate.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input;
  if (data[0] & 1) {
    input.assign("FLX2\x03", 5);
    const auto n = static_cast<std::uint32_t>(rest.size());
    input.append(reinterpret_cast<const char*>(&n), 4);
    ql_base::deflate::deflate_zlib_into(rest, input);
  } else {
    input.assign(rest);
  }
  const std::uint64_t budget =
      (data[0] & 2) ? static_cast<std::uint64_t>(data[0] >> 2) * 97 : ql_simprep::facade_layout_export::kDecodeBudget;
  auto layout = ql_simprep::facade_layout_export::from_bytes(input, budget);
  if (layout) {
    try {
      (void)ql_simprep::facade_layout_export::to_bytes(*layout, SIZE_MAX);
    } catch (const std::logic_error&) {
      __builtin_trap();  // an imported layout must always be exportable
    }
  }
  return 0;
}
