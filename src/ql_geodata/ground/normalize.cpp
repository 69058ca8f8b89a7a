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

  // Runs of features are read and written on the pool, each run into a piece of its own; the
  // pieces follow the document's fixed head in list order.
  constexpr std::size_t kRun = 256;
  const std::size_t runs = (spans.size() + kRun - 1) / kRun;
  std::vector<std::string> pieces(runs + 2);
  pieces.front() = R"({"type":"FeatureCollection","features":[)";
  // The whole text has been read already, so an element cannot fail to read; were one to fail,
  // the first such failure in list order is reported, never a partial document.
  std::vector<std::optional<json::Error>> failed(runs);
  ql_base::parallel::for_each_index(runs, [&](std::size_t k) {
    const std::size_t begin = k * kRun, end = std::min(spans.size(), begin + kRun);
    std::size_t bytes = 0;
    for (std::size_t p = begin; p < end; ++p) bytes += spans[p].size();
    std::string& out = pieces[k + 1];
    out.reserve(bytes + bytes / 2 + 16);
    for (std::size_t p = begin; p < end; ++p) {
      auto element = json::parse(spans[p]);
      if (!element) {
        failed[k].emplace(std::move(element.error()));
        return;
      }
      if (p) out += ',';
      write_feature(out, *element);
    }
  });
  for (auto& f : failed)
    if (f) return std::unexpected(f->message());
  pieces.back() = "]}";
  return pieces;
}

std::expected<std::string, std::string> roads_normalize(std::string_view document) {
  auto pieces = roads_normalize_pieces(document);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  std::size_t size = 0;
  for (const std::string& p : *pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string& p : *pieces) out += p;
  return out;
}

}  // namespace ql_geodata::ground
