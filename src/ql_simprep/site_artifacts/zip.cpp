#include "ql_base/le/le.hpp"
#include "ql_simprep/site_artifacts/zip.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include "ql_base/deflate/deflate.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_simprep::site_artifacts::zip {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kDosDate19800101 = 33;  // year offset 0, month 1, day 1
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kEndRecord = 22;
// Inputs from this size on get their CRC-32 and side work on the pool while they are compressed.
constexpr std::size_t kOverlapFrom = std::size_t{1} << 20;

inline std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) { return ql_base::le::store(p, v); }
inline std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) { return ql_base::le::store(p, v); }
inline std::uint8_t* put_bytes(std::uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The local header and name; `out` holds at least 30 + N bytes.
std::uint8_t* write_local_header(std::uint8_t* p, std::string_view name, std::uint16_t method, std::uint32_t crc,
                                 std::uint32_t c, std::uint32_t u) {
  p = put32(p, 0x04034B50);
  p = put16(p, kVersion20);
  p = put16(p, 0);  // flags: no data descriptor, no encryption, name not marked UTF-8
  p = put16(p, method);
  p = put16(p, 0);  // time 00:00:00
  p = put16(p, kDosDate19800101);
  p = put32(p, crc);
  p = put32(p, c);
  p = put32(p, u);
  p = put16(p, static_cast<std::uint16_t>(name.size()));
  p = put16(p, 0);  // no extra field
  return put_bytes(p, name);
}

// The central directory header with the name again, then the end record.
std::uint8_t* write_directory(std::uint8_t* p, std::string_view name, std::uint16_t method, std::uint32_t crc,
                              std::uint32_t c, std::uint32_t u) {
  const auto n = static_cast<std::uint16_t>(name.size());
  const auto d = static_cast<std::uint32_t>(kLocalHeader + name.size() + c);
  p = put32(p, 0x02014B50);
  p = put16(p, kVersion20);  // made by: host 0, format 2.0
  p = put16(p, kVersion20);
  p = put16(p, 0);
  p = put16(p, method);
  p = put16(p, 0);
  p = put16(p, kDosDate19800101);
  p = put32(p, crc);
  p = put32(p, c);
  p = put32(p, u);
  p = put16(p, n);
  p = put16(p, 0);  // extra field
  p = put16(p, 0);  // comment
  p = put16(p, 0);  // disk number
  p = put16(p, 0);  // internal attributes
  p = put32(p, 0);  // external attributes
  p = put32(p, 0);  // local header offset
  p = put_bytes(p, name);

  p = put32(p, 0x06054B50);
  p = put16(p, 0);
  p = put16(p, 0);
  p = put16(p, 1);
  p = put16(p, 1);
  p = put32(p, static_cast<std::uint32_t>(kCentralHeader + n));
  p = put32(p, d);
  return put16(p, 0);  // no archive comment
}

}  // namespace

std::string ZipError::message() const {
  switch (kind) {
    case Kind::NameTooLong:
      return "ZIP entry name of " + std::to_string(size) +
             " bytes is longer than the 65535 bytes a ZIP name length field can hold";
    case Kind::EntryTooLarge:
      return "ZIP entry of " + std::to_string(size) +
             " bytes does not fit the 32-bit size and offset fields of a ZIP archive (at most 4294967295)";
  }
  return {};
}

std::expected<void, ZipError> check_entry_fits(std::uint64_t name_len, std::uint64_t data_len,
                                               std::uint64_t stored_len) noexcept {
  if (name_len > kMaxU16) return std::unexpected(ZipError{ZipError::Kind::NameTooLong, name_len});
  if (data_len > kMaxU32) return std::unexpected(ZipError{ZipError::Kind::EntryTooLarge, data_len});
  if (stored_len > kMaxU32) return std::unexpected(ZipError{ZipError::Kind::EntryTooLarge, stored_len});
  // The central directory's offset (30 + N + C) is a 32-bit field too; the sizes of the
  // directory and the end record themselves never are an issue. The refusal names what does not
  // fit, the bytes the entry takes with its local header, so its figure is always above the
  // limit it quotes.
  if (const std::uint64_t entry = kLocalHeader + name_len + stored_len; entry > kMaxU32)
    return std::unexpected(ZipError{ZipError::Kind::EntryTooLarge, entry});
  return {};
}

