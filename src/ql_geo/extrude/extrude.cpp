#include "ql_geo/extrude/extrude.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::extrude {

namespace {

using ql_base::json::Kind;
using ql_base::json::Object;
using ql_base::json::Value;

// The id text of one candidate, or nothing when the candidate does not qualify.
std::optional<std::string> id_text(const Value* v) {
  if (v == nullptr) return std::nullopt;
  std::string out;
  switch (v->kind()) {
    case Kind::U64: ql_base::numtext::push_u64(out, v->as_u64()); return out;
    case Kind::I64: ql_base::numtext::push_i64(out, v->as_i64()); return out;
    case Kind::F64: ql_base::numtext::push_rendered(out, v->as_f64()); return out;
    case Kind::String:
      if (v->as_string().empty()) return std::nullopt;
      return v->as_string();
    default: return std::nullopt;
  }
}

Value copied(const Value* props, std::string_view key) {
  if (props == nullptr) return Value(nullptr);
  const Value* v = props->find(key);
  return v == nullptr ? Value(nullptr) : *v;
}

void push_number(std::string& out, double x) {
  if (std::isfinite(x))
    ql_base::numtext::push_rendered(out, x);
  else
    out += "null";
}

void write_mesh(std::string& out, const Built& b) {
  out += "{\"mesh_id\":";
  ql_base::numtext::push_u64(out, b.mesh_id);
  out += ",\"coordinates\":[";
  for (std::size_t i = 0; i < b.mesh.coordinates.size(); ++i) {
    if (i) out += ',';
    push_number(out, b.mesh.coordinates[i]);
  }
  out += "],\"indices\":[";
  for (std::size_t i = 0; i < b.mesh.indices.size(); ++i) {
    if (i) out += ',';
    ql_base::numtext::push_u64(out, b.mesh.indices[i]);
  }
  out += "]}";
}

// Room for the whole text, so it is sized once: each coordinate at most 24 bytes with its comma,
// each index at most 11.
std::size_t size_estimate(std::span<const Built> buildings) {
  std::size_t n = 64;
  for (const Built& b : buildings)
    n += 64 + ql_base::json::escaped_size(b.id) + 24 * b.mesh.coordinates.size() + 11 * b.mesh.indices.size();
  return n;
}

// {id: value, ...} over the buildings in mesh order, each value written by `value`.
template <typename F>
void write_by_id(std::string& out, const Extruded& e, F&& value) {
  out += '{';
  bool first = true;
  for (const Built& b : e.buildings) {
    if (!first) out += ',';
    first = false;
    ql_base::json::push_string(out, b.id);
    out += ':';
    value(b);
  }
  out += '}';
}

void write_meshes_into(std::string& out, const Extruded& e) {
  write_by_id(out, e, [&](const Built& b) { write_mesh(out, b); });
}

// The meshes map cut into pieces of about kPieceValues numbers each, rendered on the pool: number
// rendering is most of the work, and each piece touches its own fresh pages. Joined in order, the
// pieces are write_meshes' text.
constexpr std::size_t kPieceValues = std::size_t{1} << 16;

// The most bytes write_mesh_at can write for one building, with the id, its quotes, the colon and
// the comma before it: every number is written straight into the piece, so the bound must hold for
// any value (a coordinate is at most kMaxText bytes, an index at most ten digits), not on average.
// The fixed text around the numbers (keys, brackets, mesh_id) is under 64 bytes.
std::size_t mesh_bound(const Built& b) {
  return 64 + ql_base::json::escaped_size(b.id) + (ql_base::numtext::kMaxText + 1) * b.mesh.coordinates.size() +
         11 * b.mesh.indices.size();
}

// write_mesh's text written at p, which has room for it; returns the end. No temporary per number
// and no growth check: the piece is sized once from mesh_bound.
char* write_mesh_at(char* p, const Built& b) {
  auto put = [&p](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  put("{\"mesh_id\":");
  p = std::to_chars(p, p + 10, b.mesh_id).ptr;
  put(",\"coordinates\":[");
  const std::vector<double>& c = b.mesh.coordinates;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i) *p++ = ',';
    if (std::isfinite(c[i]))
      p = ql_base::numtext::write_rendered(p, c[i]);
    else
      put("null");
  }
  put("],\"indices\":[");
  const auto& idx = b.mesh.indices;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i) *p++ = ',';
    p = std::to_chars(p, p + 10, idx[i]).ptr;
  }
  put("]}");
  return p;
}

