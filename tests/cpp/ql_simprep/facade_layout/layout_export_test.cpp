/*
 * Checks that the layout exporter turns a FacadeLayout into bytes, refuses geometry it cannot
 * store with a readable error, and throws std::logic_error when the layout contradicts itself. The
 * layout helper builds one job whose frames are 2 by 1 cells. In frame f, the first cell points at
 * sensor f and the second cell is empty, so each frame owns exactly one sensor. Each test starts
 * from that helper and changes one field to reach a single outcome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ql_simprep/facade_layout_export/facade_layout_export.hpp"

namespace {

using ql_simprep::facade_layout::FacadeLayout;
namespace fx = ql_simprep::facade_layout_export;

// A layout of one job whose frames each hold one sensor at its cell centre plus `lift` in z.
FacadeLayout layout(std::size_t frames, double grid = 2.0, double offset = 0.0, double lift = 0.0) {
  FacadeLayout l;
  l.layout_key = std::string(64, 'k');
  l.core_version = "0.4.0";
  l.synth_params.grid_size = grid;
  l.synth_params.offset = offset;
  l.jobs.resize(1);
  auto& b = l.jobs[0].buffers;
  for (std::size_t f = 0; f < frames; ++f) {
    ql_geo::surfgrid::SurfaceFrame fr;
    fr.key = "b/" + std::to_string(f);
    fr.origin = {static_cast<double>(f) * 3.0, 0.0, 0.0};
    fr.u_axis = {1.0, 0.0, 0.0};
    fr.v_axis = {0.0, 0.0, 1.0};
    fr.grid_size = grid;
    fr.nu = 2;
    fr.nv = 1;
    // Cell 0 indexes sensor f and cell 1 is absent. That gives one present cell per frame,
    // matching the one point and one normal appended below.
    fr.cells = {static_cast<std::uint32_t>(f), std::nullopt};
    fr.outline = {0.0f, 0.0f, 2.0f, 0.0f, 2.0f, 1.0f};
    // The x shift cycles through 0, 0.25 and 0.5 with f, and `lift` sets z. A large lift is what
    // moves a sensor far from its cell centre.
    b.points.insert(b.points.end(), {static_cast<double>(f) * 3.0 + 0.25 * static_cast<double>(f % 3), 0.0, lift});
    // The z component alternates 0 and 1, so the round trip of normals below would notice frames
    // written out of order.
    b.normals.insert(b.normals.end(), {0.0, -1.0, static_cast<double>(f % 2)});
    b.frames.push_back(std::move(fr));
  }
  return l;
}

TEST(LayoutExport, ParallelFramesGiveTheSequentialBytes) {
  // Frame counts just below, at and well above 64, so both ways of writing are compared on either
  // side of that count.
  for (std::size_t frames : {std::size_t{63}, std::size_t{64}, std::size_t{200}}) {
    const FacadeLayout l = layout(frames);
    auto parallel = fx::to_bytes(l);
    // Passing SIZE_MAX as the second argument is the sequential call whose bytes the default call
    // must match exactly.
    auto sequential = fx::to_bytes(l, SIZE_MAX);
    ASSERT_TRUE(parallel && sequential);
    EXPECT_EQ(*parallel, *sequential);
    auto back = fx::from_bytes(*parallel);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->jobs[0].buffers.normals, l.jobs[0].buffers.normals);
    EXPECT_EQ(back->jobs[0].buffers.frames.size(), frames);
  }
}

TEST(LayoutExport, VertexTooFarFromItsCentre) {
  // With grid 2 and lift 5.123, the sensor sits 5.123 m from its cell centre, while the message
  // gives 1.600 m as the reach for that grid.
  auto out = fx::to_bytes(layout(1, 2.0, 0.0, 5.123));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "facade layout export: a cell vertex is 5.123 m from its cell centre, past the +-1.600 m this frame's grid "
            "size can store");
}

TEST(LayoutExport, UnusableBound) {
  // An infinite or negative grid size is refused. The message carries the computed bound together
  // with the grid size and offset that produced it.
  auto out = fx::to_bytes(layout(1, std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "facade layout export: a frame's quantization bound (inf) is not a usable positive number (grid_size=inf, "
            "offset=0)");
  auto negative = fx::to_bytes(layout(1, -2.0));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(),
            "facade layout export: a frame's quantization bound (-1.4) is not a usable positive number "
            "(grid_size=-2, offset=0)");
}

TEST(LayoutExport, OutlineRefusals) {
  FacadeLayout l = layout(1);
  l.jobs[0].buffers.frames[0].outline = {0.0f, 0.0f, 1.0f};
  // The base outline is 6 values for one triangle, so the outline is read in triangles of six
  // floats; 3 values is not a whole one.
  EXPECT_EQ(fx::to_bytes(l).error(), "facade layout export: frame \"b/0\" outline has 3 values, not whole triangles");
  // A u coordinate of 2.5 lies beyond the frame's nu of 2 cells, the extent the message names.
  l.jobs[0].buffers.frames[0].outline = {0.0f, 0.0f, 2.5f, 0.0f, 0.0f, 1.0f};
  EXPECT_EQ(fx::to_bytes(l).error(),
            "facade layout export: frame \"b/0\" outline coordinate 2.5 is outside the frame (extent 2 cells)");
}

TEST(LayoutExport, BrokenLayoutIsAFaultNeverBytes) {
  FacadeLayout extra = layout(2);
  extra.jobs[0].buffers.points.insert(extra.jobs[0].buffers.points.end(), {0.0, 0.0, 0.0});
  extra.jobs[0].buffers.normals.insert(extra.jobs[0].buffers.normals.end(), {0.0, 0.0, 0.0});
  EXPECT_THROW((void)fx::to_bytes(extra), std::logic_error);  // 3 sensors, 2 present cells
  FacadeLayout beyond = layout(2);
  // Frame 1's empty cell now points at sensor 7, while only sensors 0 and 1 exist. This broken
  // layout is thrown as an exception rather than returned as an error.
  beyond.jobs[0].buffers.frames[1].cells[1] = 7u;
  EXPECT_THROW((void)fx::to_bytes(beyond), std::logic_error);
}

}  // namespace
