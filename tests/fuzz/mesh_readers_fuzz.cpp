// libFuzzer target: the wire mesh readers. The input is read as an {id: mesh} document by the
// streaming reader and, when it parses, each mesh value through the value-tree reader; both
// must agree on every mesh, and every accepted mesh holds whole triangles over its positions.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] mesh_readers_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/mesh_wire/read.hpp"
#include "ql_geo/mesh_wire/wire_mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mw = ql_geo::mesh_wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meshes = mw::read_wire_meshes(text);
  auto tree = ql_base::json::parse(text);
  if (!meshes) {
    (void)meshes.error().message();
    return 0;
  }
  if (!tree || !tree->is_object()) std::abort();  // the stream accepted what the reader refuses
  for (auto& [id, capture] : *meshes) {
    const ql_base::json::Value* value = tree->find(id);
    if (value == nullptr) std::abort();
    auto from_tree = ql_geo::mesh::read(*value);
    auto from_stream = mw::WireMesh::read(std::move(capture));
    if (from_tree.has_value() != from_stream.has_value()) std::abort();
    if (!from_tree) {
      if (from_tree.error() != from_stream.error()) std::abort();
      continue;
    }
    if (!(*from_tree == *from_stream)) std::abort();
    for (const auto& t : from_tree->triangles)
      for (auto i : t)
        if (i >= from_tree->positions.size()) std::abort();
  }
  return 0;
}
