#include "ql_geodata/buildings/tiles/tiles.hpp"

#include <gtest/gtest.h>

namespace {

using ql_geodata::buildings::tiles::AssignExtrudeError;

// A footprint that fails is reported with its rectangle's id in front of the extrusion text.
TEST(BuildingsTiles, FailureTexts) {
  AssignExtrudeError e{AssignExtrudeError::Kind::Extrude, {}, {}, "t-7",
                       ql_geo::extrude::ExtrudeError{ql_geo::extrude::ExtrudeError::Kind::Footprint, 0, 0, "b1",
                                                     "Unknown error"}};
  EXPECT_EQ(e.message(), "tile t-7: footprint b1: Unknown error");
  AssignExtrudeError n{AssignExtrudeError::Kind::Normalize, {},
                       ql_geodata::buildings::BuildingError{ql_geodata::buildings::BuildingError::Kind::EmptyLabel, ""},
                       {}, {}};
  EXPECT_EQ(n.message(), "Unsupported building source: \"\"; the label must not be empty");
}

}  // namespace
