/*
 * Tests the value columns of `surface_values`. These cover exact half-to-double widening and
 * per-cell presence for the f16, f32, f64 and i16 kinds, where an i16 cell is stored/divisor and
 * is present only if its bitmap bit is set. `ValueColumn::concat` takes its kind from the
 * non-empty columns only and repacks i16 bitmaps at the running bit index. Mixed kinds or divisors
 * widen the result to F64, and joins of large columns keep every cell at its own offset.
 * `ValueBytes::make` runs its checks in a fixed order, and a ranged `write_f64` must match a
 * whole-column write. `ValueView::to_column` copies its view, bitmap included.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_geo/surface_values_view/surface_values_view.hpp"

namespace {

using namespace ql_geo::surface_values;
using ql_geo::surface_values_view::I16View;
using ql_geo::surface_values_view::ValueView;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares bit patterns, so +0 and -0 differ and NaNs can be compared, neither of which == can do.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(SurfaceValues, HalfWideningIsExact) {
  // The expected values cover the infinities, two NaN patterns, the smallest subnormal 2^-24, the
  // largest subnormal 1023·2^-24, the smallest normal 2^-14, both zeros and the largest finite
  // value 65504.
  EXPECT_EQ(half_to_f64(0x7C00), std::numeric_limits<double>::infinity());
  EXPECT_EQ(half_to_f64(0xFC00), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(half_to_f64(0x7E00)));
  EXPECT_TRUE(std::isnan(half_to_f64(0x7C01)));
  EXPECT_EQ(half_to_f64(0x0001), std::ldexp(1.0, -24));
  EXPECT_EQ(half_to_f64(0x03FF), std::ldexp(1023.0, -24));
  EXPECT_EQ(half_to_f64(0x0400), std::ldexp(1.0, -14));
  EXPECT_TRUE(same_bits(half_to_f64(0x8000), -0.0));
  EXPECT_TRUE(same_bits(half_to_f64(0x0000), 0.0));
  EXPECT_EQ(half_to_f64(0x3C00), 1.0);
  EXPECT_EQ(half_to_f64(0x7BFF), 65504.0);
  EXPECT_EQ(half_to_f64(0xC000), -2.0);
}

TEST(SurfaceValues, HasValue) {
  // In f16, infinities count as values, while the NaN patterns 0x7E00, 0x7C01 and 0xFFFF do not.
  auto f16 = ValueColumn::f16({0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFFFF, 0x0000});
  const bool expected[] = {true, true, false, false, false, true};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f16.has_value(i), expected[i]) << i;
  auto f64 = ValueColumn::f64({kNaN, std::numeric_limits<double>::infinity(), -0.0});
  // In f64, only NaN means a missing cell. Infinity and -0.0 count as values.
  EXPECT_FALSE(f64.has_value(0));
  EXPECT_TRUE(f64.has_value(1));
  EXPECT_TRUE(f64.has_value(2));
  // Bitmap 0x02 sets only bit 1, so cell 0 is missing and reads as NaN. Cell 1 reads as 6 / 10 =
  // 0.6.
  auto i16 = ValueColumn::i16({5, 6}, {0x02}, 10);
  EXPECT_FALSE(i16.has_value(0));
  EXPECT_TRUE(i16.has_value(1));
  EXPECT_TRUE(std::isnan(i16.get_f64(0)));
  EXPECT_EQ(i16.get_f64(1), 0.6);
}

TEST(SurfaceValues, ValuesF64ByKind) {
  EXPECT_EQ(ValueColumn::f32({0.1f, -2.5f}).values_f64(), (std::vector<double>{double(0.1f), -2.5}));
  // Bitmap 0x05 marks cells 0 and 2: 1234 / 100 = 12.34, and the int16 minimum -32768 / 100 =
  // -327.68 still counts as a value.
  auto v = ValueColumn::i16({1234, 1234, -32768}, {0x05}, 100).values_f64();
  EXPECT_EQ(v[0], 12.34);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], -327.68);
}

TEST(SurfaceValues, ConcatEmptyColumnsNeverDecideTheKind) {
  // Joining nothing, or only empty columns, gives an empty F64 column whatever the inputs' kinds.
  auto c = ValueColumn::concat({});
  EXPECT_EQ(c.kind(), Kind::F64);
  EXPECT_EQ(c.size(), 0U);
  std::vector<ValueColumn> only_empty;
  only_empty.push_back(ValueColumn::f16({}));
  only_empty.push_back(ValueColumn::i16({}, {}, 3));
  c = ValueColumn::concat(std::move(only_empty));
  EXPECT_EQ(c.kind(), Kind::F64);
  EXPECT_EQ(c.size(), 0U);

  std::vector<ValueColumn> cols;
  // An empty f16 column does not count against an f32 one, so the join stays f32, unwidened.
  cols.push_back(ValueColumn::f16({}));
  cols.push_back(ValueColumn::f32({1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(ValueColumn::concat(std::move(cols)), ValueColumn::f32({1.0f, 2.0f, 3.0f}));
}

TEST(SurfaceValues, ConcatI16AppendsBitsAtTheRunningIndex) {
  std::vector<ValueColumn> cols;
  // Bitmap 0b101 marks cells 0 and 2 of the first column.
  cols.push_back(ValueColumn::i16({1, 2, 3}, {0b101}, 10));
  // Six cells, all valid but the second; a stray high bit in its last byte must not survive.
  cols.push_back(ValueColumn::i16({4, 5, 6, 7, 8, 9}, {0b11111101 | 0x00}, 10));
  auto c = ValueColumn::concat(std::move(cols));
  ASSERT_EQ(c.kind(), Kind::I16);
  const auto& cells = std::get<I16Cells>(c.cells());
  EXPECT_EQ(cells.values, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(cells.divisor, 10U);
  ASSERT_EQ(cells.valid.size(), 2U);
  // Bits 0..2 from the first column (101), then 101111 from bit 3, bits 9..15 clear.
  EXPECT_EQ(cells.valid[0], 0b11101101);
  EXPECT_EQ(cells.valid[1], 0b00000001);
}

TEST(SurfaceValues, ConcatI16ByteAlignedAndMixed) {
  std::vector<ValueColumn> cols;
  cols.push_back(ValueColumn::i16(std::vector<std::int16_t>(8, 1), {0xFF}, 2));
  // Eight cells fill byte 0 exactly. Of 0xFA, only the low three bits, 010, belong to real cells,
  // so byte 1 is 0x02.
  cols.push_back(ValueColumn::i16({3, 4, 5}, {0xFA}, 2));  // bits past cell 2 set: cleared
  auto c = ValueColumn::concat(std::move(cols));
  const auto& cells = std::get<I16Cells>(c.cells());
  EXPECT_EQ(cells.valid, (std::vector<std::uint8_t>{0xFF, 0x02}));
}

TEST(SurfaceValues, ConcatWidensMixedDivisorsAndKinds) {
  std::vector<ValueColumn> cols;
  // The divisors 10 and 100 differ, so the join becomes F64: 15/10 = 1.5, then 250/100 = 2.5. Cell
  // 1 has no bit in bitmap 0x01 and becomes NaN.
  cols.push_back(ValueColumn::i16({15, 7}, {0x01}, 10));
  cols.push_back(ValueColumn::i16({250}, {0x01}, 100));
  auto c = ValueColumn::concat(std::move(cols));
  ASSERT_EQ(c.kind(), Kind::F64);
  auto v = c.values_f64();
  ASSERT_EQ(v.size(), 3U);
  EXPECT_EQ(v[0], 1.5);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 2.5);

  std::vector<ValueColumn> mixed;
  // Any mix of kinds gives F64. The f32 cell keeps its float value widened, not the double 0.1.
  mixed.push_back(ValueColumn::f32({0.1f}));
  mixed.push_back(ValueColumn::f64({0.1}));
  mixed.push_back(ValueColumn::f16({0x7E00}));
  c = ValueColumn::concat(std::move(mixed));
  ASSERT_EQ(c.kind(), Kind::F64);
  v = c.values_f64();
  EXPECT_EQ(v[0], double(0.1f));
  EXPECT_EQ(v[1], 0.1);
  EXPECT_TRUE(std::isnan(v[2]));
}

// Columns of a megabyte and more are joined on the pool: every cell must still land at its own
// offset, uneven column sizes (one empty) included, for each kind and for a widened mix.
TEST(SurfaceValues, ConcatOfLargeColumnsKeepsEveryCellInPlace) {
  // Uneven sizes, including an empty column and single cells, put the column boundaries at
  // arbitrary offsets.
  const std::size_t sizes[] = {70001, 0, 3, 480000, 1, 99999};
  auto make = [&](Kind kind, std::size_t k, std::size_t n) {
    switch (kind) {
      case Kind::F16: {
        std::vector<std::uint16_t> v(n);
        // The offset k·7 differs per column, so cells placed in the wrong column would not match.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(0x3C00 + (k * 7 + i) % 1000);
        return ValueColumn::f16(std::move(v));
      }
      case Kind::F32: {
        std::vector<float> v(n);
        // The k·1000003 term gives each column its own range of values.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(k * 1000003 + i);
        return ValueColumn::f32(std::move(v));
      }
      default: {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(k * 1000003 + i) + 0.5;
        return ValueColumn::f64(std::move(v));
      }
    }
  };
  for (const Kind kind : {Kind::F16, Kind::F32, Kind::F64}) {
    std::vector<ValueColumn> cols;
    std::vector<double> expected;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
      cols.push_back(make(kind, k, sizes[k]));
      // The expected cells are read from each column before the join takes them by move.
      const auto v = cols.back().values_f64();
      expected.insert(expected.end(), v.begin(), v.end());
    }
    const auto c = ValueColumn::concat(std::move(cols));
    EXPECT_EQ(c.kind(), kind);
    EXPECT_EQ(c.values_f64(), expected);
  }
  std::vector<ValueColumn> mixed;
  std::vector<double> expected;
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    // Alternating F64 and F32 columns must widen to F64 with every cell in place.
    mixed.push_back(make(k % 2 ? Kind::F32 : Kind::F64, k, sizes[k]));
    const auto v = mixed.back().values_f64();
    expected.insert(expected.end(), v.begin(), v.end());
  }
  const auto c = ValueColumn::concat(std::move(mixed));
  EXPECT_EQ(c.kind(), Kind::F64);
  EXPECT_EQ(c.values_f64(), expected);
}

TEST(SurfaceValues, ValueBytesChecksInOrder) {
  struct Case {
    std::string tag;
    std::string bytes;
    std::uint32_t divisor;
    std::optional<std::string> valid;
    std::string error;
  };
  // The tag is matched case-sensitively. The byte length is checked before the divisor: the f32
  // case with divisor 0 reports the length. The divisor is checked even for float kinds with no
  // bytes. Twenty i16 bytes are 10 cells and need two bitmap bytes, so no bitmap, or a single
  // byte, fails.
  const Case cases[] = {
      {"F4", "", 0, std::nullopt, "unknown value dtype \"F4\""},
      {"f2", "", 1, std::nullopt, "unknown value dtype \"f2\""},
      {"f32", std::string(6, '\0'), 0, std::nullopt, "f32 values need a multiple of 4 bytes"},
      {"i16", std::string(3, '\0'), 1, std::nullopt, "i16 values need a multiple of 2 bytes"},
      {"f64", "", 0, std::nullopt, "the value divisor must be at least 1"},
      {"i16", std::string(20, '\0'), 1, std::nullopt, "i16 values need a validity bitmap with one bit per cell"},
      {"i16", std::string(20, '\0'), 1, std::string(1, '\0'), "i16 values need a validity bitmap with one bit per cell"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> valid;
    if (c.valid) valid = *c.valid;
    auto r = ValueBytes::make(c.tag, c.bytes, c.divisor, valid);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  std::string bytes(20, '\0');
  std::string valid(3, '\xFF');  // a longer bitmap: its extra byte and the unused bits are never read
  // Three bitmap bytes for 10 cells are accepted, and the column reports 10 cells.
  auto ok = ValueBytes::make("i16", bytes, 1, std::string_view(valid));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 10U);
}

TEST(SurfaceValues, ValueBytesRangesMatchTheWhole) {
  std::vector<std::int16_t> stored;
  // 13 bytes give 104 bits, enough for 100 cells. Cells whose index is not a multiple of 3 are
  // marked present.
  std::string valid(13, '\0');
  for (int i = 0; i < 100; ++i) {
    // i·331 − 16000 spans −16000 to 16769, within int16.
    stored.push_back(static_cast<std::int16_t>(i * 331 - 16000));
    if (i % 3) valid[i / 8] = static_cast<char>(valid[i / 8] | (1 << (i % 8)));
  }
  std::string bytes(reinterpret_cast<const char*>(stored.data()), stored.size() * 2);
  auto col = ValueBytes::make("i16", bytes, 7, std::string_view(valid));
  ASSERT_TRUE(col);
  std::vector<double> whole(100), part(50);
  col->write_f64(0, 100, whole.data());
  // The range 13 to 63 writes fifty cells, which must match the whole write's cells 13 to 62 bit
  // for bit.
  col->write_f64(13, 63, part.data());
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(same_bits(part[i], whole[13 + i])) << i;
  for (int i = 0; i < 100; ++i) {
    // A present cell is stored / 7; a missing one is NaN.
    if (i % 3) EXPECT_EQ(whole[i], static_cast<double>(stored[i]) / 7.0);
    else EXPECT_TRUE(std::isnan(whole[i]));
  }
}

TEST(SurfaceValues, ViewToColumnCopies) {
  const std::int16_t values[] = {1, 2, 3};
  const std::uint8_t valid[] = {0x05, 0xEE};  // a longer bitmap is copied as given
  // Divisor 4. The view's bitmap is longer than three cells need, and `to_column` copies both
  // bytes.
  ValueView view{I16View{values, valid, 4}};
  auto c = view.to_column();
  EXPECT_EQ(c, ValueColumn::i16({1, 2, 3}, {0x05, 0xEE}, 4));
}

}  // namespace

// A float kind's bitmap is kept unread, whatever it holds, and a longer i16 bitmap is taken as it
// is: its bits past the last cell are never read.
TEST(SurfaceValues, ValueBytesKeepsLongAndFloatBitmaps) {
  std::string bytes(4, '\0');
  // Two i16 cells accept a three-byte bitmap. An f16 column accepts an empty one, and an f32
  // column accepts one byte it never reads.
  EXPECT_TRUE(ValueBytes::make("i16", bytes, 1, std::string_view("\x03\xFF\xFF", 3)));
  EXPECT_TRUE(ValueBytes::make("f16", bytes, 1, std::string_view("", 0)));
  auto f32 = ValueBytes::make("f32", bytes, 1, std::string_view("\x00", 1));
  ASSERT_TRUE(f32);
  // Four zero bytes form one f32 cell of 0.0.
  EXPECT_EQ(f32->get_f64(0), 0.0);
}
