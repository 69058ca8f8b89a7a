/*
 * Works out the file's layout from a leading byte prefix. After the magic check, the u32 at offset
 * 8 gives the header length. When the prefix holds the whole header, the header is verified and
 * the index size is derived from its feature count and node size. `resolve` calls `layout` and
 * turns a short-prefix answer into an error.
 */
#include "ql_geodata/fgb_ranges/layout.hpp"

#include <string>

#include "ql_base/le/le.hpp"
#include "ql_geodata/fgb/header.hpp"
#include "ql_geodata/fgb/index.hpp"

namespace ql_geodata::fgb_ranges {

std::expected<FgbLayout, FgbError> layout(std::span<const std::uint8_t> prefix) {
  // The eight magic bytes plus the four-byte length need 12 bytes.
  if (prefix.size() <= 11)
    return std::unexpected(
        FgbError("need at least 12 bytes to read the header length, got " + std::to_string(prefix.size())));
  if (!fgb::magic_ok(prefix)) return std::unexpected(FgbError("not a FlatGeobuf file"));
  FgbLayout out;
  out.header_len = ql_base::le::load<std::uint32_t>(prefix.data() + 8);
  // Computed in 64 bits, so a length near UINT32_MAX cannot wrap.
  out.required_prefix_len = out.header_len + 12;
  // A short prefix only says how much to fetch, whatever the length claims: the host caps it.
  if (prefix.size() < out.required_prefix_len) return out;
  fgb::Verifier verifier;
  auto header = fgb::read_header(prefix.first(out.required_prefix_len), verifier);
  if (!header) return std::unexpected(std::move(header.error()));
  std::uint64_t index_len = 0;
  // Node sizes 0 and 1 leave the index length at 0 here.
  if (header->features_count != 0 && header->index_node_size >= 2) {
    auto size = fgb::index_size(header->features_count, header->index_node_size);
    if (!size) return std::unexpected(std::move(size.error()));
    index_len = *size;
  }
  if (index_len > UINT64_MAX - out.required_prefix_len)
    return std::unexpected(fgb::index_overflow(header->features_count, header->index_node_size));
  out.index_len = index_len;
  // Example: header_len 500 and a 2000-byte index put the features at 512 + 2000 = 2512.
  out.features_offset = out.required_prefix_len + index_len;
  out.features_count = header->features_count;
  out.index_node_size = header->index_node_size;
  return out;
}

std::expected<ResolvedLayout, FgbError> resolve(std::span<const std::uint8_t> header) {
  auto l = layout(header);
  if (!l) return std::unexpected(std::move(l.error()));
  // Absent only when the prefix was short. Example: header_len 500 with 300 bytes given reports
  // "512 bytes needed, 300 given".
  if (!l->index_len)
    return std::unexpected(FgbError("header is truncated: " + std::to_string(l->required_prefix_len) +
                                    " bytes needed, " + std::to_string(header.size()) + " given"));
  return ResolvedLayout{l->required_prefix_len, *l->index_len, *l->features_offset, *l->features_count,
                        *l->index_node_size};
}

}  // namespace ql_geodata::fgb_ranges