std::vector<std::string> mesh_pieces(const Extruded& e) {
  std::vector<std::size_t> starts{0};
  std::size_t values = 0;
  for (std::size_t i = 0; i < e.buildings.size(); ++i) {
    values += e.buildings[i].mesh.coordinates.size() + e.buildings[i].mesh.indices.size();
    if (values >= kPieceValues && i + 1 < e.buildings.size()) {
      starts.push_back(i + 1);
      values = 0;
    }
  }
  starts.push_back(e.buildings.size());
  std::vector<std::string> pieces(starts.size() - 1);
  ql_base::parallel::for_each_index(pieces.size(), [&](std::size_t k) {
    const std::span<const Built> part(e.buildings.data() + starts[k], starts[k + 1] - starts[k]);
    std::size_t bound = 2;
    for (const Built& b : part) bound += mesh_bound(b);
    // Only the pages written are touched; the piece is trimmed to its text afterwards.
    pieces[k].resize_and_overwrite(bound, [&](char* const begin, std::size_t) {
      char* p = begin;
      if (k == 0) *p++ = '{';
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (k > 0 || i > 0) *p++ = ',';
        p = ql_base::json::write_string(p, part[i].id);
        *p++ = ':';
        p = write_mesh_at(p, part[i]);
      }
      if (k + 1 == pieces.size()) *p++ = '}';
      return static_cast<std::size_t>(p - begin);
    });
  });
  return pieces;
}

}  // namespace

std::string ExtrudeError::message() const {
  switch (kind) {
    case Kind::Shape: return "footprint input must be a FeatureCollection object with a `features` array";
    case Kind::Origin: {
      std::string out = "extrusion origin must be a finite lon/lat pair, got (";
      ql_base::numtext::push_plain_decimal(out, lon);
      out += ", ";
      ql_base::numtext::push_plain_decimal(out, lat);
      out += ')';
      return out;
    }
    case Kind::Footprint: return "footprint " + id + ": " + reason;
  }
  return {};
}

std::string building_id(const Value& feature, std::size_t n) {
  if (feature.is_object()) {
    const Value* props = feature.find("properties");
    if (props != nullptr && props->is_object()) {
      if (auto s = id_text(props->find("source_id"))) return std::move(*s);
      if (auto s = id_text(props->find("id"))) return std::move(*s);
    }
    if (auto s = id_text(feature.find("id"))) return std::move(*s);
  }
  return "unknown-" + std::to_string(n);
}

