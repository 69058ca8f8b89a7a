/*
 * Checks one geometry document's metadata against its coordinate, index and optional instance
 * sections, stopping at the first broken rule with a message. validate runs the steps in a fixed
 * order: section shapes, coordinate range, mesh spans, GeoJSON sources and their order lists, then
 * the instance registry. The mesh spans must tile both sections exactly, and each mesh's indices
 * must stay inside its own vertices. Numeric sections are scanned in place through masked_max,
 * which picks an AVX2 or a baseline build of one loop by a flag set once at load time. Internal
 * steps report plain strings, and validate wraps the first one with invalid().
 */
#include "ql_geo/binary_geometry/validate/validate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "ql_geo/binary_geometry/layout.hpp"

namespace ql_geo::binary_geometry::validate {

namespace json = ql_base::json;

namespace {

// The guard for sums of starts, counts and byte sizes below, so none of them wraps.
constexpr std::uint64_t kMax64 = UINT64_MAX;

// Lets each step return its message directly as the error of its std::expected.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The largest of n little-endian u32 values at p, each masked first. Both numeric checks reduce
// to it, so the one loop is compiled twice: for the baseline and, picked at run time, for AVX2
// (which has an unsigned vector maximum).
[[gnu::always_inline]] inline std::uint32_t masked_max_body(const char* p, std::uint64_t n,
                                                            std::uint32_t mask) noexcept {
  // The result for n = 0 is 0, which callers must not read as a real maximum.
  std::uint32_t top = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint32_t b;
    // memcpy reads the value in host byte order without assuming that p is 4-byte aligned.
    std::memcpy(&b, p + 4 * k, 4);
    top = std::max(top, b & mask);
  }
  return top;
}

std::uint32_t masked_max_baseline(const char* p, std::uint64_t n, std::uint32_t mask) noexcept {
  return masked_max_body(p, n, mask);
}

// The same body inlined into a function the compiler may vectorise with AVX2 instructions; it runs
// only where kHasAvx2 is true.
__attribute__((target("avx2"))) std::uint32_t masked_max_avx2(const char* p, std::uint64_t n,
                                                                std::uint32_t mask) noexcept {
  return masked_max_body(p, n, mask);
}

// Asked once during static initialisation; every later masked_max call only tests this flag.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

std::uint32_t masked_max(const char* p, std::uint64_t n, std::uint32_t mask) noexcept {
  return kHasAvx2 ? masked_max_avx2(p, n, mask) : masked_max_baseline(p, n, mask);
}

// |v| < 100000 and finite, decided on the bits: for non-negative floats the order of the bit
// patterns is the numeric order, and infinities and NaNs lie above every finite bound. Blocks
// keep an early exit on bad data.
bool coordinates_in_range(const char* p, std::uint64_t n) noexcept {
  // The bound's own bit pattern. With the sign bit masked off below, a value passes only when its
  // magnitude's bits are below it.
  constexpr std::uint32_t kBound = std::bit_cast<std::uint32_t>(kCoordinateBound);
  // 65 536 values (256 KiB) per block, so a long scan stops at the first block holding a bad value
  // instead of running to the end.
  constexpr std::uint64_t kBlock = 1 << 16;
  for (std::uint64_t i = 0; i < n; i += kBlock)
    if (masked_max(p + 4 * i, std::min(kBlock, n - i), 0x7FFFFFFFu) >= kBound) return false;
  return true;
}

// F is float or double. It is used for instance values, which must be finite but have no range
// bound.
template <class F>
bool all_finite(const char* p, std::uint64_t n) noexcept {
  for (std::uint64_t k = 0; k < n; ++k) {
    F v;
    std::memcpy(&v, p + sizeof(F) * k, sizeof(F));
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  // The size is compared first so that memcmp never reads past the end of s.
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Advances a span cursor over [start, start + count) of a section of `total` elements.
std::expected<void, std::string> partition(std::uint64_t start, std::uint64_t count, std::uint64_t total,
                                           std::uint64_t& cursor) {
  // Refuses a start + count that would wrap past 2^64 before the sum is formed.
  if (count > kMax64 - start) return fail("mesh span overflow");
  // Spans follow one another with no gap or overlap and hold whole triples. For example, a first
  // mesh over coordinates [0, 9) leaves the cursor at 9, so the next mesh must start at 9 with a
  // count such as 6.
  if (start != cursor || count % 3 != 0 || start + count > total)
    return fail("mesh spans must partition complete coordinate and index triples");
  cursor = start + count;
  return {};
}

std::expected<void, std::string> check_meshes(const GeometryMetadata& md, const FrameSection& coordinates,
                                              const FrameSection& indices, std::uint64_t max_meshes) {
  // Both cursors run across all groups, so the meshes of every group together tile each section in
  // group order.
  std::uint64_t coordinate_cursor = 0;
  std::uint64_t index_cursor = 0;
  // Counts meshes over the whole document for the max_meshes limit, not per group.
  std::uint64_t ordinal = 0;
  // One bit per known group name, so each name may appear at most once.
  unsigned seen_groups = 0;
  std::unordered_set<std::string_view> ids;
  for (const MeshGroup& group : md.groups) {
    const auto at = std::find(kMeshGroupNames.begin(), kMeshGroupNames.end(), group.name);
    const unsigned bit = 1u << (at - kMeshGroupNames.begin());
    if (at == kMeshGroupNames.end() || (seen_groups & bit)) return fail("unknown or duplicate mesh group");
    seen_groups |= bit;
    // Mesh ids need only be unique within their own group, so the set is reset for each group.
    ids.clear();
    ids.reserve(group.meshes.size());
    for (const MeshSpan& mesh : group.meshes) {
      if (ordinal == kMax64) return fail("mesh count overflow");
      ++ordinal;
      if (ordinal > max_meshes || !ids.insert(mesh.id).second)
        return fail("duplicate mesh id or mesh count limit exceeded");
      // Any attribute key merely beginning with either prefix is refused, not just the exact
      // words.
      for (const json::Member& m : mesh.attributes)
        if (starts_with(m.key, "coordinates") || starts_with(m.key, "indices"))
          return fail("mesh attributes contain a reserved geometry field");
      if (auto ok = partition(mesh.coordinate_start, mesh.coordinate_count, coordinates.element_count,
                              coordinate_cursor);
          !ok)
        return ok;
      if (auto ok = partition(mesh.index_start, mesh.index_count, indices.element_count, index_cursor); !ok)
        return ok;
      // Indices are local: each mesh's values are held against its own vertex count,
      // coordinate_count / 3, not the whole section. The partition calls above already placed the
      // span inside the section.
      if (auto ok = validate_mesh_indices(indices, mesh.index_start, mesh.index_count, mesh.coordinate_count / 3);
          !ok)
        return ok;
    }
  }
  // Refuses a last mesh that ends short of either section, and also non-empty sections with no
  // meshes at all.
  if (coordinate_cursor != coordinates.element_count || index_cursor != indices.element_count)
    return fail("mesh spans do not cover their complete sections");
  return {};
}

bool is_string(const json::Value* v, std::string_view text) noexcept {
  // Null-safe: an absent member is simply not the string.
  return v && v->is_string() && v->as_string() == text;
}

}  // namespace

std::expected<void, std::string> check_section(const FrameSection& section, std::uint16_t role, Dtype dtype,
                                               std::uint64_t max_elements) {
  // The message names the expected role number.
  if (section.role != role || section.dtype != dtype)
    return std::unexpected("invalid role or dtype for geometry section " + std::to_string(role));
  const std::uint64_t size = binary_frame::types::dtype_size(dtype);
  // Guards element_count * size against wrapping before the byte-length comparison.
  if (section.element_count > kMax64 / size) return fail("section length overflow");
  // The payload must be exactly element_count elements long; for example, 10 f32 values need 40
  // bytes.
  if (section.element_count * size != section.payload.size() || section.element_count > max_elements)
    return fail("geometry section count or limit is invalid");
  return {};
}

std::expected<void, std::string> validate_mesh_indices(const FrameSection& indices, std::uint64_t start,
                                                       std::uint64_t count, std::uint64_t vertex_count) {
  // Below 2^62, both start + count and 4 * (start + count) fit in 64 bits.
  constexpr std::uint64_t kOffsetCap = std::uint64_t{1} << 62;
  if (start >= kOffsetCap || count >= kOffsetCap || start + count >= kOffsetCap) return fail("index offset overflow");
  const std::uint64_t end = start + count;
  // Checked in bytes, so a span past the payload is refused before any value is read.
  if (4 * end > indices.payload.size()) return fail("index span is outside section");
  // The count != 0 test matters: an empty span's maximum reads as 0, which would wrongly fail a
  // mesh with zero vertices.
  if (count != 0 && masked_max(indices.payload.data() + 4 * start, count, 0xFFFFFFFFu) >= vertex_count) return fail("mesh index is outside its local vertex buffer");
  return {};
}

bool is_point_feature(const json::Value& value) {
  if (!is_string(value.find("type"), "Feature")) return false;
  const json::Value* geometry = value.find("geometry");
  if (!geometry || !is_string(geometry->find("type"), "Point")) return false;
  const json::Value* coordinates = geometry->find("coordinates");
  // At least two coordinates are required, and every one must be a number; extra ones, such as a
  // third value, are accepted.
  if (!coordinates || !coordinates->is_array() || coordinates->as_array().size() < 2) return false;
  for (const json::Value& c : coordinates->as_array())
    if (!c.is_number()) return false;
  return true;
}

std::expected<void, std::string> validate_sources(const GeometryMetadata& md) {
  // One order list per source group. The lookup per group below then checks that the names match.
  if (md.source_order.size() != md.sources.size()) return fail("source order must cover every source group");
  std::unordered_set<std::string_view> vegetation_ids;
  // Ids of the vegetation mesh group are gathered for the disjointness check. Only the first group
  // with that name is read; check_meshes, which validate runs earlier, allows each name once.
  for (const MeshGroup& group : md.groups)
    if (group.name == "vegetation") {
      vegetation_ids.reserve(group.meshes.size());
      for (const MeshSpan& mesh : group.meshes) vegetation_ids.insert(mesh.id);
      break;
    }
  std::unordered_set<std::string_view> unlisted;
  for (const json::Member& group : md.sources) {
    const bool vegetation = group.key == "vegetation";
    // Only these two source groups exist; any other key is refused.
    if (!vegetation && group.key != "ground-materials") return fail("unknown source geometry group");
    if (!group.value.is_object()) return fail("source geometry group must be an object");
    const auto order = md.source_order.find(group.key);
    if (order == md.source_order.end()) return fail("source order must cover every source group");
    const json::Object& entries = group.value.as_object();
    // Equal lengths, and every listed key takes away one distinct entry key: a permutation.
    if (order->second.size() != entries.size()) return fail("source order must list each source entry exactly once");
    unlisted.clear();
    unlisted.reserve(entries.size());
    for (const json::Member& e : entries) unlisted.insert(e.key);
    for (const std::string& key : order->second)
      if (unlisted.erase(key) == 0) return fail("source order must list each source entry exactly once");
    if (vegetation) {
      // A vegetation source id may not reuse a vegetation mesh id.
      for (const json::Member& e : entries)
        if (vegetation_ids.contains(e.key)) return fail("vegetation source and mesh ids must be disjoint");
      for (const json::Member& e : entries)
        if (!is_point_feature(e.value)) return fail("vegetation sources must be GeoJSON Point features");
    } else {
      // Each ground-material entry must be a FeatureCollection whose features array holds only
      // members typed Feature; an empty array passes.
      for (const json::Member& e : entries) {
        const json::Value* features = e.value.find("features");
        bool ok = is_string(e.value.find("type"), "FeatureCollection") && features && features->is_array();
        if (ok)
          for (const json::Value& f : features->as_array())
            if (!is_string(f.find("type"), "Feature")) {
              ok = false;
              break;
            }
        if (!ok) return fail("ground-material sources must be GeoJSON FeatureCollections");
      }
    }
  }
  return {};
}

std::expected<void, std::string> validate_instances(const GeometryMetadata& md, const FrameSection* section,
                                                    std::uint64_t max_elements, std::uint64_t max_instances) {
  // The instance metadata and the instance section must be present together or both absent.
  if (!md.instances) {
    if (section) return fail("orphan instance section");
    return {};
  }
  if (!section) return fail("missing instance section");
  if (section->dtype != Dtype::F32 && section->dtype != Dtype::F64) return fail("instance section must be f32 or f64");
  // Called with the section's own dtype, now known to be f32 or f64, so only role, length and
  // limit are tested.
  if (auto ok = check_section(*section, kInstanceValues, section->dtype, max_elements); !ok) return ok;
  const bool finite = section->dtype == Dtype::F32
                          ? all_finite<float>(section->payload.data(), section->element_count)
                          : all_finite<double>(section->payload.data(), section->element_count);
  if (!finite) return fail("instance values must be finite");
  const InstanceMetadata& inst = *md.instances;
  if (inst.registry_version.empty()) return fail("empty instance registry version");
  std::unordered_set<std::string_view> ids;
  // Counts values, not instances.
  std::uint64_t cursor = 0;
  for (const InstanceGroup& group : inst.groups) {
    // Groups tile the section in order, so each one starts where the previous one ended.
    if (group.template_name.empty() || group.start != cursor) return fail("invalid instance template or span");
    const std::uint64_t n = group.ids.size();
    if (n > kMax64 / 4 || 4 * n > kMax64 - cursor) return fail("instance offset overflow");
    // Four values per instance id. For example, a group of 3 ids starting at 0 covers values [0,
    // 12), so the next group must start at 12.
    cursor += 4 * n;
    // cursor / 4 is the number of instances so far, held against max_instances.
    if (cursor > section->element_count || cursor / 4 > max_instances) return fail("instance count limit exceeded");
    // Ids are unique across all groups, not just within one group.
    for (const std::string& id : group.ids)
      if (!ids.insert(id).second) return fail("duplicate instance id");
  }
  // Trailing values that no group claims are refused.
  if (cursor != section->element_count) return fail("instance spans do not cover section");
  return {};
}

std::expected<void, GeometryFrameError> validate(const GeometryMetadata& md, const FrameSection& coordinates,
                                                 const FrameSection& indices, const FrameSection* instances,
                                                 const GeometryLimits& limits) {
  // Wraps one step's message in the frame error type.
  auto bad = [](std::string m) { return invalid(std::move(m)); };
  // Schemas 1 and 2 are checked by the same rules from here on.
  if (md.schema_version != 1 && md.schema_version != 2) return bad("unsupported geometry schema version");
  const std::uint64_t max_elements = limits.frame.max_section_elements;
  if (auto ok = check_section(coordinates, kCoordinates, Dtype::F32, max_elements); !ok) return bad(ok.error());
  if (auto ok = check_section(indices, kIndices, Dtype::U32, max_elements); !ok) return bad(ok.error());
  // Runs after check_section, so the payload is known to hold element_count f32 values.
  if (!coordinates_in_range(coordinates.payload.data(), coordinates.element_count))
    return bad("coordinate is not finite tile-local f32");
  // Runs after the section checks, because the index scan relies on the payload lengths that the
  // counts claim.
  if (auto ok = check_meshes(md, coordinates, indices, limits.max_meshes); !ok) return bad(ok.error());
  if (auto ok = validate_sources(md); !ok) return bad(ok.error());
  if (auto ok = validate_instances(md, instances, max_elements, limits.max_instances); !ok) return bad(ok.error());
  return {};
}

}  // namespace ql_geo::binary_geometry::validate
