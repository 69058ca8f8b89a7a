// Tree points turned into tree meshes: each tree's client model chosen, its template scaled to the
// tree's height and crown diameter and placed at its position in the local metre frame about a
// reference point. Every operation of the placement is evaluated in a fixed order, so the
// vertices are the same bit for bit on every host and by every route.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_simprep/vegetation/vegetation.hpp"
#include "ql_simprep/vegetation_mesh/vegetation_mesh.hpp"

namespace ql_simprep::vegetation_convert {

// Trees from this many on are converted on the worker pool.
inline constexpr std::size_t kParallelFrom = 2048;

// The client models of one call, looked up by id, each with its template's triangles (or the
// failure of their check) built once.
class ModelLookup {
 public:
  explicit ModelLookup(const vegetation::ClientModels& models);

  struct Entry {
    const std::string* id;
    const vegetation::ClientModel* model;
    const std::expected<vegetation_mesh::Faces, vegetation::VegetationError>* faces;
  };
  // The model a tree's properties choose, or ModelNotFound.
  std::expected<Entry, vegetation::VegetationError> choose(const ql_base::json::Object* properties) const;

 private:
  const vegetation::ClientModels& models_;
  std::vector<std::expected<vegetation_mesh::Faces, vegetation::VegetationError>> faces_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

// The tree's offset (tx, ty) in metres in the local frame; (0, 0) without a usable position.
std::pair<double, double> tree_offset(const ql_base::json::Value& feature, double reference_lon, double reference_lat,
                                      double c0);

// The feature's properties object, if any.
const ql_base::json::Object* properties_of(const ql_base::json::Value& feature) noexcept;

// The document as one JSON array; any other top-level value refused with the reader's text.
std::expected<ql_base::json::Array, ql_base::json::Error> parse_array(std::string_view text);

// The placed vertices of one tree, its chosen model and triangles.
struct PlacedTree {
  std::vector<std::array<double, 3>> vertices;
  const vegetation_mesh::Faces* faces = nullptr;
  const ql_base::json::Value* transmissivity = nullptr;  // into the feature
  std::int64_t mesh_id = 0;
};

// One tree (steps: model, template check, dimensions, scale, position, vertices).
std::expected<PlacedTree, vegetation::VegetationError> place_tree(const ql_base::json::Value& feature,
                                                                  const ModelLookup& lookup, double reference_lon,
                                                                  double reference_lat, double c0);

// The meshes of all trees, in input order; the error of the first failing tree otherwise.
std::expected<std::vector<vegetation_mesh::VegetationMesh>, vegetation::VegetationError> convert_points_to_mesh_buffers(
    const std::vector<std::pair<std::string, const ql_base::json::Value*>>& trees, const vegetation::ClientModels& models,
    double reference_lon, double reference_lat);

// Trees written into one piece of the mesh array text.
inline constexpr std::size_t kTreesPerPiece = 64;

// The mesh array text of the features in pieces that joined in order give the text (one piece
// per run of trees), or a message: a caller places them straight into memory of its own.
std::expected<std::vector<std::string>, std::string> points_to_mesh_pieces(std::string_view features,
                                                                           std::string_view registry,
                                                                           double reference_lon, double reference_lat);

// The mesh array text of the features (one compact mesh object per feature, no id), or a message.
std::expected<std::string, std::string> points_to_meshes(std::string_view features, std::string_view registry,
                                                         double reference_lon, double reference_lat);

}  // namespace ql_simprep::vegetation_convert
