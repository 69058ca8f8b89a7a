// Test writer of map-data (FlatGeobuf) bytes: headers with chosen fields (also hostile ones),
// feature records and packed R-trees, built with the FlatBuffers builder and the compiled
// schemas, so the tests need no file from elsewhere.
#pragma once

// Field sets are written as short brace lists; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_geodata/fgb/feature_generated.h"
#include "ql_geodata/fgb/index.hpp"

namespace fgb_test {

namespace s = ql_geodata::fgb::schema;
using Bytes = std::vector<std::uint8_t>;

struct ColumnFields {
  std::string name;
  s::ColumnType type = s::ColumnType::Int;
  bool without_name = false;
};

struct HeaderFields {
  std::optional<std::uint64_t> count;
  std::optional<std::uint16_t> node_size;
  s::GeometryType geometry_type = s::GeometryType::Unknown;
  std::vector<ColumnFields> columns;
  std::uint8_t major = 3;
};

inline Bytes magic(std::uint8_t major = 3) { return {'f', 'g', 'b', major, 'f', 'g', 'b', 1}; }

inline void append(Bytes& out, const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

inline flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<s::Column>>> columns(
    flatbuffers::FlatBufferBuilder& b, const std::vector<ColumnFields>& cols) {
  std::vector<flatbuffers::Offset<s::Column>> out;
  for (const ColumnFields& c : cols) {
    auto name = b.CreateString(c.name);
    auto start = b.StartTable();
    if (!c.without_name) b.AddOffset(s::Column::VT_NAME, name);
    b.AddElement<std::uint8_t>(s::Column::VT_TYPE, static_cast<std::uint8_t>(c.type), 255);
    out.push_back(flatbuffers::Offset<s::Column>(b.EndTable(start)));
  }
  return b.CreateVector(out);
}

// The magic and the size-prefixed header table.
inline Bytes header(const HeaderFields& fields) {
  flatbuffers::FlatBufferBuilder b;
  auto cols = columns(b, fields.columns);
  auto start = b.StartTable();
  if (!fields.columns.empty()) b.AddOffset(s::Header::VT_COLUMNS, cols);
  if (fields.count) b.AddElement<std::uint64_t>(s::Header::VT_FEATURES_COUNT, *fields.count, 0);
  if (fields.node_size) b.AddElement<std::uint16_t>(s::Header::VT_INDEX_NODE_SIZE, *fields.node_size, 16);
  b.AddElement<std::uint8_t>(s::Header::VT_GEOMETRY_TYPE, static_cast<std::uint8_t>(fields.geometry_type), 0);
  b.FinishSizePrefixed(flatbuffers::Offset<s::Header>(b.EndTable(start)));
  Bytes out = magic(fields.major);
  append(out, b.GetBufferPointer(), b.GetSize());
  return out;
}

// A geometry: its type (written when not Unknown), xy, ends and parts.
struct Geom {
  s::GeometryType type = s::GeometryType::Unknown;
  std::vector<double> xy;
  std::vector<std::uint32_t> ends;
  std::vector<Geom> parts;
};

inline flatbuffers::Offset<s::Geometry> geometry(flatbuffers::FlatBufferBuilder& b, const Geom& g) {
  std::vector<flatbuffers::Offset<s::Geometry>> parts;
  for (const Geom& p : g.parts) parts.push_back(geometry(b, p));
  auto pv = parts.empty() ? 0 : b.CreateVector(parts).o;
  auto xy = g.xy.empty() ? 0 : b.CreateVector(g.xy).o;
  auto ends = g.ends.empty() ? 0 : b.CreateVector(g.ends).o;
  auto start = b.StartTable();
  if (pv) b.AddOffset(s::Geometry::VT_PARTS, flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<s::Geometry>>>(pv));
  if (xy) b.AddOffset(s::Geometry::VT_XY, flatbuffers::Offset<flatbuffers::Vector<double>>(xy));
  if (ends) b.AddOffset(s::Geometry::VT_ENDS, flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>>(ends));
  b.AddElement<std::uint8_t>(s::Geometry::VT_TYPE, static_cast<std::uint8_t>(g.type), 0);
  return flatbuffers::Offset<s::Geometry>(b.EndTable(start));
}

// One feature record: the u32 size and the Feature table (no geometry when `geom` is empty).
inline Bytes feature(const std::optional<Geom>& geom, const Bytes& properties = {}) {
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<s::Geometry> g;
  if (geom) g = geometry(b, *geom);
  auto props = properties.empty() ? 0 : b.CreateVector(properties).o;
  auto start = b.StartTable();
  if (geom) b.AddOffset(s::Feature::VT_GEOMETRY, g);
  if (props) b.AddOffset(s::Feature::VT_PROPERTIES, flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(props));
  b.FinishSizePrefixed(flatbuffers::Offset<s::Feature>(b.EndTable(start)));
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

inline Geom point(double x, double y) { return Geom{s::GeometryType::Point, {x, y}, {}, {}}; }

// Property bytes: a u16 column index followed by the value's little-endian bytes.
template <class T>
void prop(Bytes& out, std::uint16_t column, T value) {
  append(out, reinterpret_cast<const std::uint8_t*>(&column), 2);
  append(out, reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
}
inline void prop_text(Bytes& out, std::uint16_t column, const std::string& text) {
  append(out, reinterpret_cast<const std::uint8_t*>(&column), 2);
  auto n = static_cast<std::uint32_t>(text.size());
  append(out, reinterpret_cast<const std::uint8_t*>(&n), 4);
  append(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

using Box = std::array<double, 4>;

inline void put_node(Bytes& out, std::size_t at, const Box& b, std::uint64_t offset) {
  for (int k = 0; k < 4; ++k) std::memcpy(out.data() + at + 8 * k, &b[k], 8);
  std::memcpy(out.data() + at + 32, &offset, 8);
}

// A packed R-tree over leaf boxes given in file order, with the given feature offsets: each
// inner node spans its children and points at the first of them.
inline Bytes packed_tree(const std::vector<Box>& boxes, const std::vector<std::uint64_t>& offsets,
                         std::uint16_t node_size) {
  auto lv = *ql_geodata::fgb::levels(boxes.size(), node_size);
  Bytes out(lv.total * 40);
  std::vector<Box> all(lv.total);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    all[lv.start[0] + i] = boxes[i];
    put_node(out, 40 * (lv.start[0] + i), boxes[i], offsets[i]);
  }
  for (std::size_t l = 1; l < lv.start.size(); ++l) {
    for (std::uint64_t j = 0; j < lv.end[l] - lv.start[l]; ++j) {
      std::uint64_t first = lv.start[l - 1] + j * node_size;
      std::uint64_t last = std::min(first + node_size, lv.end[l - 1]);
      Box u = all[first];
      for (std::uint64_t c = first; c < last; ++c) {
        u[0] = std::min(u[0], all[c][0]);
        u[1] = std::min(u[1], all[c][1]);
        u[2] = std::max(u[2], all[c][2]);
        u[3] = std::max(u[3], all[c][3]);
      }
      all[lv.start[l] + j] = u;
      put_node(out, 40 * (lv.start[l] + j), u, first);
    }
  }
  return out;
}

inline std::span<const std::uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace fgb_test
