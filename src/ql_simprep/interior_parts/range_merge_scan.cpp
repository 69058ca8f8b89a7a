#include "ql_simprep/interior_parts/range_merge_scan.hpp"

#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/interior_parts/byte_scan.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"

namespace ql_simprep::interior_parts::range_merge_scan {

std::optional<double> read_f64(std::string_view text) noexcept {
  // Only the number grammar reads: the shared reader also takes the words inf and nan, which no
  // number text of a chunk can hold.
  for (char c : text)
    if (!byte_scan::kNumberByte[static_cast<unsigned char>(c)]) return std::nullopt;
  return ql_base::numtext::parse_decimal(text);
}

std::expected<double, PartsError> parse_f64(std::string_view text, std::string_view floor_key, std::string_view label) {
  if (auto v = read_f64(text)) return *v;
  std::string reason(label);
  reason += ' ';
  reason += byte_scan::debug_form(text);
  reason += " is not a number";
  return std::unexpected(range_merge::bad(floor_key, reason));
}

}  // namespace ql_simprep::interior_parts::range_merge_scan
