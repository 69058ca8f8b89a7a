/*
 * Checks that surface_render_buffers turns a one-surface column set into its anchor, frame, dims,
 * value, validity and range buffers, and that each malformed column is refused with its exact
 * message. Columns owns the column vectors, and columns() lends views of them, so each case edits
 * a fresh copy before taking the view. A third test checks that build_values run on two halves and
 * then concatenated equals one run over the whole.
 */
#include "ql_simprep/surface_render/surface_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace sr = ql_simprep::surface_render;
namespace values_view = ql_geo::surface_values_view;

struct Columns {
  // grid_size 2 scales u and v, so the frames hold (2,0,0) and (0,2,0); nu 2 by nv 1 gives the two
  // cells that the cell offsets {0, 2} cover.
  std::vector<double> origin{1, 2, 3}, u{1, 0, 0}, v{0, 1, 0}, grid{2};
  std::vector<std::uint32_t> nu{2}, nv{1}, cells{0, 2};
  std::vector<float> outline{0, 0, 2, 0, 2, 1};
  std::vector<std::uint32_t> outline_offsets{0, 1};
  // The NaN becomes 0 in values and leaves its validity bit clear, so the validity byte is 1 and
  // the range minimum is 1.5.
  std::vector<float> values{1.5f, std::numeric_limits<float>::quiet_NaN()};

  // The views borrow this object's vectors, so it must outlive the returned columns.
  sr::RenderColumns columns() const {
    return {values_view::ValueView{values_view::F32View{values}}, origin, u, v, grid, nu, nv, cells, outline,
            outline_offsets};
  }
};

TEST(SurfaceRender, OneSurface) {
  Columns run;
  auto b = sr::surface_render_buffers(run.columns());
  ASSERT_TRUE(b);
  // corner = origin - 1 * (u + v) = (0, 1, 3), the anchor of a single surface
  EXPECT_EQ(b->anchor, (std::array<double, 3>{0, 1, 3}));
  EXPECT_EQ(b->frames, (std::vector<float>{0, 0, 0, 2, 0, 0, 0, 2, 0}));
  EXPECT_EQ(b->dims, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(b->values, (std::vector<float>{1.5f, 0.0f}));
  EXPECT_EQ(b->validity, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(b->range.any);
  EXPECT_EQ(b->range.min, 1.5f);
}

TEST(SurfaceRender, Refusals) {
  struct Case {
    void (*change)(Columns&);
    const char* text;
  } cases[] = {
      {[](Columns& r) { r.nv = {}; }, "column `nv` has 0 entries, expected 1"},
      {[](Columns& r) { r.cells = {0, 3}; }, "frame 0: cell_offsets must start at 0 and end at the cell count"},
      {[](Columns& r) { r.outline_offsets = {0, 0}; }, "column `outline` has 6 entries, expected 0"},
      {[](Columns& r) {
         r.outline_offsets = {0, 0};
         r.outline = {};
       },
       "no outline: this join has no synthesized layout"},
      {[](Columns& r) { r.grid = {-1.5}; }, "frame 0: grid_size -1.5 must be finite and above 0"},
      {[](Columns& r) { r.outline[2] = 2.01f; }, "frame 0: an outline vertex is not finite or lies outside the grid"},
      {[](Columns& r) { r.u[0] = 1e300; }, "frame 0: a frame record does not fit f32"},
  };
  // Each case starts from fresh default columns, so its one change is the only fault.
  for (const auto& c : cases) {
    Columns run;
    c.change(run);
    auto b = sr::surface_render_buffers(run.columns());
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().message(), c.text);
  }
}

TEST(SurfaceRender, ChunkedConversionMatchesSequential) {
  // 300 000 cells run on the pool; each half converted alone stays on the calling thread.
  std::vector<std::int16_t> v(300000);
  // One validity byte per 8 values: 37 500 bytes.
  std::vector<std::uint8_t> valid(v.size() / 8);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i * 7919);
  for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<float> out(v.size());
  std::vector<std::uint8_t> bits(valid.size());
  auto all = sr::build_values(values_view::ValueView{values_view::I16View{v, valid, 7}}, {}, out, bits);
  // 150 000 is a multiple of 8, so the validity bytes split cleanly at 18 750 and no byte is
  // shared between the halves.
  const std::size_t cut = 150000;
  std::vector<float> a(cut), b(v.size() - cut);
  std::vector<std::uint8_t> ab(cut / 8), bb((v.size() - cut) / 8);
  auto ra = sr::build_values(
      values_view::ValueView{values_view::I16View{std::span(v).first(cut), std::span(valid).first(cut / 8), 7}}, {}, a,
      ab);
  auto rb = sr::build_values(
      values_view::ValueView{values_view::I16View{std::span(v).subspan(cut), std::span(valid).subspan(cut / 8), 7}}, {},
      b, bb);
  a.insert(a.end(), b.begin(), b.end());
  ab.insert(ab.end(), bb.begin(), bb.end());
  EXPECT_EQ(out, a);
  EXPECT_EQ(bits, ab);
  // The min and max of the whole must equal the smaller and larger of the two halves' results.
  EXPECT_EQ(all.min, std::min(ra.min, rb.min));
  EXPECT_EQ(all.max, std::max(ra.max, rb.max));
}

}  // namespace
