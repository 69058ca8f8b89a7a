// Sensor columns of a geometry document: points quantised to u16 per axis between the axis's
// minimum and maximum, unit normals in octahedral u16 pairs. Encoding keeps every point within
// 1.5 cm of its quantised value, so an axis may span at most about 1966 m.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_geometry/metadata.hpp"

namespace ql_geo::binary_geometry::sensors {

using Point = std::array<double, 3>;

// The metadata's sensor record.
struct SensorHeader {
  std::uint64_t count = 0;
  bool normals = false;
  Point origin{};
  Point step{};
};

struct EncodedSensors {
  std::vector<std::uint16_t> points;   // three per sensor
  std::vector<std::uint16_t> normals;  // two per sensor; empty without normals
  std::uint64_t count = 0;
  Point origin{};
  Point step{};
  bool has_normals = false;
};

struct DecodedSensors {
  std::vector<Point> points;
  std::optional<std::vector<Point>> normals;
};

// Quantises points and, when given, normals (one per point).
std::expected<EncodedSensors, GeometryFrameError> encode_sensors(std::span<const Point> points,
                                                                 const std::vector<Point>* normals);

// Decodes the columns of a header whose counts were checked: 3·count point values (u16
// little-endian) and, with normals, 2·count normal values.
DecodedSensors decode_sensors(const SensorHeader& header, std::string_view point_values,
                              std::string_view normal_values);

// The one octahedral decoding of a normal pair.
Point decode_normal(std::uint16_t a, std::uint16_t b) noexcept;

}  // namespace ql_geo::binary_geometry::sensors
