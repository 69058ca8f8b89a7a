#include "ql_geodata/landuse/landuse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::landuse {
namespace {

namespace json = ql_base::json;

// Category names in byte order, so a count array indexed by them writes in that order.
constexpr std::array<std::string_view, 18> kCategories = {
    "agriculture", "cemetery",      "commercial", "construction", "educational", "forest",
    "industrial",  "infrastructure", "institutional", "military",  "mixed_use",   "natural",
    "other",       "park",          "recreational", "religious",  "residential", "water"};

enum Cat : std::uint8_t {
  Agriculture, Cemetery, Commercial, Construction, Educational, Forest, Industrial, Infrastructure,
  Institutional, Military, MixedUse, Natural, Other, Park, Recreational, Religious, Residential, Water
};

struct Entry {
  std::string_view text;
  Cat category;
};

// The 49 land-use texts, sorted by bytes for a binary search.
constexpr auto kTable = [] {
  std::array<Entry, 49> t = {{
      {"farmland", Agriculture}, {"farmyard", Agriculture}, {"grass", Agriculture}, {"meadow", Agriculture},
      {"orchard", Agriculture}, {"vineyard", Agriculture}, {"cemetery", Cemetery}, {"commercial", Commercial},
      {"retail", Commercial}, {"brownfield", Construction}, {"construction", Construction},
      {"greenfield", Construction}, {"college", Educational}, {"education", Educational}, {"school", Educational},
      {"university", Educational}, {"forest", Forest}, {"wood", Forest}, {"industrial", Industrial},
      {"landfill", Industrial}, {"quarry", Industrial}, {"airport", Infrastructure}, {"highway", Infrastructure},
      {"port", Infrastructure}, {"railway", Infrastructure}, {"government", Institutional},
      {"institutional", Institutional}, {"military", Military}, {"mixed", MixedUse}, {"mixed_use", MixedUse},
      {"grassland", Natural}, {"heath", Natural}, {"nature_reserve", Natural}, {"scrub", Natural},
      {"wetland", Natural}, {"allotments", Park}, {"garden", Park}, {"park", Park}, {"dog_park", Recreational},
      {"pitch", Recreational}, {"playground", Recreational}, {"recreation", Recreational},
      {"recreation_ground", Recreational}, {"sports_centre", Recreational}, {"place_of_worship", Religious},
      {"religious", Religious}, {"residential", Residential}, {"basin", Water}, {"reservoir", Water},
  }};
  std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
  return t;
}();

std::optional<Cat> lookup(std::string_view text) noexcept {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), text,
                             [](const Entry& e, std::string_view t) { return e.text < t; });
  if (it == kTable.end() || it->text != text) return std::nullopt;
  return it->category;
}

// A geometry that carries nothing: missing, null, false, zero, "", [] or {}.
bool empty_geometry(const json::Value* g) {
  if (!g) return true;
  switch (g->kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return !g->as_bool();
    case json::Kind::U64: return g->as_u64() == 0;
    case json::Kind::I64: return g->as_i64() == 0;
    case json::Kind::F64: return g->as_f64() == 0.0;
    case json::Kind::String: return g->as_string().empty();
    case json::Kind::Array: return g->as_array().empty();
    case json::Kind::Object: return g->as_object().empty();
  }
  return true;
}

std::string_view string_or_empty(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
}

constexpr std::string_view kShapeError = "land-use input must be a FeatureCollection object with a `features` array";

}  // namespace

std::optional<std::string_view> category_for(std::string_view text) noexcept {
  auto c = lookup(text);
  if (!c) return std::nullopt;
  return kCategories[*c];
}

std::expected<std::string, std::string> classify_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string(kShapeError));
  const json::Value* features = doc->find("features");
  if (features && !features->is_null() && !features->is_array()) return std::unexpected(std::string(kShapeError));
  const json::Array* list = features && features->is_array() ? &features->as_array() : nullptr;

  std::array<std::uint64_t, kCategories.size()> counts{};
  std::set<std::string_view> unmapped;
  std::uint64_t categorized = 0;
  std::string out;
  out.reserve(text.size() + 256);
  out += "{\"features\":{\"type\":\"FeatureCollection\",\"features\":[";
  if (list) {
    for (const json::Value& f : *list) {
      const json::Value* geometry = nullptr;
      const json::Value* properties = nullptr;
      if (f.is_object()) {
        for (const auto& m : f.as_object()) {
          if (m.key == "geometry") geometry = &m.value;
          else if (m.key == "properties") properties = &m.value;
        }
      }
      if (empty_geometry(geometry)) continue;
      std::string_view cls, subtype, name;
      if (properties && properties->is_object()) {
        for (const auto& m : properties->as_object()) {
          if (m.key == "class") cls = string_or_empty(&m.value);
          else if (m.key == "subtype") subtype = string_or_empty(&m.value);
          else if (m.key == "name") name = string_or_empty(&m.value);
        }
      }
      auto cat = lookup(cls);
      if (!cat) cat = lookup(subtype);
      const Cat c = cat.value_or(Other);
      if (c == Other && !cls.empty()) unmapped.insert(cls);
      ++counts[c];
      if (categorized++) out.push_back(',');
      out += "{\"type\":\"Feature\",\"geometry\":";
      json::write_plain(out, *geometry);
      out += ",\"properties\":{\"name\":";
      json::push_string(out, name);
      out += ",\"overture_class\":";
      json::push_string(out, cls);
      out += ",\"category\":";
      json::push_string(out, kCategories[c]);
      out += "}}";
    }
  }
  out += "]},\"metadata\":{\"total_features\":";
  ql_base::numtext::push_u64(out, list ? list->size() : 0);
  out += ",\"categorized\":";
  ql_base::numtext::push_u64(out, categorized);
  out += ",\"unmapped_classes\":[";
  std::size_t k = 0;
  for (auto it = unmapped.begin(); it != unmapped.end() && k < 20; ++it, ++k) {
    if (k) out.push_back(',');
    json::push_string(out, *it);
  }
  out += "],\"category_counts\":{";
  bool first = true;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    json::push_string(out, kCategories[i]);
    out.push_back(':');
    ql_base::numtext::push_u64(out, counts[i]);
  }
  out += "}}}";
  return out;
}

}  // namespace ql_geodata::landuse
