// Shared helpers of the ground-clean tests: JSON from text, plain text from JSON, and the
// shoelace area of GeoJSON polygon coordinates.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace ground_test {

using ql_base::json::Value;

inline Value parse(std::string_view text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

inline std::string plain(const Value& v) { return ql_base::json::to_plain(v); }

inline double ring_area(const Value& ring) {
  const auto& pts = ring.as_array();
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < pts.size(); ++k)
    s += pts[k].as_array()[0].to_double() * pts[k + 1].as_array()[1].to_double() -
         pts[k + 1].as_array()[0].to_double() * pts[k].as_array()[1].to_double();
  return std::fabs(s) / 2.0;
}

// Area of Polygon coordinates (exterior less holes).
inline double polygon_area(const Value& rings) {
  const auto& rs = rings.as_array();
  double a = ring_area(rs[0]);
  for (std::size_t i = 1; i < rs.size(); ++i) a -= ring_area(rs[i]);
  return a;
}

// Area of a Polygon or MultiPolygon geometry object.
inline double geometry_area(const Value& geometry) {
  const Value& c = *geometry.find("coordinates");
  if (geometry.find("type")->as_string() == "Polygon") return polygon_area(c);
  double a = 0.0;
  for (const Value& p : c.as_array()) a += polygon_area(p);
  return a;
}

}  // namespace ground_test
