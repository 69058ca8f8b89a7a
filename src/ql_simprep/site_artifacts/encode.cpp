/*
 * Encodes an ArtifactInput into one geometry frame. Limits are range-checked and mesh sizes
 * totalled before anything is copied. Each mesh is then appended to two flat lists with a span for
 * its place, may be welded in place at the tail of those lists, and is announced to the
 * GeometryTableWriter. The packer turns the lists into wire bytes under the byte limit. Sources,
 * instances and sensors are then written into the table, and finish joins the metadata, packed
 * bytes and instance values into the frame.
 */
#include "ql_simprep/site_artifacts/encode.hpp"

#include <array>
#include <span>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_geometry/layout.hpp"
#include "ql_geo/binary_geometry/table/table.hpp"
#include "ql_geo/mesh_weld/weld.hpp"
#include "ql_geo/packing_batch/packing_batch.hpp"

namespace ql_simprep::site_artifacts::encode {

namespace {

namespace bg = ql_geo::binary_geometry;
using bg::table::GeometryTableWriter;

// Limits are held as uint64 but must fit in 32 bits.
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }
std::unexpected<std::string> fail(const bg::GeometryFrameError& e) { return std::unexpected(e.message()); }

using Position = ql_geo::mesh_weld::Point<double>;
// Lets the tail of the flat coordinate list be viewed as Position values without copying, by
// keeping that view's stride at three doubles.
static_assert(sizeof(Position) == 3 * sizeof(double), "vertices are read in place from the flat coordinate list");
using Face = ql_geo::mesh_weld::Face;
// Likewise keeps each Face at three indices, so the index tail can be renumbered through a Face
// view.
static_assert(sizeof(Face) == 3 * sizeof(std::uint32_t), "triangles are rewritten in place in the flat index list");

// Welds one mesh whose coordinates and indices are already at the ends of the document's lists;
// when vertices merge, the coordinates are replaced by the merged list and the indices rewritten.
void weld_tail(std::vector<double>& coordinates, std::size_t coordinate_start, std::vector<std::uint32_t>& indices,
               std::size_t index_start, ql_geo::mesh_weld::WeldScratch& scratch, std::vector<Position>& merged) {
  // Example: 12 coordinates after coordinate_start give 4 vertices, and 6 indices after
  // index_start give 2 faces. The faces view is writable so the weld can renumber triangles
  // without changing the index count.
  const std::size_t vertex_count = (coordinates.size() - coordinate_start) / 3;
  const std::span<const Position> positions(reinterpret_cast<const Position*>(coordinates.data() + coordinate_start),
                                            vertex_count);
  const std::span<Face> faces(reinterpret_cast<Face*>(indices.data() + index_start), (indices.size() - index_start) / 3);
  auto welded = ql_geo::mesh_weld::weld_into<double>(positions, faces, scratch, merged);
  // A refused mesh stays as it is, for the packer to refuse with its own message.
  if (!welded || merged.empty()) return;
  // Drops the copied vertices and appends the merged ones, so the mesh's coordinate count may
  // shrink while its index count stays the same.
  coordinates.resize(coordinate_start);
  for (const Position& p : merged) coordinates.insert(coordinates.end(), p.begin(), p.end());
}

// Writes the instance header and each group, and returns the total id count. A document without a
// groups array gives zero. A group without a template string is written with an empty name.
std::expected<std::uint64_t, std::string> add_instances(GeometryTableWriter& writer, const json::Value& document) {
  const json::Value* version = document.find("registryVersion");
  if (!version || !version->is_string()) return fail("vegetation-instances is invalid");
  writer.instances(version->as_string());
  const json::Value* groups = document.find("groups");
  if (!groups || !groups->is_array()) return 0;
  std::uint64_t count = 0;
  for (const json::Value& group : groups->as_array()) {
    const json::Value* ids = group.find("ids");
    if (!ids || !ids->is_array()) return fail("vegetation instance group is invalid");
    count += ids->as_array().size();
    const json::Value* name = group.find("template");
    const std::string_view template_name = name && name->is_string() ? std::string_view(name->as_string()) : "";
    if (auto ok = writer.instance_group(template_name, ids->as_array()); !ok) return fail(ok.error());
  }
  return count;
}

}  // namespace

