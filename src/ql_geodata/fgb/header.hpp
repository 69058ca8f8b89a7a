// The map-data file reader's view of a header: magic, header length and the verified header
// table, with the reader's own failure texts ("Missing magic bytes. Is this an fgb file?",
// "Illegal header size: {}", the verifier's descriptions).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geodata/fgb/error.hpp"
#include "ql_geodata/fgb/header_generated.h"
#include "ql_geodata/fgb/verify.hpp"

namespace ql_geodata::fgb {

inline constexpr std::uint64_t kMaxHeaderLen = 10485760;

// Bytes 0-2 and 4-6 are "fgb" and the major version (byte 3) is below 4; the patch byte 7 is
// not examined. `bytes` has at least 8 bytes.
bool magic_ok(std::span<const std::uint8_t> bytes) noexcept;

struct HeaderView {
  std::uint64_t header_len = 0;       // the u32 at bytes 8-11
  std::uint64_t end = 0;              // 12 + header_len: where the header ends
  std::uint64_t features_count = 0;   // 0 when absent
  std::uint16_t index_node_size = 16; // 16 when absent
  const schema::Header* table = nullptr;  // valid while the bytes (or `aligned`) live
  // The table's bytes copied to an 8-byte boundary when they do not start on one in memory: the
  // table accessors load scalars in place.
  std::vector<std::uint64_t> aligned;
};

// `bytes` itself when it starts on an 8-byte boundary in memory, else a copy in `storage`.
std::span<const std::uint8_t> aligned_view(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& storage);

// Reads the header at the start of `bytes` (the magic, the length rule 8..10485760 and the
// table's verification). Bytes beyond the header are not read. A file shorter than its header is
// the I/O failure "failed to fill whole buffer".
std::expected<HeaderView, FgbError> read_header(std::span<const std::uint8_t> bytes, Verifier& verifier);

}  // namespace ql_geodata::fgb