namespace {

// What one feature contributes, worked out without looking at any other feature: its id, its
// attribute row and its prisms in a mesh of its own (indices from 0).
struct Prepared {
  bool used = false;
  std::string id;
  Value row;
  mesh::Mesh mesh;
  std::optional<std::string> failure;
};

Prepared prepare(const Value& feature, std::size_t p, const project::LocalFrame& frame, double default_height) {
  Prepared out;
  if (!feature.is_object()) return out;
  const Value* geometry = feature.find("geometry");
  if (geometry == nullptr || geometry->is_null()) return out;
  const Value* props = feature.find("properties");
  if (props != nullptr && !props->is_object()) props = nullptr;
  double height = default_height;
  if (props != nullptr)
    if (const Value* h = props->find("height"); h != nullptr && h->is_number() && h->to_double() > 0)
      height = h->to_double();
  // A non-positive, NaN or infinite height builds nothing: an infinite prism has no coordinates
  // a mesh could hold.
  if (!(height > 0) || !std::isfinite(height)) return out;

  const std::vector<mesh::Rings> polygons = mesh::polygon_rings(*geometry);
  if (polygons.empty()) return out;
  out.used = true;
  out.id = building_id(feature, p);
  Object row;
  row.reserve(4);
  row.push_back({"height", Value(height)});
  row.push_back({"min_height", copied(props, "min_height")});
  row.push_back({"num_floors", copied(props, "num_floors")});
  row.push_back({"source_id", copied(props, "source_id")});
  out.row = Value(std::move(row));
  for (const mesh::Rings& rings : polygons)
    if (auto failure = mesh::append_prism(out.mesh, rings, frame, height)) {
      out.failure = std::move(failure);
      break;
    }
  return out;
}

// Geometric growth, so a building that many features add to stays linear.
template <typename T>
void append_shifted(std::vector<T>& to, const std::vector<T>& from, T shift) {
  const std::size_t need = to.size() + from.size();
  if (need > to.capacity()) to.reserve(std::max(need, 2 * to.capacity()));
  for (T v : from) to.push_back(v + shift);
}

// The buildings of one extrusion: prepared features are added in list order, ids merged through
// a hash map, the order of first meeting kept in the result.
class Builder {
 public:
  // Adds one prepared feature; the footprint error when its prism failed.
  std::optional<ExtrudeError> add(Prepared&& f) {
    if (!f.used) return std::nullopt;
    auto [it, fresh] = index_.try_emplace(f.id, out_.buildings.size());
    if (fresh) {
      out_.buildings.push_back(Built{std::move(f.id), std::move(f.mesh), std::move(f.row),
                                     static_cast<std::uint32_t>(out_.buildings.size())});
      if (f.failure) return failed(out_.buildings.back(), *f.failure);
      return std::nullopt;
    }
    Built& b = out_.buildings[it->second];
    if (f.failure) return failed(b, *f.failure);
    // A later feature of the same building: its prisms follow the earlier ones, its indices
    // shifted past their vertices (the mesh's indices are 32-bit).
    const std::size_t base = b.mesh.coordinates.size() / 3;
    if (base + f.mesh.coordinates.size() / 3 > std::numeric_limits<std::uint32_t>::max())
      return failed(b, mesh::kTriangulationFailed);
    append_shifted(b.mesh.coordinates, f.mesh.coordinates, 0.0);
    append_shifted(b.mesh.indices, f.mesh.indices, static_cast<std::uint32_t>(base));
    return std::nullopt;
  }

  Extruded take() { return std::move(out_); }

 private:
  static ExtrudeError failed(const Built& b, std::string_view reason) {
    return ExtrudeError{ExtrudeError::Kind::Footprint, 0, 0, b.id, std::string(reason)};
  }

  Extruded out_;
  std::unordered_map<std::string, std::size_t> index_;  // id -> position in out_.buildings
};

// Features are prepared on the pool in runs of this many.
constexpr std::size_t kPrepareRun = 256;

}  // namespace

std::expected<Extruded, ExtrudeError> extrude_selected(std::span<const Value* const> features,
                                                       const project::LocalFrame& frame, double default_height) {
  Builder builder;
  for (std::size_t p = 0; p < features.size(); ++p)
    if (auto failure = builder.add(prepare(*features[p], p, frame, default_height)))
      return std::unexpected(std::move(*failure));
  return builder.take();
}

