// Road features from the map source cut down to the shape the composition reads. Nothing is
// checked or dropped: every element gives one feature, so the output lines up with the input.
//
// The document is checked in one pass without a tree of the whole, which hands over each element
// of "features" as its exact bytes; the elements are then read as small trees and written in
// runs on the pool. Faults of the text anywhere come before the shape error, and a "features"
// member given twice counts with its last value, as the tree reader would have it.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ql_base/json/list_rewrite.hpp"
#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geodata/ground/ground.hpp"

namespace ql_geodata::ground {
namespace {

namespace json = ql_base::json;

constexpr std::string_view kShape = "road input must be a FeatureCollection object with a `features` array";

void write_feature(std::string& out, const json::Value& f) {
  const json::Value* properties = f.find("properties");
  if (properties && !properties->is_object()) properties = nullptr;
  out += R"({"type":"Feature","id":)";
  std::string id = "way/";
  const json::Value* at_id = properties ? properties->find("@id") : nullptr;
  if (!at_id)
    id += '0';
  else if (at_id->is_string())
    id += at_id->as_string();
  else if (at_id->is_null())
    id += "None";
  else
    json::write_plain(id, *at_id);
  json::push_string(out, id);
  out += R"(,"geometry":)";
  const json::Value* geometry = f.find("geometry");
  if (geometry && !geometry->is_null())
    json::write_plain(out, *geometry);
  else
    out += "{}";
  out += R"(,"properties":{)";
  constexpr std::string_view kKeys[] = {"surface", "highway", "name", "lanes"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += ',';
    json::push_string(out, kKeys[i]);
    out += ':';
    const json::Value* v = properties ? properties->find(kKeys[i]) : nullptr;
    if (v)
      json::write_plain(out, *v);
    else
      out += "null";
  }
  out += "}}";
}

}  // namespace

std::expected<std::vector<std::string>, std::string> roads_normalize_pieces(std::string_view document) {
  std::vector<std::string_view> spans;
  auto shape = json::member_array_spans(document, "features", spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (*shape == json::MemberShape::NotObject || *shape == json::MemberShape::Other)
    return std::unexpected(std::string(kShape));

  // Runs of features are read and written on the pool, each run into a piece of its own.
  auto pieces = json::element_pieces(spans, R"({"type":"FeatureCollection","features":[)", "]}",
                                     [](std::string& out, json::Value&& feature) { write_feature(out, feature); });
  if (!pieces) return std::unexpected(pieces.error().message());
  return std::move(*pieces);
}

std::expected<std::string, std::string> roads_normalize(std::string_view document) {
  auto pieces = roads_normalize_pieces(document);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return json::joined(*pieces);
}

}  // namespace ql_geodata::ground
