/*
 * Turns terrain entries, from a parsed document or from host buffers, into PreparedMesh records
 * for slicing, and rebuilds them as TileMesh values moved into a tile's frame. from_document and
 * from_entries decide per entry whether it is sliceable: whole triangles with indices in range. A
 * sliceable entry gets its triangle boxes from bounds and its indices set; any other entry is kept
 * as source or raw. rebuild emits a chosen vertex subset with given indices; passthrough emits an
 * unsliceable entry whole. buffer_entries checks host buffers and produces the input from_entries
 * takes.
 */
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ql_base/debug_quote/quote.hpp"

namespace ql_geo::tiling::terrain_prepare {
namespace {

using ql_base::json::Kind;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// memcpy copies raw bytes into double and uint32 vectors, which reads them as little-endian only
// on a little-endian host.
static_assert(std::endian::native == std::endian::little, "buffers are read as little-endian values");

// A copy of a mesh's blobs would outlive the re-anchored coordinates and renumbered indices
// beside it, and every mesh reader prefers the blobs: they never travel as siblings.
bool is_geometry_member(std::string_view key) noexcept {
  return key == "coordinates" || key == "indices" || key == "coordinates_bin" || key == "indices_bin" ||
         key == "coordinates_bin_encoding" || key == "indices_bin_encoding";
}

// Flat numbers, or nested rows all as long as the first; `accept` converts one element or
// refuses it. Any other shape reads as nothing.
template <class T, class Accept>
std::optional<std::vector<T>> read_numbers(const Value& v, Accept accept) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  const auto& a = v.as_array();
  std::vector<T> out;
  if (a.front().is_array()) {
    // Width comes from the first row: [[1,2,3],[4,5,6]] flattens to six values, while
    // [[1,2,3],[4,5]] reads as nothing.
    const std::size_t width = a.front().as_array().size();
    out.reserve(a.size() * width);
    for (const Value& row : a) {
      if (!row.is_array() || row.as_array().size() != width) return std::nullopt;
      for (const Value& e : row.as_array()) {
        auto x = accept(e);
        if (!x) return std::nullopt;
        out.push_back(*x);
      }
    }
    return out;
  }
  out.reserve(a.size());
  for (const Value& e : a) {
    auto x = accept(e);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

std::optional<double> as_number(const Value& e) {
  if (!e.is_number()) return std::nullopt;
  return e.to_double();
}

std::optional<std::uint64_t> as_index(const Value& e) {
  // Only values of kind U64 count as indices, so a negative or fractional number refuses the whole
  // list.
  if (e.kind() != Kind::U64) return std::nullopt;
  return e.as_u64();
}

bool whole_triangles_in_range(std::span<const std::uint32_t> indices, std::size_t coordinate_count) {
  // Both counts must be non-zero multiples of three: 9 coordinates with indices [0,1,2] pass,
  // while 6 indices containing a 3 fail.
  if (coordinate_count < 3 || coordinate_count % 3 != 0) return false;
  if (indices.size() < 3 || indices.size() % 3 != 0) return false;
  const std::uint64_t vertices = coordinate_count / 3;
  for (std::uint32_t i : indices)
    if (i >= vertices) return false;
  return true;
}

// x * scale unless scale is 1, then + dx unless dx is 0; y + dy unless dy is 0; z as it is. A
// skipped step keeps the value's bits.
void push_transformed(std::vector<double>& out, const double* p, const Transform& t) {
  double x = p[0], y = p[1];
  // Example: x = -0.0 with dx = 0.0 stays -0.0, whereas -0.0 + 0.0 would yield +0.0. A NaN scale
  // or offset still fails the equality test, so it is applied.
  if (!(t.scale == 1.0)) x = x * t.scale;
  if (!(t.dx == 0.0)) x = x + t.dx;
  if (!(t.dy == 0.0)) y = y + t.dy;
  out.push_back(x);
  out.push_back(y);
  out.push_back(p[2]);
}

void set_member(Object& o, std::string key, Value value) {
  // Replaces the first member with that key in place, keeping document order; a new key is
  // appended at the end.
  for (auto& m : o)
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  o.push_back(Member{std::move(key), std::move(value)});
}

}  // namespace

Value numbers(std::span<const double> values) {
  ql_base::json::Array a;
  a.reserve(values.size());
  for (double v : values) {
    // JSON has no NaN or infinity, so such values are written as null.
    if (std::isfinite(v))
      a.emplace_back(v);
    else
      a.emplace_back(nullptr);
  }
  return Value(std::move(a));
}

void PreparedMesh::bounds(PreparedMesh& mesh, std::span<const std::uint32_t> indices) {
  const std::size_t n = indices.size() / 3;
  mesh.triangle_min.reserve(mesh.triangle_min.size() + n);
  mesh.triangle_max.reserve(mesh.triangle_max.size() + n);
  const double* c = mesh.coordinates.data();
  for (std::size_t t = 0; t < n; ++t) {
    // Indices are widened before multiplying by three so a large uint32 index cannot wrap; both
    // callers pass indices already checked against the vertex count.
    const std::size_t a = 3 * std::size_t{indices[3 * t]}, b = 3 * std::size_t{indices[3 * t + 1]},
                      d = 3 * std::size_t{indices[3 * t + 2]};
    const double x0 = c[a], x1 = c[b], x2 = c[d], y0 = c[a + 1], y1 = c[b + 1], y2 = c[d + 1];
    double lo_x, hi_x, lo_y, hi_y;
    // std::min and std::max give order-dependent results with NaN, so a NaN on an axis makes both
    // corners on that axis NaN.
    if (std::isnan(x0) || std::isnan(x1) || std::isnan(x2)) {
      lo_x = hi_x = NAN;
    } else {
      lo_x = std::min({x0, x1, x2});
      hi_x = std::max({x0, x1, x2});
    }
    if (std::isnan(y0) || std::isnan(y1) || std::isnan(y2)) {
      lo_y = hi_y = NAN;
    } else {
      lo_y = std::min({y0, y1, y2});
      hi_y = std::max({y0, y1, y2});
    }
    mesh.triangle_min.emplace_back(lo_x, lo_y);
    mesh.triangle_max.emplace_back(hi_x, hi_y);
  }
}

terrain::TileMesh PreparedMesh::rebuild(const PreparedMesh& mesh, const Transform& transform,
                                        std::optional<std::span<const std::uint32_t>> vertices,
                                        std::span<const std::uint32_t> indices, bool whole) {
  terrain::TileMesh out;
  out.key = mesh.key;
  out.siblings = mesh.siblings;
  const double* c = mesh.coordinates.data();
  // With a vertex list the output is renumbered to that list's order, so the given indices must
  // refer to positions in it; without one every vertex keeps its number.
  if (vertices) {
    out.coordinates.reserve(vertices->size() * 3);
    for (std::uint32_t v : *vertices) push_transformed(out.coordinates, c + 3 * std::size_t{v}, transform);
  } else {
    const std::size_t n = mesh.coordinates.size() / 3;
    out.coordinates.reserve(n * 3);
    for (std::size_t v = 0; v < n; ++v) push_transformed(out.coordinates, c + 3 * v, transform);
  }
  out.indices.assign(indices.begin(), indices.end());
  out.whole = whole;
  return out;
}

terrain::TileMesh PreparedMesh::passthrough(const PreparedMesh& mesh, const Transform& transform) {
  terrain::TileMesh out;
  out.key = mesh.key;
  // A buffer-built entry that failed the sliceable check becomes a JSON object: its siblings plus
  // the transformed coordinates and its indices as written.
  if (mesh.raw) {
    const auto& [coords, idx] = *mesh.raw;
    Object o = mesh.siblings;
    std::vector<double> moved;
    // A coordinate count not divisible by three cannot be split into xyz points, so it is copied
    // untransformed.
    if (coords.size() % 3 == 0) {
      moved.reserve(coords.size());
      for (std::size_t k = 0; k < coords.size(); k += 3) push_transformed(moved, coords.data() + k, transform);
    } else {
      moved = coords;
    }
    set_member(o, "coordinates", numbers(moved));
    ql_base::json::Array ints;
    ints.reserve(idx.size());
    for (std::uint32_t i : idx) ints.emplace_back(std::uint64_t{i});
    set_member(o, "indices", Value(std::move(ints)));
    out.verbatim = Value(std::move(o));
  } else if (!mesh.coordinates.empty()) {
    const std::size_t n = mesh.coordinates.size() / 3;
    out.coordinates.reserve(n * 3);
    for (std::size_t v = 0; v < n; ++v) push_transformed(out.coordinates, mesh.coordinates.data() + 3 * v, transform);
    out.siblings = mesh.siblings;
    if (const Value* own = mesh.source.find("indices")) out.siblings.push_back(Member{"indices", *own});
  } else {
    // Everything else, including non-object entries and those missing either list, is emitted
    // exactly as it came.
    out.verbatim = mesh.source;
  }
  return out;
}

TerrainSlicer TerrainSlicer::from_document(const Object& entries) {
  TerrainSlicer s;
  s.meshes_.reserve(entries.size());
  for (const auto& entry : entries) {
    PreparedMesh m;
    m.key = entry.key;
    const Value& v = entry.value;
    if (!v.is_object()) {
      m.source = v;
      s.meshes_.push_back(std::move(m));
      continue;
    }
    for (const auto& member : v.as_object())
      if (!is_geometry_member(member.key)) m.siblings.push_back(member);
    const Value* coords = v.find("coordinates");
    const Value* idx = v.find("indices");
    if (!coords || !idx) {
      m.source = v;
      s.meshes_.push_back(std::move(m));
      continue;
    }
    // A list that fails to read or whose length is not a multiple of three leaves coordinates
    // empty, which marks the entry unsliceable below.
    if (auto c = read_numbers<double>(*coords, as_number); c && c->size() % 3 == 0) m.coordinates = std::move(*c);
    auto wide = read_numbers<std::uint64_t>(*idx, as_index);
    std::vector<std::uint32_t> narrow;
    bool readable = wide.has_value();
    if (readable) {
      narrow.reserve(wide->size());
      for (std::uint64_t i : *wide) {
        // An index above UINT32_MAX cannot narrow, so one such value makes the whole list
        // unreadable.
        if (i > UINT32_MAX) {
          readable = false;
          break;
        }
        narrow.push_back(static_cast<std::uint32_t>(i));
      }
    }
    // Example: 9 coordinates (3 vertices) with indices [0,1,3] fail the range check, so the entry
    // keeps its source and coordinates but gets no indices.
    if (m.coordinates.empty() || !readable || !whole_triangles_in_range(narrow, m.coordinates.size())) {
      m.source = v;
    } else {
      PreparedMesh::bounds(m, narrow);
      m.indices = std::move(narrow);
    }
    s.meshes_.push_back(std::move(m));
  }
  return s;
}

std::expected<std::vector<BufferEntry>, std::string> TerrainSlicer::buffer_entries(
    std::span<const std::string> keys, std::string_view coordinate_bytes,
    std::span<const std::uint32_t> coordinate_offsets, std::string_view index_bytes,
    std::span<const std::uint32_t> index_offsets, std::vector<Value>&& siblings, std::vector<Value>&& verbatim) {
  // Entry i spans offsets i to i+1, so there is one more offset than keys; both offset lists match
  // in length, and each key needs one siblings and one verbatim value.
  if (coordinate_offsets.size() != keys.size() + 1 || index_offsets.size() != coordinate_offsets.size() ||
      siblings.size() != keys.size() || verbatim.size() != keys.size())
    return std::unexpected(std::string("terrain: keys, offsets and siblings must describe the same entries"));
  if (coordinate_bytes.size() % 8 != 0 || index_bytes.size() % 4 != 0)
    return std::unexpected(std::string("terrain: the buffers must be whole little-endian f64 / u32 values"));
  const std::size_t c = coordinate_bytes.size() / 8, n = index_bytes.size() / 4;
  std::vector<BufferEntry> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Offsets are in values, not bytes. Example: coordinate offsets [0, 9, 12] over 96 bytes (12
    // values) give entry 0 values 0 to 9 and entry 1 values 9 to 12.
    const std::uint64_t c0 = coordinate_offsets[i], c1 = coordinate_offsets[i + 1];
    const std::uint64_t i0 = index_offsets[i], i1 = index_offsets[i + 1];
    // A decreasing pair or an end past its buffer refuses the whole call, naming the entry's
    // quoted key.
    if (!(c1 <= c && i1 <= n && c0 <= c1 && i0 <= i1))
      return std::unexpected("terrain: entry " + ql_base::debug_quote::quoted(keys[i]) +
                             " names a range outside its buffer");
    BufferEntry e;
    e.key = keys[i];
    e.coordinates.resize(c1 - c0);
    if (c1 > c0) std::memcpy(e.coordinates.data(), coordinate_bytes.data() + 8 * c0, 8 * (c1 - c0));
    e.indices.resize(i1 - i0);
    if (i1 > i0) std::memcpy(e.indices.data(), index_bytes.data() + 4 * i0, 4 * (i1 - i0));
    // A sibling value that is not an object leaves the entry without siblings rather than failing.
    if (siblings[i].is_object()) e.siblings = std::move(siblings[i].as_object());
    e.verbatim = std::move(verbatim[i]);
    out.push_back(std::move(e));
  }
  return out;
}

TerrainSlicer TerrainSlicer::from_entries(std::vector<BufferEntry> entries) {
  TerrainSlicer s;
  s.meshes_.reserve(entries.size());
  for (auto& e : entries) {
    PreparedMesh m;
    m.key = std::move(e.key);
    m.siblings = std::move(e.siblings);
    m.source = std::move(e.verbatim);
    // Every buffer-built entry keeps its verbatim value in source, and an unsliceable one keeps
    // its lists in raw for passthrough.
    if (whole_triangles_in_range(e.indices, e.coordinates.size())) {
      m.coordinates = std::move(e.coordinates);
      PreparedMesh::bounds(m, e.indices);
      m.indices = std::move(e.indices);
    } else {
      m.raw.emplace(std::move(e.coordinates), std::move(e.indices));
    }
    s.meshes_.push_back(std::move(m));
  }
  return s;
}

}  // namespace ql_geo::tiling::terrain_prepare