// The streamed pass: the reader checks the whole text and keeps each feature's bytes; the pool
// then reads and extrudes runs of features at once, and the buildings are joined in list order,
// so the result and the first failure are those of a feature-by-feature pass.
std::expected<std::vector<std::string>, std::string> extrude_text(std::string_view text, double origin_lon,
                                                                  double origin_lat, double default_height,
                                                                  bool with_attributes) {
  std::vector<std::string_view> spans;
  auto shape = ql_base::json::member_array_spans(text, "features", spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}}.message());
  if (*shape == ql_base::json::MemberShape::NotObject || *shape == ql_base::json::MemberShape::Other)
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}}.message());

  const project::LocalFrame frame = project::LocalFrame::at(origin_lon, origin_lat);
  Builder builder;
  const std::size_t runs = (spans.size() + kPrepareRun - 1) / kPrepareRun;
  // A batch of runs at a time, so that only one batch of per-feature meshes waits to be joined.
  const std::size_t batch = std::max<std::size_t>(1, 4 * ql_base::parallel::concurrency());
  std::vector<std::vector<Prepared>> prepared(std::min(runs, batch));
  // The first feature known to fail: features after it cannot change the answer and are left.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  for (std::size_t first = 0; first < runs; first += batch) {
    const std::size_t count = std::min(batch, runs - first);
    ql_base::parallel::for_each_index(count, [&](std::size_t k) {
      const std::size_t begin = (first + k) * kPrepareRun, end = std::min(spans.size(), begin + kPrepareRun);
      std::vector<Prepared>& out = prepared[k];
      out.clear();
      out.reserve(end - begin);
      for (std::size_t p = begin; p < end && p < first_failure.load(std::memory_order_relaxed); ++p) {
        auto feature = ql_base::json::parse(spans[p]);
        // The reader has already accepted these bytes as part of the whole text.
        if (!feature) std::abort();
        out.push_back(prepare(*feature, p, frame, default_height));
        if (out.back().failure) {
          std::size_t seen = first_failure.load(std::memory_order_relaxed);
          while (p < seen && !first_failure.compare_exchange_weak(seen, p, std::memory_order_relaxed)) {
          }
          break;
        }
      }
    });
    for (std::size_t k = 0; k < count; ++k)
      for (Prepared& f : prepared[k])
        if (auto failure = builder.add(std::move(f))) return std::unexpected(failure->message());
  }
  return write_pieces(builder.take(), with_attributes);
}

std::expected<Extruded, ExtrudeError> footprints_to_dotbim_parts_with_attributes(std::span<const Value> features,
                                                                                 double origin_lon, double origin_lat,
                                                                                 double default_height) {
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}});
  std::vector<const Value*> all;
  all.reserve(features.size());
  for (const Value& f : features) all.push_back(&f);
  return extrude_selected(all, project::LocalFrame::at(origin_lon, origin_lat), default_height);
}

std::expected<Extruded, ExtrudeError> extrude_document(const Value& top, double origin_lon, double origin_lat,
                                                       double default_height) {
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}});
  if (!top.is_object()) return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}});
  const Value* features = top.find("features");
  if (features == nullptr || features->is_null())
    return footprints_to_dotbim_parts_with_attributes({}, origin_lon, origin_lat, default_height);
  if (!features->is_array()) return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}});
  return footprints_to_dotbim_parts_with_attributes(features->as_array(), origin_lon, origin_lat, default_height);
}

std::string write_meshes(const Extruded& e) {
  std::string out;
  out.reserve(size_estimate(e.buildings));
  write_meshes_into(out, e);
  return out;
}

void append_meshes(std::string& out, const Extruded& e) { write_meshes_into(out, e); }

std::vector<std::string> write_pieces(const Extruded& e, bool with_attributes) {
  std::vector<std::string> pieces = mesh_pieces(e);
  if (!with_attributes) return pieces;
  pieces.front().insert(0, "{\"meshes\":");
  std::string tail;
  std::size_t rows = 0;
  for (const Built& b : e.buildings) rows += 2 * ql_base::json::escaped_size(b.id) + 128;
  tail.reserve(rows + 32);
  tail += ",\"attributes\":";
  write_by_id(tail, e, [&](const Built& b) { ql_base::json::write_plain(tail, b.attributes); });
  tail += '}';
  pieces.push_back(std::move(tail));
  return pieces;
}

std::string write_with_attributes(const Extruded& e) {
  std::string out;
  std::size_t rows = 0;
  for (const Built& b : e.buildings) rows += 2 * ql_base::json::escaped_size(b.id) + 128;
  out.reserve(size_estimate(e.buildings) + rows);
  append_with_attributes(out, e);
  return out;
}

void append_with_attributes(std::string& out, const Extruded& e) {
  out += "{\"meshes\":";
  write_meshes_into(out, e);
  out += ",\"attributes\":";
  write_by_id(out, e, [&](const Built& b) { ql_base::json::write_plain(out, b.attributes); });
  out += '}';
}

}  // namespace ql_geo::extrude
