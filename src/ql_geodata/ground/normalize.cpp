// Road features from the map source cut down to the shape the composition reads. Nothing is
// checked or dropped: every element gives one feature, so the output lines up with the input.
//
// The document is read in one pass without a tree of the whole: each element of "features" is
// taken as its own small tree and written at once. Faults of the text anywhere come before the
// shape error, and a "features" member given twice counts with its last value, as the tree
// reader would have it.
#include <optional>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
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

// The written features of one "features" value (the reader at its start), or whether its kind
// is wrong (then it is only passed over).
std::expected<bool, json::Error> read_features(json::PullReader& r, std::string& body, std::size_t start) {
  body.resize(start);
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return true;
  }
  if (*kind != json::Next::Array) {
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    return false;
  }
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  bool first = true;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return true;
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto element = json::parse(*raw);
    if (!element) return std::unexpected(std::move(element.error()));
    if (!first) body += ',';
    first = false;
    write_feature(body, *element);
  }
}

}  // namespace

std::expected<std::string, std::string> roads_normalize(std::string_view document) {
  json::PullReader r(document);
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error().message());
  if (*kind != json::Next::Object) {
    if (auto ok = json::validate(document); !ok) return std::unexpected(ok.error().message());
    return std::unexpected(std::string(kShape));
  }
  if (auto e = r.begin_object(); !e) return std::unexpected(e.error().message());
  constexpr std::string_view kHead = R"({"type":"FeatureCollection","features":[)";
  std::string out;
  out.reserve(document.size() / 2 + kHead.size() + 2);
  out += kHead;
  bool shape_ok = true;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    if (**key == "features") {
      auto read = read_features(r, out, kHead.size());
      if (!read) return std::unexpected(read.error().message());
      shape_ok = *read;
    } else if (auto e = r.skip_value(); !e) {
      return std::unexpected(e.error().message());
    }
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error().message());
  if (!shape_ok) return std::unexpected(std::string(kShape));
  out += "]}";
  return out;
}

}  // namespace ql_geodata::ground
