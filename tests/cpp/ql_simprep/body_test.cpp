/*
 * Checks that the two body readers agree: read_body works from the raw text, and body_input works
 * from a parsed JSON tree. Both results, and both error messages, are rendered to one descriptive
 * string, so equal strings mean the same input was built or the same refusal was given. The bodies
 * cover repeated keys, wrong member types, out-of-range and non-integer indices, null or missing
 * groups, vegetation, instances, sensors, malformed JSON, non-finite numbers, trailing text and
 * non-object tops. Each body is also read with preserve on and off.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/site_artifacts/body.hpp"

namespace {

namespace sa = ql_simprep::site_artifacts;

// Everything an input holds, as one text.
std::string describe(const sa::encode::ArtifactInput& in) {
  std::string out;
  // Renders groups in their stored order, so the readers must also agree on order, not only on
  // content.
  for (const auto& [name, meshes] : in.groups) {
    out += "group " + name + "\n";
    for (const auto& m : meshes) {
      out += " mesh " + m.id + " attrs " + ql_base::json::to_plain(m.attributes) + " c";
      // A trailing "-" marks each value whose sign bit is set, so a sign difference such as 0
      // against -0.0 shows even where the printed digits would not reveal it.
      for (double x : m.coordinates) out += " " + std::to_string(x) + (std::signbit(x) ? "-" : "");
      out += " i";
      for (auto i : m.indices) out += " " + std::to_string(i);
      out += "\n";
    }
  }
  for (const auto& [name, entries] : in.sources) {
    out += "source " + name + "\n";
    // Dereferences each entry's value, so every source entry the readers build must hold a value.
    for (const auto& e : entries) out += " " + e.key + " " + ql_base::json::to_plain(*e.value) + "\n";
  }
  // Only the instances document and the count of decoded values are compared, not the values
  // themselves.
  if (in.instances)
    out += "instances " + ql_base::json::to_plain(in.instances->document) + " " +
           std::to_string(in.instances->values.size()) + "\n";
  if (in.sensors) {
    out += "sensors " + std::to_string(in.sensors->points.size());
    if (in.sensors->normals) out += " normals " + std::to_string(in.sensors->normals->size());
    out += "\n";
  }
  return out;
}

// The tree reader on the parsed text, with the binding's own two texts before it.
std::string by_tree(std::string_view text, bool preserve) {
  auto body = ql_base::json::parse(text);
  if (!body) return "error: " + body.error().message();
  if (!body->is_object()) return "error: body must be a JSON object";
  auto in = sa::body::body_input(*body, preserve);
  return in ? describe(in->input) : "error: " + in.error();
}

std::string by_text(std::string_view text, bool preserve) {
  auto in = sa::body::read_body(text, preserve);
  return in ? describe(in->body.input) : "error: " + in.error();
}

TEST(BodyReaders, TextAndTreeAgree) {
  const char* bodies[] = {
      R"({"geometries":{"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"h":3.0,"k":{"x":[1,2]}}}})",
      R"({"geometries":{"a":{"indices":[0,1,2],"coordinates":[0,-0.0,1e300,true,2]},"b":{"coordinates":[]}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[0],"coordinates":[2,3],"h":1,"h":2,"g":0}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[]},"b":{},"a":{"coordinates":[5],"indices":[9]}}})",
      R"({"geometries":{"a":{"coordinates":["x"],"indices":[-1]}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[1.0]}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[4294967296]}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[4294967295,0]}}})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[true]}}})",
      R"({"geometries":{"a":[]}})",
      R"({"geometries":null,"context-geometry":{}})",
      R"({"geometries":[],"ground-geometry":{"x":5}})",
      R"({"ground-geometry":{"x":{"coordinates":[1,2,3]}},"geometries":{"y":{"coordinates":{},"indices":[]}}})",
      R"({"geometries":{},"geometries":null})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[]}},"vegetation":{"p":{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}},"m":{"coordinates":[0,0,0],"indices":[]}}})",
      R"({"vegetation":{"p":{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}}},"ground-materials":{"w":{"type":"FeatureCollection","features":[]}}})",
      R"({"vegetation":null,"ground-materials":null})",
      R"({"vegetation-instances":{"registry-version":"r","groups":[{"template":"t","ids":["a"],"instances_bin":"AAAAAAAA8D8AAAAAAAAAQAAAAAAAAAhAAAAAAAAAEEA="}]}})",
      R"({"geometries":{},"sensor-points":[[0,0,0],[1,2,3]],"sensor-normals":[[0,0,1],[1,0,0]]})",
      R"({"geometries":{},"sensor-normals":[[0,0,1]]})",
      R"({"geometries":{"a":{"coordinates":[1],"indices":[]}},"x":[1,2,)",
      R"({"geometries":{"a":{"coordinates":[1 2],"indices":[]}}})",
      R"({"geometries":{"a":{"coordinates":[1e999],"indices":[]}}})",
      R"({"other":[1e999],"geometries":{"a":[]}})",
      R"({"geometries":{"a":[]}} x)",
      R"([1,2)",
      R"([1,2])",
      R"("body")",
      R"({})",
  };
  for (const char* text : bodies)
    for (bool preserve : {false, true}) EXPECT_EQ(by_text(text, preserve), by_tree(text, preserve)) << text << " " << preserve;
}

TEST(BodyReaders, ManyAttributesAndRepeatedKeysStayLinear) {
  std::string text = R"({"geometries":{"a":{"coordinates":[],"indices":[])";
  // Adds 2000 attribute members reusing 500 names, so each name appears four times; "k499" gets
  // 499, 999, 1499 and finally 1999.
  for (int k = 0; k < 2000; ++k) text += ",\"k" + std::to_string(k % 500) + "\":" + std::to_string(k);
  text += "}}}";
  const std::string tree = by_tree(text, false);
  EXPECT_EQ(by_text(text, false), tree);
  // The tree rendering must show "k499" with its last value, 1999.
  EXPECT_NE(tree.find("\"k499\":1999"), std::string::npos);
}

}  // namespace
