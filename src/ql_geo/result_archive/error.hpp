// The error of result-archive opening and decoding; the message text is the contract.
#pragma once

#include <cstdint>
#include <string>

namespace ql_geo::result_archive {

// The most content one archive may yield, stored or deflated (512 MiB).
inline constexpr std::uint64_t kMaxContentBytes = 536870912;

// Errors are built only through the static factories, because the constructor is private; each one
// sets a kind and at most one payload, either a count or a text.
class ResultArchiveError {
 public:
  enum class Kind : std::uint8_t { NotArchive, ZipMalformed, GzipMalformed, TooLarge, NotUtf8, TooManyLabels, InvalidGrid };

  static ResultArchiveError not_archive() { return ResultArchiveError(Kind::NotArchive); }
  static ResultArchiveError zip_malformed(std::string reason) {
    return ResultArchiveError(Kind::ZipMalformed, 0, std::move(reason));
  }
  static ResultArchiveError gzip_malformed(std::string reason) {
    return ResultArchiveError(Kind::GzipMalformed, 0, std::move(reason));
  }
  static ResultArchiveError too_large() { return ResultArchiveError(Kind::TooLarge); }
  static ResultArchiveError not_utf8() { return ResultArchiveError(Kind::NotUtf8); }
  // `count` is the number of distinct labels found; message() reports it against the 255 a u8 code
  // can index.
  static ResultArchiveError too_many_labels(std::uint64_t count) { return ResultArchiveError(Kind::TooManyLabels, count); }
  static ResultArchiveError invalid_grid(std::string detail) {
    return ResultArchiveError(Kind::InvalidGrid, 0, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t count() const noexcept { return count_; }
  // Holds the reason only for ZipMalformed, GzipMalformed and InvalidGrid; it is empty for every
  // other kind.
  const std::string& detail() const noexcept { return text_; }

  std::string message() const;
  // Compares kind, count and text, so two errors of one kind with different reasons are unequal.
  friend bool operator==(const ResultArchiveError&, const ResultArchiveError&) = default;

 private:
  // Unused payloads stay 0 and empty, so errors without a payload compare equal by kind alone.
  explicit ResultArchiveError(Kind k, std::uint64_t n = 0, std::string t = {}) : kind_(k), count_(n), text_(std::move(t)) {}
  Kind kind_;
  std::uint64_t count_;
  std::string text_;
};

}  // namespace ql_geo::result_archive
