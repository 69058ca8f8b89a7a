// libFuzzer target for the ground-material readers: the road normalisation read in one pass must
// answer what the tree of the whole document answers (same text or same refusal), and the one-tile
// composition must take any pair of documents (the input split at its first NUL) without a crash.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz ground_compose_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/ground/ground.hpp"

namespace {

namespace json = ql_base::json;

// The normalisation over the whole tree, written the plain way.
std::string tree_route(const json::Value& doc, bool& shape_ok) {
  shape_ok = false;
  if (!doc.is_object()) return {};
  const json::Value* features = doc.find("features");
  if (features && !features->is_null() && !features->is_array()) return {};
  shape_ok = true;
  json::Array out;
  if (features && features->is_array())
    for (const json::Value& f : features->as_array()) {
      const json::Value* p = f.find("properties");
      if (p && !p->is_object()) p = nullptr;
      const json::Value* at = p ? p->find("@id") : nullptr;
      std::string id = "way/";
      if (!at)
        id += "0";
      else if (at->is_string())
        id += at->as_string();
      else if (at->is_null())
        id += "None";
      else
        id += json::to_plain(*at);
      json::Object props;
      for (const char* k : {"surface", "highway", "name", "lanes"}) {
        const json::Value* v = p ? p->find(k) : nullptr;
        props.push_back({k, v ? *v : json::Value()});
      }
      const json::Value* g = f.find("geometry");
      json::Object feature;
      feature.push_back({"type", json::Value(std::string("Feature"))});
      feature.push_back({"id", json::Value(std::move(id))});
      feature.push_back({"geometry", g && !g->is_null() ? *g : json::Value(json::Object{})});
      feature.push_back({"properties", json::Value(std::move(props))});
      out.push_back(json::Value(std::move(feature)));
    }
  json::Object top;
  top.push_back({"type", json::Value(std::string("FeatureCollection"))});
  top.push_back({"features", json::Value(std::move(out))});
  return json::to_plain(json::Value(std::move(top)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = ql_geodata::ground::roads_normalize(text);
  auto tree = json::parse(text);
  if (!tree) {
    if (streamed || streamed.error() != tree.error().message()) std::abort();
  } else {
    bool shape_ok = false;
    std::string expect = tree_route(*tree, shape_ok);
    if (shape_ok != streamed.has_value()) std::abort();
    if (shape_ok && expect != *streamed) std::abort();
  }

  const std::size_t cut = text.find('\0');
  const std::string_view roads = text.substr(0, cut);
  const std::string_view areas = cut == std::string_view::npos ? std::string_view("{}") : text.substr(cut + 1);
  (void)ql_geodata::ground::compose_text(roads, areas, 13.0, 52.0, {12.9, 51.9, 13.1, 52.1});
  return 0;
}
