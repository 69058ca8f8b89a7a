// libFuzzer target for the ground-material readers: the road normalisation read in one pass must
// answer what the tree of the whole document answers (same text or same refusal), and the one-tile
// composition must take any pair of documents (the input split at its first NUL) without a crash,
// and rectangles of one chunk, which share its street union, must each give the one-tile
// composition of their box with the area features that meet it.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz ground_compose_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/ground/ground.hpp"
#include "ql_geodata/ground/tiles/tiles.hpp"
#include "ql_geodata/tiles/tiles.hpp"

namespace {

namespace json = ql_base::json;

// The normalisation over the whole tree, written the plain way.
std::string tree_route(const json::Value& doc, bool& shape_ok) {
  // shape_ok tells the caller whether the streaming reader should accept the document. It is
  // cleared first so that every early return reports a refusal.
  shape_ok = false;
  if (!doc.is_object()) return {};
  const json::Value* features = doc.find("features");
  // A "features" member that is present but neither null nor an array refuses the document. A
  // missing or null one gives an empty collection.
  if (features && !features->is_null() && !features->is_array()) return {};
  shape_ok = true;
  json::Array out;
  if (features && features->is_array())
    for (const json::Value& f : features->as_array()) {
      const json::Value* p = f.find("properties");
      if (p && !p->is_object()) p = nullptr;
      const json::Value* at = p ? p->find("@id") : nullptr;
      // The id is "way/" followed by the @id: its string as it stands, "None" for null, "0" when
      // absent, or otherwise its plain JSON text. For example, @id 42 gives "way/42".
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
      // These four properties are written in this order every time, each as null when missing, so
      // that the text can be compared byte for byte with the streamed output.
      for (const char* k : {"surface", "highway", "name", "lanes"}) {
        const json::Value* v = p ? p->find(k) : nullptr;
        props.push_back({k, v ? *v : json::Value()});
      }
      const json::Value* g = f.find("geometry");
      json::Object feature;
      feature.push_back({"type", json::Value(std::string("Feature"))});
      feature.push_back({"id", json::Value(std::move(id))});
      // A missing or null geometry is written as an empty object.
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
    // When the text is not JSON, the one-pass read must refuse too, and with the parser's own
    // message.
    if (streamed || streamed.error() != tree.error().message()) std::abort();
  } else {
    bool shape_ok = false;
    std::string expect = tree_route(*tree, shape_ok);
    if (shape_ok != streamed.has_value()) std::abort();
    if (shape_ok && expect != *streamed) std::abort();
  }

  // With no NUL, cut is npos: substr(0, npos) takes the whole text as roads, and the areas fall
  // back to an empty object.
  const std::size_t cut = text.find('\0');
  const std::string_view roads = text.substr(0, cut);
  const std::string_view areas = cut == std::string_view::npos ? std::string_view("{}") : text.substr(cut + 1);
  (void)ql_geodata::ground::compose_text(roads, areas, 13.0, 52.0, {12.9, 51.9, 13.1, 52.1});

  auto road_doc = json::parse(roads);
  auto area_doc = json::parse(areas);
  if (!road_doc || !area_doc) return 0;
  // The boxes split the west-east span at 13.0 and 13.001, so the middle one is a thin strip
  // sharing an edge with each neighbour. All three name chunk "c", whose road document is the
  // whole road text.
  static const ql_geodata::ground::Box kBoxes[] = {{12.9, 51.9, 13.0, 52.1}, {13.0, 51.9, 13.001, 52.1},
                                                   {13.001, 51.9, 13.1, 52.1}};
  json::Array tiles;
  for (std::size_t i = 0; i < 3; ++i) {
    json::Object t;
    t.push_back({"id", json::Value(std::string(1, static_cast<char>('a' + i)))});
    json::Array box;
    for (double v : kBoxes[i]) box.push_back(json::Value(v));
    t.push_back({"bbox", json::Value(std::move(box))});
    t.push_back({"chunk", json::Value(std::string("c"))});
    tiles.push_back(json::Value(std::move(t)));
  }
  // The road map holds one key, "c", matching the chunk of every rectangle, so every rectangle
  // reads the same roads.
  json::Object by_key;
  by_key.push_back({"c", *road_doc});
  auto tiled = ql_geodata::ground::tiles::compose_tiles_json(json::Value(std::move(by_key)), *area_doc,
                                                             json::Value(std::move(tiles)), 13.0, 52.0);
  if (!tiled) return 0;
  auto road_features = ql_geodata::ground::collection_features(*road_doc, "roads");
  auto area_features = ql_geodata::ground::collection_features(*area_doc, "overture");
  if (!road_features || !area_features) std::abort();  // the tiled call accepted both
  std::span<const json::Value> road_span;
  if (*road_features) road_span = **road_features;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& b = kBoxes[i];
    std::vector<const json::Value*> met;
    // An area feature meets a box when its envelope overlaps it, edges included. For example, an
    // envelope whose west is 13.0 meets the first box, since 13.0 <= 13.0.
    if (*area_features)
      for (const json::Value& f : **area_features)
        if (auto e = ql_geodata::tiles::feature_envelope(f); e && (*e)[2] >= b[0] && (*e)[3] >= b[1] &&
                                                               (*e)[0] <= b[2] && (*e)[1] <= b[3])
          met.push_back(&f);
    // The one-tile composition gets every road feature but only the area features that meet this
    // box, in the same frame as the tiled call.
    auto one = ql_geodata::ground::compose_layers(road_span, met, ql_geodata::ground::Frame::at(13.0, 52.0), b);
    if (!one) std::abort();
    const json::Value& element = tiled->as_array()[i];
    // A null entry in the tiled result is skipped rather than compared.
    if (element.is_null()) continue;
    if (json::to_plain(element) != json::to_plain(*one)) std::abort();
  }
  return 0;
}
