/*
 * Implements the export's low-level encoding. Cell vertices are quantised as three little-endian
 * int16 offsets from a cell centre. A cursor checks the remaining length before each read and
 * reports failures as prefixed text, and layout parameters are read in a fixed order. The decode
 * budget keeps two allowances that the job reader charges before it allocates. Readers return
 * their error text instead of throwing, so callers only pass it up.
 */
#include "ql_simprep/facade_layout_export/facade_layout_export_io.hpp"

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ql_base/json/utf8.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_io {

namespace {
// Used only for error text; snprintf cuts an extreme value short at the 64-byte buffer rather than
// overrunning it.
std::string three_decimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}
}  // namespace

// Each component is stored as round(scale × (p − c)) in an int16. Example: scale 1000 and a
// difference of 0.0123 m give 12, which reads back as 0.012 m. The negated range test also refuses
// NaN, since both comparisons are false for it.
std::expected<void, std::string> write_quantized_3(std::string& out, const Vec3& p, const Vec3& c, double scale) {
  std::int16_t q[3];
  for (int i = 0; i < 3; ++i) {
    const double d = p[i] - c[i];
    const double r = std::round(scale * d);
    if (!(r >= -32768.0 && r <= 32767.0))
      return std::unexpected(fail_text("a cell vertex is " + three_decimals(d) + " m from its cell centre, past the +-" +
                                       three_decimals(32767.0 / scale) + " m this frame's grid size can store"));
    q[i] = static_cast<std::int16_t>(r);
  }
  // Nothing is appended until all three components have passed, so a refused vertex leaves out as
  // it was.
  for (std::int16_t v : q) write_le<std::int16_t>(out, v);
  return {};
}

// The view points into the cursor's input, so it stays valid only while those bytes live; frame
// headers keep their presence bits this way.
std::expected<std::string_view, std::string> Cursor::read_bytes(std::size_t n) {
  if (left() < n) return std::unexpected(fail_text("truncated"));
  std::string_view s = bytes_.substr(pos_, n);
  pos_ += n;
  return s;
}

// read_bytes checks the u32 length against the bytes left before anything is copied, so a huge
// declared length fails as truncated without allocating.
std::expected<std::string, std::string> Cursor::read_str() {
  auto n = read_u32();
  if (!n) return std::unexpected(std::move(n.error()));
  auto s = read_bytes(*n);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!ql_base::json::utf8::valid(*s)) return std::unexpected(fail_text("invalid utf-8"));
  return std::string(*s);
}

// The 24 bytes are copied in host order, the same order write_le used when writing.
std::expected<Vec3, std::string> Cursor::read_f64_3() {
  if (left() < 24) return std::unexpected(fail_text("truncated"));
  Vec3 v;
  std::memcpy(v.data(), bytes_.data() + pos_, 24);
  pos_ += 24;
  return v;
}

// Dividing the bytes left, rather than multiplying the count, keeps the test free of overflow.
// Example: 100 bytes left and min_item 7 allow at most 14 items. min_item must not be zero.
std::expected<std::uint32_t, std::string> Cursor::read_count(std::size_t min_item) {
  auto n = read_u32();
  if (!n) return n;
  if (*n > left() / min_item)
    return std::unexpected(fail_text("count " + std::to_string(*n) + " cannot fit in the remaining " +
                                     std::to_string(left()) + " bytes"));
  return n;
}

// This is the inverse of write_quantized_3. The result differs from the written point by at most
// 0.5 / scale per component.
std::expected<Vec3, std::string> Cursor::read_quantized_3(const Vec3& c, double scale) {
  if (left() < 6) return std::unexpected(fail_text("truncated"));
  std::int16_t q[3];
  std::memcpy(q, bytes_.data() + pos_, 6);
  pos_ += 6;
  Vec3 p;
  for (int i = 0; i < 3; ++i) p[i] = static_cast<double>(q[i]) / scale + c[i];
  return p;
}

// Reads mode, grid size, offset, max sensors, partial cells, min coverage, mesh cleaning and emit
// cell triangles in that order. Any nonzero flag byte reads as true, and the first failing read
// returns its text.
std::expected<facade_layout::FacadeLayoutParams, std::string> read_params(Cursor& cur) {
  facade_layout::FacadeLayoutParams p;
#define QL_READ(target, expr)                              \
  {                                                        \
    auto v = (expr);                                       \
    if (!v) return std::unexpected(std::move(v.error()));  \
    target = std::move(*v);                                \
  }
  QL_READ(p.mode, cur.read_str());
  QL_READ(p.grid_size, cur.read<double>());
  QL_READ(p.offset, cur.read<double>());
  QL_READ(p.max_sensors, cur.read<std::uint64_t>());
  std::uint8_t flag = 0;
  QL_READ(flag, cur.read_u8());
  p.partial_cells = flag != 0;
  QL_READ(p.min_coverage, cur.read<double>());
  QL_READ(p.mesh_cleaning, cur.read_str());
  QL_READ(flag, cur.read_u8());
  p.emit_cell_tris = flag != 0;
#undef QL_READ
  return p;
}

// The main allowance is min(8 × payload length, cap); testing n > cap / 8 first avoids overflowing
// 8 × n. Example: a 1 048 576-byte payload under the default cap gets 8 388 608 units, while a 10
// MB payload gets the cap. The empty-cell allowance saturates instead of wrapping: 4096 input
// bytes allow 2 097 152 empty cells.
DecodeBudget::DecodeBudget(std::size_t payload_length, std::size_t input_length, std::uint64_t cap) {
  const std::uint64_t n = payload_length;
  left_ = n > cap / 8 ? cap : std::min<std::uint64_t>(8 * n, cap);
  const std::uint64_t in = input_length;
  empty_left_ = in > UINT64_MAX / kEmptyCellsPerInputByte ? UINT64_MAX : in * kEmptyCellsPerInputByte;
}

// A refused amount leaves the allowance unchanged. Empty cells are charged here in addition to the
// main budget's charge for all nu × nv cells.
std::expected<void, std::string> DecodeBudget::spend_empty_cells(std::uint64_t amount) {
  if (amount > empty_left_)
    return std::unexpected(fail_text("decode budget exceeded allocating " + std::to_string(amount) +
                                     " empty cells (" + std::to_string(empty_left_) +
                                     " left across the whole file)"));
  empty_left_ -= amount;
  return {};
}

// All or nothing: a refused amount leaves left_ unchanged, and the message names what was being
// allocated and how much remains.
std::expected<void, std::string> DecodeBudget::spend(std::uint64_t amount, std::string_view noun) {
  if (amount > left_)
    return std::unexpected(fail_text("decode budget exceeded allocating " + std::to_string(amount) + " " +
                                     std::string(noun) + " (" + std::to_string(left_) + " left across the whole file)"));
  left_ -= amount;
  return {};
}

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_io
