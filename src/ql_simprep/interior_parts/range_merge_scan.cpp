#include "ql_simprep/interior_parts/range_merge_scan.hpp"

#include <fast_float/fast_float.h>

#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/interior_parts/byte_scan.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"

namespace ql_simprep::interior_parts::range_merge_scan {

std::optional<double> read_span(std::string_view text) noexcept {
  // The common text (optional minus, digits, point, exponent) is read in one step; anything the
  // converter does not take whole (a leading plus, a value beyond the range, a malformed text)
  // goes to the full reader, which decides.
  double x = 0.0;
  const char* end = text.data() + text.size();
  const auto r = fast_float::from_chars(text.data(), end, x, fast_float::chars_format::general);
  if (r.ec == std::errc() && r.ptr == end && !text.empty() && text.back() != '.' && text.front() != '.' &&
      !(text.size() > 1 && text[0] == '-' && text[1] == '.'))
    return x;
  return ql_base::numtext::parse_decimal(text);
}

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
