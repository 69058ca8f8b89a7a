// Byte helpers of the facade layout export: little-endian writes, a bounds-checked read cursor
// whose every failure is the format's own text, counts checked against the bytes left before
// anything is sized by them, and the decode budget one import spends before it allocates.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "ql_simprep/facade_layout/facade_layout.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_io {

using Vec3 = std::array<double, 3>;
inline constexpr std::string_view kPrefix = "facade layout export: ";
inline std::string fail_text(std::string_view s) { return std::string(kPrefix) + std::string(s); }

template <class T>
void write_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the hosts this runs on are little-endian
  out.append(b, sizeof(T));
}
inline void write_str(std::string& out, std::string_view s) {
  write_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
inline void write_f64_3(std::string& out, const Vec3& v) {
  for (double x : v) write_le<double>(out, x);
}

// Appends round(scale × (p − c)) per component, or the cell-vertex text.
std::expected<void, std::string> write_quantized_3(std::string& out, const Vec3& p, const Vec3& c, double scale);

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  std::size_t left() const noexcept { return bytes_.size() - pos_; }
  // The bytes not read yet.
  std::string_view rest() const noexcept { return bytes_.substr(pos_); }

  template <class T>
  std::expected<T, std::string> read() {
    if (left() < sizeof(T)) return std::unexpected(fail_text("truncated"));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::expected<std::uint8_t, std::string> read_u8() { return read<std::uint8_t>(); }
  std::expected<std::uint32_t, std::string> read_u32() { return read<std::uint32_t>(); }
  std::expected<std::string_view, std::string> read_bytes(std::size_t n);
  std::expected<std::string, std::string> read_str();
  std::expected<Vec3, std::string> read_f64_3();
  // A u32 count, refused when it exceeds the bytes left after it divided by `min_item`.
  std::expected<std::uint32_t, std::string> read_count(std::size_t min_item);
  // A q16x3 restored as q / scale + c.
  std::expected<Vec3, std::string> read_quantized_3(const Vec3& c, double scale);

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Payload fields 4 to 11.
std::expected<facade_layout::FacadeLayoutParams, std::string> read_params(Cursor& cur);

class DecodeBudget {
 public:
  // `input_length`: the export's bytes as given (compressed). Empty cells are also charged to an
  // allowance of kEmptyCellsPerInputByte per input byte: a presence bit costs nothing once
  // compressed (a run of zero bytes deflates about 1000 to 1) while its cell costs a list entry,
  // so a few kilobytes of zeros could otherwise declare frames of tens of millions of cells.
  // Real layouts hold at most a few tens of empty cells per input byte (gable ends at 2 cm).
  static constexpr std::uint64_t kEmptyCellsPerInputByte = 512;

  // At most `cap` units in all (the caller's), and at most 8 per payload byte.
  DecodeBudget(std::size_t payload_length, std::size_t input_length, std::uint64_t cap);
  std::expected<void, std::string> spend(std::uint64_t amount, std::string_view noun);
  std::expected<void, std::string> spend_empty_cells(std::uint64_t amount);

 private:
  std::uint64_t left_;
  std::uint64_t empty_left_;
};

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_io