std::expected<EncodedFrame, std::string> encode_frame(const ArtifactInput& input, const ArtifactLimits& limits,
                                                      bool preserve_numbers) {
  // Each limit is checked against the uint32 range before it is used.
  if (limits.max_total_bytes > kMaxU32) return fail("maxTotalBytes must be a non-negative uint32 integer");
  if (limits.max_meshes > kMaxU32) return fail("maxMeshes must be a non-negative uint32 integer");
  if (limits.max_instances > kMaxU32) return fail("maxInstances must be a non-negative uint32 integer");

  // Sizes first, before any mesh is copied: a body beyond the byte limit is refused as it is.
  std::uint64_t mesh_count = 0;
  std::uint64_t coordinate_total = 0;
  std::uint64_t index_total = 0;
  for (const auto& [name, meshes] : input.groups) {
    mesh_count += meshes.size();
    for (const MeshIn& m : meshes) {
      coordinate_total += m.coordinates.size();
      index_total += m.indices.size();
    }
  }
  // Each coordinate and each index counts as four bytes toward max_total_bytes. With a limit of
  // 4000, 900 coordinates plus 200 indices make 1100 elements, which exceeds 1000 and is refused.
  if (!input.groups.empty()) {
    if (coordinate_total + index_total > limits.max_total_bytes / 4)
      return fail("geometry source element count exceeds its limit");
  } else if (input.sources.empty() && !input.instances) {
    return fail("geometry document has no supported geometry groups");
  }

  // The writer rewrites integral floats as integers unless preserve_numbers is set.
  GeometryTableWriter writer(!preserve_numbers);
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
  std::vector<ql_geo::packing_batch::MeshInputSpan> spans;
  coordinates.reserve(coordinate_total);
  indices.reserve(index_total);
  // The lists are filled mesh by mesh on this thread; their pages are mapped on the pool first.
  ql_base::parallel::populate(coordinates.data(), coordinates.capacity() * sizeof(double));
  ql_base::parallel::populate(indices.data(), indices.capacity() * sizeof(std::uint32_t));
  spans.reserve(mesh_count);
  ql_geo::mesh_weld::WeldScratch scratch;
  std::vector<Position> merged;
  for (const auto& [name, meshes] : input.groups) {
    if (auto ok = writer.open_mesh_group(name); !ok) return fail(ok.error());
    for (const MeshIn& m : meshes) {
      const std::size_t coordinate_start = coordinates.size();
      const std::size_t index_start = indices.size();
      indices.insert(indices.end(), m.indices.begin(), m.indices.end());
      coordinates.insert(coordinates.end(), m.coordinates.begin(), m.coordinates.end());
      // A weld is attempted only when both lists divide into triples; otherwise the mesh stays
      // exactly as copied.
      if (!input.preserve_shape && m.coordinates.size() % 3 == 0 && m.indices.size() % 3 == 0)
        weld_tail(coordinates, coordinate_start, indices, index_start, scratch, merged);
      const std::uint64_t coordinate_count = coordinates.size() - coordinate_start;
      // The span records the mesh's coordinate count after any weld, together with its unchanged
      // index count.
      spans.push_back({coordinate_start, coordinate_count, index_start, m.indices.size()});
      if (auto ok = writer.mesh(m.id, coordinate_count, m.indices.size(), m.attributes); !ok) return fail(ok.error());
    }
  }
  // The weld buffers are released before packing, and the flat lists right after it, so they are
  // not held alongside the packed bytes.
  merged = {};
  scratch = {};

  auto packed = ql_geo::packing_batch::pack_mesh_batch_checked(
      coordinates, indices, spans, {mesh_count, coordinates.size(), indices.size(), limits.max_total_bytes});
  if (!packed) return fail(packed.error().message());
  coordinates = {};
  indices = {};
  spans = {};

  // Each source value is dereferenced here, so whatever it borrows from must still be alive.
  for (const auto& [name, entries] : input.sources) {
    if (auto ok = writer.open_source_group(name); !ok) return fail(ok.error());
    for (const SourceEntry& e : entries)
      if (auto ok = writer.source(e.key, *e.value); !ok) return fail(ok.error());
  }

  std::uint64_t instance_count = 0;
  std::string_view instance_values;
  if (input.instances) {
    auto count = add_instances(writer, input.instances->document);
    if (!count) return std::unexpected(std::move(count.error()));
    instance_count = *count;
    // The instance bytes are passed as a view into the input, which must outlive finish.
    instance_values = std::string_view(reinterpret_cast<const char*>(input.instances->values.data()),
                                       input.instances->values.size());
  }

  if (input.sensors) {
    const auto& s = *input.sensors;
    if (auto ok = writer.sensors(s.points, s.normals ? &*s.normals : nullptr); !ok) return fail(ok.error());
  }

  // Metadata is built before finish so that its byte length can be reported.
  auto metadata = writer.metadata();
  if (!metadata) return fail(metadata.error());
  EncodedFrame out;
  out.metadata_byte_length = metadata->size();
  out.mesh_count = mesh_count;
  out.instance_count = instance_count;
  const auto& cb = packed->coordinate_bytes;
  const auto& ib = packed->index_bytes;
  auto frame = GeometryTableWriter::finish(std::move(writer), std::string_view(reinterpret_cast<const char*>(cb.data()), cb.size()),
                                           std::string_view(reinterpret_cast<const char*>(ib.data()), ib.size()),
                                           instance_values, limits.max_total_bytes);
  if (!frame) return fail(frame.error());
  out.frame = std::move(*frame);
  return out;
}

}  // namespace ql_simprep::site_artifacts::encode
