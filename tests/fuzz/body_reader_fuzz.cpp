// libFuzzer target: the two readers of a request body agree. The streaming reader of the text
// must give the same input, or the same failure, as the reader of the parsed body; neither may
// read outside the input.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/body_reader_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/parallel/*.cpp src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp src/ql_base/base64/*.cpp \
//     src/ql_geo/geo_error.cpp src/ql_geo/wire_index/*.cpp src/ql_geo/binary_frame/*.cpp \
//     src/ql_geo/binary_geometry/metadata.cpp src/ql_geo/binary_geometry/validate/*.cpp \
//     src/ql_simprep/site_artifacts/body.cpp src/ql_simprep/site_artifacts/sensors.cpp -ltbb -o body_reader_fuzz
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/site_artifacts/body.hpp"

namespace {

namespace sa = ql_simprep::site_artifacts;

std::string describe(const sa::encode::ArtifactInput& in) {
  std::string out;
  for (const auto& [name, meshes] : in.groups) {
    out += "g " + name + "\n";
    for (const auto& m : meshes) {
      out += m.id + " " + ql_base::json::to_plain(m.attributes);
      for (double x : m.coordinates) out += " " + std::to_string(x) + (std::signbit(x) ? "-" : "");
      out += " |";
      for (auto i : m.indices) out += " " + std::to_string(i);
      out += "\n";
    }
  }
  for (const auto& [name, entries] : in.sources) {
    out += "s " + name + "\n";
    for (const auto& e : entries) out += e.key + " " + ql_base::json::to_plain(*e.value) + "\n";
  }
  if (in.instances) out += ql_base::json::to_plain(in.instances->document) + std::to_string(in.instances->values.size());
  if (in.sensors) out += "p" + std::to_string(in.sensors->points.size()) + (in.sensors->normals ? "n" : "");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool preserve = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string tree;
  if (auto body = ql_base::json::parse(text); !body) {
    tree = "error: " + body.error().message();
  } else if (!body->is_object()) {
    tree = "error: body must be a JSON object";
  } else {
    auto in = sa::body::body_input(*body, preserve);
    tree = in ? describe(in->input) : "error: " + in.error();
  }
  auto in = sa::body::read_body(text, preserve);
  const std::string streamed = in ? describe(in->body.input) : "error: " + in.error();
  if (streamed != tree) std::abort();
  return 0;
}
