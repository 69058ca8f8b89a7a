#include "ql_simprep/site_artifacts/interior.hpp"

#include <cstring>

#include "ql_base/base64/base64.hpp"
#include "ql_base/le/le.hpp"

namespace ql_simprep::site_artifacts::interior {

std::expected<std::vector<std::uint32_t>, std::string> scalars(std::string_view text) {
  auto shape = ql_base::base64::layout(text);
  if (!shape) return std::unexpected(shape.error().message());
  // The text is decoded first, so that a bad symbol is reported as such whatever the length it
  // decodes to; the scalars are counted after.
  std::vector<std::uint32_t> out((shape->decoded_size + 3) / 4);
  if (auto ok = ql_base::base64::decode_into(text, reinterpret_cast<std::uint8_t*>(out.data())); !ok)
    return std::unexpected(ok.error().message());
  if (shape->decoded_size == 0 || shape->decoded_size % 4 != 0)
    return std::unexpected(std::string("a _bin arm must hold whole four-byte scalars"));
  for (std::uint32_t& v : out) v = ql_base::le::load<std::uint32_t>(&v);
  return out;
}

}  // namespace ql_simprep::site_artifacts::interior
