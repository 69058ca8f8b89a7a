/*
 * Recognises a file's magic bytes, then reads and verifies its header table into a `HeaderView`.
 * The checks run in order: at least 8 bytes, then the magic, then the 4 length bytes, the length
 * bounds, the presence of the whole header, and the table's verification. `aligned_view` is also
 * used by the feature writer.
 */
#include "ql_geodata/fgb/header.hpp"

#include <cstring>
#include <string>

#include "ql_base/le/le.hpp"

namespace ql_geodata::fgb {

bool magic_ok(std::span<const std::uint8_t> b) noexcept {
  return b.size() >= 8 && b[0] == 'f' && b[1] == 'g' && b[2] == 'b' && b[3] < 4 && b[4] == 'f' && b[5] == 'g' &&
         b[6] == 'b';
}

std::span<const std::uint8_t> aligned_view(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& storage) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) return bytes;
  // Storage is rounded up to whole 8-byte words; for example, 13 bytes take 2 words. The returned
  // span stays valid only until `storage` is resized.
  storage.resize((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  return {reinterpret_cast<const std::uint8_t*>(storage.data()), bytes.size()};
}

std::expected<HeaderView, FgbError> read_header(std::span<const std::uint8_t> bytes, Verifier& verifier) {
  // Fewer than 8 bytes is reported as an I/O failure before any magic check.
  if (bytes.size() < 8) return std::unexpected(FgbError("failed to fill whole buffer"));
  if (!magic_ok(bytes)) return std::unexpected(FgbError("Missing magic bytes. Is this an fgb file?"));
  if (bytes.size() < 12) return std::unexpected(FgbError("failed to fill whole buffer"));
  HeaderView h;
  h.header_len = ql_base::le::load<std::uint32_t>(bytes.data() + 8);
  if (h.header_len < 8 || h.header_len > kMaxHeaderLen)
    return std::unexpected(FgbError("Illegal header size: " + std::to_string(h.header_len)));
  h.end = 12 + h.header_len;
  if (bytes.size() < h.end) return std::unexpected(FgbError("failed to fill whole buffer"));
  // The size-prefixed table: its own four length bytes are part of it, so positions and
  // alignment count from byte 8 of the file.
  auto table = aligned_view(bytes.subspan(8, h.header_len + 4), h.aligned);
  // Verification must come before `GetSizePrefixedRoot` and the field reads that follow.
  if (auto ok = verifier.header(table); !ok) return std::unexpected(std::move(ok.error()));
  h.table = flatbuffers::GetSizePrefixedRoot<schema::Header>(table.data());
  h.features_count = h.table->features_count();
  h.index_node_size = h.table->index_node_size();
  return h;
}

}  // namespace ql_geodata::fgb
