// Road features from the map source cut down to the shape the composition reads. Nothing is
// checked or dropped: every element gives one feature, so the output lines up with the input.
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/ground/ground.hpp"

namespace ql_geodata::ground {

std::expected<std::string, std::string> roads_normalize(std::string_view document) {
  namespace json = ql_base::json;
  constexpr std::string_view kShape = "road input must be a FeatureCollection object with a `features` array";
  auto doc = json::parse(document);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string(kShape));
  const json::Value* features = doc->find("features");
  if (features && !features->is_null() && !features->is_array()) return std::unexpected(std::string(kShape));

  std::string out;
  out.reserve(document.size() + 64);
  out += R"({"type":"FeatureCollection","features":[)";
  if (features && features->is_array()) {
    bool first = true;
    for (const json::Value& f : features->as_array()) {
      if (!first) out += ',';
      first = false;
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
  }
  out += "]}";
  return out;
}

}  // namespace ql_geodata::ground
