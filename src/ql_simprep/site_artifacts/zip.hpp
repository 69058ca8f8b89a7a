// The deterministic one-entry ZIP writer. The same entry always gives the same archive bytes:
// no clock (time 00:00, date 1980-01-01), no random value, every optional field empty, no ZIP64
// records. Layout: local header + name + stored bytes, central directory header + name, end
// record; 98 + 2N + C bytes for a name of N bytes and C stored bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ql_simprep::site_artifacts::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// The archive has only 32-bit size and offset fields and a 16-bit name length. An entry that
// does not fit is refused rather than written with truncated fields (which would hand the
// service a corrupt archive).
struct ZipError {
  enum class Kind : std::uint8_t { NameTooLong, EntryTooLarge };
  Kind kind;
  std::uint64_t size = 0;  // the name length, or the size (data, stored, or the whole entry) that does not fit

  std::string message() const;
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

// Checks that an entry whose name has `name_len` bytes, whose data have `data_len` bytes and
// whose stored bytes have `stored_len` bytes fits the fields of the archive.
std::expected<void, ZipError> check_entry_fits(std::uint64_t name_len, std::uint64_t data_len,
                                               std::uint64_t stored_len) noexcept;

// Writes the archive of one entry. `data` supplies the CRC-32 and the uncompressed size;
// `stored` is what the archive holds (`data` itself for method 0, the raw DEFLATE stream of
// `data` for method 8). The method number is recorded as given.
std::expected<std::string, ZipError> write_archive(std::string_view name, std::string_view data, std::uint16_t method,
                                                   std::string_view stored);

// Writes the archive of one entry holding `data` as one level-1 raw DEFLATE stream, compressed
// straight into the archive buffer (the stream is never copied). For a large entry the CRC-32,
// and `beside` when given (work the caller needs from the same input, such as its digest), run
// on the shared pool while the stream is compressed; the bytes are the same either way.
std::expected<std::string, ZipError> write_deflated(std::string_view name, std::string_view data,
                                                    const std::function<void()>& beside = {});

}  // namespace ql_simprep::site_artifacts::zip

namespace ql_simprep::site_artifacts {

// Wraps any payload (JSON or not; it is not read) into the archive "payload.json", deflated at
// level 1 whatever the ratio.
std::expected<std::string, zip::ZipError> zip_payload_json(std::string_view payload);

}  // namespace ql_simprep::site_artifacts
