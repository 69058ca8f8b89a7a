/*
 * Checks layout_outline, which gathers the outline floats of the named surfaces in the order the
 * ids are given. It records each surface's start as a running count of triangles of six floats. A
 * repeated id is gathered again each time, an unknown id stops the call with an error naming it,
 * and an optional third argument lowers the ceiling on the gathered size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_simprep/facade_layout_outline/facade_layout_outline.hpp"

namespace {

using ql_simprep::facade_layout::FacadeLayoutJob;
using ql_simprep::facade_layout_outline::layout_outline;

ql_geo::surfgrid::SurfaceFrame frame(std::string key, std::vector<float> outline) {
  ql_geo::surfgrid::SurfaceFrame f;
  f.key = std::move(key);
  f.outline = std::move(outline);
  return f;
}

std::vector<FacadeLayoutJob> outline_jobs() {
  std::vector<FacadeLayoutJob> jobs(2);
  // Job 0's dup/0 holds 9s that must never appear: the test expects the later job's frame under
  // that key to win.
  jobs[0].buffers.frames = {frame("a/0", {0, 0, 1, 0, 0, 1}), frame("empty/0", {}), frame("dup/0", {9, 9, 9, 9, 9, 9})};
  jobs[1].buffers.frames = {frame("dup/0", {1, 1, 2, 1, 1, 2, 0, 0, 1, 0, 0, 1})};
  return jobs;
}

TEST(LayoutOutline, GathersInIdOrderWithTriangleOffsets) {
  const auto jobs = outline_jobs();
  // Offsets hold a leading 0 plus one running total per id. For dup/0, empty/0, a/0: dup/0's 12
  // floats are 2 triangles, empty/0 adds none, and a/0 adds one, giving 0, 2, 2, 3.
  struct Case {
    std::vector<std::string> ids;
    std::vector<float> outline;
    std::vector<std::uint32_t> offsets;
  } cases[] = {
      {{}, {}, {0}},
      {{"empty/0"}, {}, {0, 0}},
      {{"a/0", "a/0"}, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 2}},
      // The later job's frame of a repeated key.
      {{"dup/0", "empty/0", "a/0"}, {1, 1, 2, 1, 1, 2, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    auto got = layout_outline(jobs, c.ids);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->outline, c.outline);
    EXPECT_EQ(got->offsets, c.offsets);
  }
}

TEST(LayoutOutline, Refusals) {
  const auto jobs = outline_jobs();
  const std::vector<std::string> unknown = {"a/0", "no\"pe", "also-missing"};
  // Only the first unknown id is reported, with its embedded quote backslash-escaped; also-missing
  // never reaches the message.
  EXPECT_EQ(layout_outline(jobs, unknown).error(), "layout outline: surface \"no\\\"pe\" is not in the layout");
  const std::vector<std::string> any = {"a/0"};
  // With no jobs at all, every id is unknown.
  EXPECT_EQ(layout_outline({}, any).error(), "layout outline: surface \"a/0\" is not in the layout");
  // The ceiling, lowered: 12 values reach a ceiling of 12, 6 do not.
  const std::vector<std::string> twice = {"a/0", "a/0"};
  EXPECT_EQ(layout_outline(jobs, twice, 12).error(), "layout outline: more than 2^32 triangles");
  EXPECT_TRUE(layout_outline(jobs, any, 12));
}

}  // namespace