std::expected<std::string, ZipError> write_archive(std::string_view name, std::string_view data, std::uint16_t method,
                                                   std::string_view stored) {
  if (auto fits = check_entry_fits(name.size(), data.size(), stored.size()); !fits)
    return std::unexpected(fits.error());
  const auto crc = ql_base::deflate::crc32(data);
  const auto c = static_cast<std::uint32_t>(stored.size());
  const auto u = static_cast<std::uint32_t>(data.size());
  std::string out;
  // Every byte is written below, so the buffer is not cleared first.
  out.resize_and_overwrite(kLocalHeader + kCentralHeader + kEndRecord + 2 * name.size() + stored.size(),
                           [&](char* buf, std::size_t n) {
                             auto* p = reinterpret_cast<std::uint8_t*>(buf);
                             p = write_local_header(p, name, method, crc, c, u);
                             p = put_bytes(p, stored);
                             write_directory(p, name, method, crc, c, u);
                             return n;
                           });
  return out;
}

std::expected<std::string, ZipError> write_deflated(std::string_view name, std::string_view data,
                                                    const std::function<void()>& beside) {
  // Refuse before compressing: data past the 32-bit field never fits.
  if (auto fits = check_entry_fits(name.size(), data.size(), 0); !fits) return std::unexpected(fits.error());

  // The compressor is one pass over the whole input on one thread, so the checksum and the
  // caller's side work are done meanwhile by the pool rather than after it. A caller already on
  // the pool, or one kept on its own thread, does them in turn.
  std::uint32_t crc = 0;
  std::optional<ql_base::parallel::TaskGroup> side;
  if (data.size() >= kOverlapFrom && !ql_base::parallel::in_task() && !ql_base::parallel::serial_active()) {
    side.emplace();
    side->spawn([&] { crc = ql_base::deflate::crc32(data); });
    if (beside) side->spawn(beside);
  } else {
    crc = ql_base::deflate::crc32(data);
    if (beside) beside();
  }

  // Deflate straight into the archive buffer behind the local header, then write the headers
  // around it: the buffer is never cleared (only the bytes written are ever touched), and its
  // pages are mapped on the pool first rather than faulted in one by one by the compressor.
  const std::size_t bound = ql_base::deflate::deflate_raw_bound(data.size());
  const std::size_t head = kLocalHeader + name.size();
  std::string out;
  std::optional<ZipError> refused;
  out.resize_and_overwrite(
      head + bound + kCentralHeader + kEndRecord + name.size(), [&](char* buf, std::size_t) {
        auto* base = reinterpret_cast<std::uint8_t*>(buf);
        std::uint8_t* stream = base + head;
        ql_base::parallel::populate(stream, bound);
        const std::size_t c = ql_base::deflate::deflate_raw_into(data, stream, bound);
        if (side) side->wait();
        if (auto fits = check_entry_fits(name.size(), data.size(), c); !fits) {
          refused = fits.error();
          return std::size_t{0};
        }
        const auto c32 = static_cast<std::uint32_t>(c);
        const auto u32 = static_cast<std::uint32_t>(data.size());
        write_local_header(base, name, kMethodDeflate, crc, c32, u32);
        write_directory(stream + c, name, kMethodDeflate, crc, c32, u32);
        return head + c + kCentralHeader + kEndRecord + name.size();
      });
  if (side) side->wait();
  if (refused) return std::unexpected(*refused);
  return out;
}

}  // namespace ql_simprep::site_artifacts::zip

namespace ql_simprep::site_artifacts {

std::expected<std::string, zip::ZipError> zip_payload_json(std::string_view payload) {
  return zip::write_deflated("payload.json", payload);
}

}  // namespace ql_simprep::site_artifacts
