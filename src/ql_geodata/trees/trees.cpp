#include "ql_geodata/trees/trees.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <numbers>

#include <fast_float/fast_float.h>

#include "ql_base/json/element_pieces.hpp"
#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_geodata::trees {

namespace json = ql_base::json;

const std::array<GenusDefault, 55> GENUS_DEFAULTS = {{
    {"abies", 13.0, 0.3},          {"acer", 12.0, 0.65},          {"acer_campestre", 9.0, 0.7},
    {"acer_pseudoplatanus", 13.0, 0.65}, {"aesculus", 11.0, 0.85}, {"ailanthus", 14.0, 0.85},
    {"alnus", 12.0, 0.55},         {"amelanchier", 6.0, 0.85},    {"betula", 12.0, 0.4},
    {"carpinus", 8.0, 0.45},       {"catalpa", 10.0, 0.85},       {"cedrus", 14.0, 0.85},
    {"celtis", 11.0, 0.85},        {"cercis", 6.0, 0.85},         {"chamaecyparis", 11.0, 0.3},
    {"corylus", 9.0, 0.5},         {"crataegus", 6.0, 0.85},      {"cupressus", 12.0, 0.25},
    {"fagus", 15.0, 0.75},         {"fraxinus", 13.0, 0.85},      {"ginkgo", 11.0, 0.55},
    {"gleditsia", 13.0, 0.75},     {"juglans", 13.0, 0.85},       {"koelreuteria", 7.0, 0.85},
    {"larix", 18.0, 0.45},         {"liquidambar", 12.0, 0.55},   {"liriodendron", 14.0, 0.45},
    {"magnolia", 7.0, 0.85},       {"malus", 6.0, 0.85},          {"metasequoia", 18.0, 0.25},
    {"olea", 6.0, 0.95},           {"ostrya", 8.0, 0.55},         {"parrotia", 6.0, 0.85},
    {"paulownia", 9.0, 0.95},      {"phoenix", 11.0, 0.6},        {"picea", 14.0, 0.35},
    {"pinus", 13.0, 0.55},         {"platanus", 14.0, 0.85},      {"populus", 18.0, 0.45},
    {"prunus", 6.0, 0.85},         {"pyrus", 7.0, 0.55},          {"quercus", 14.0, 0.95},
    {"quercus_palustris", 16.0, 0.7}, {"quercus_rubra", 16.0, 0.85}, {"robinia", 13.0, 0.55},
    {"salix", 16.0, 0.85},         {"sorbus", 7.0, 0.55},         {"styphnolobium", 12.0, 0.85},
    {"taxus", 8.0, 0.35},          {"tetradium", 9.0, 0.85},      {"thuja", 8.0, 0.35},
    {"tilia", 14.0, 0.65},         {"ulmus", 13.0, 0.8},          {"washingtonia", 14.0, 0.25},
    {"zelkova", 12.0, 0.85},
}};

const std::array<std::pair<std::string_view, std::string_view>, 2> GENUS_ALIASES = {{
    {"sophora", "styphnolobium"},
    {"styphlonobium", "styphnolobium"},
}};

std::string TreeError::message() const {
  switch (kind_) {
    case Kind::NotFeatureCollection: return "tree input must be a FeatureCollection object with a `features` array";
    case Kind::EmptySource: return "tree `source` must not be empty; pass \"osm\" for the world FlatGeobuf";
  }
  return {};
}

namespace {

const GenusDefault* genus_row(std::string_view name) noexcept {
  for (const auto& row : GENUS_DEFAULTS)
    if (row.name == name) return &row;
  return nullptr;
}

// Object members are built with these helpers so that a feature's output is assembled with one
// allocation per member list.
json::Value str(std::string_view s) { return json::Value(std::string(s)); }

const json::Value* member(const json::Object& object, std::string_view key) noexcept {
  for (const auto& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Splits a feature into its properties (moved out when an object) and its geometry (moved out,
// `{}` when absent or null).
struct Parts {
  json::Object properties;
  json::Value geometry;
};

Parts take_parts(json::Value& feature) {
  Parts p;
  bool have_geometry = false;
  if (feature.is_object()) {
    for (auto& m : feature.as_object()) {
      if (m.key == "properties") {
        if (m.value.is_object()) p.properties = std::move(m.value.as_object());
      } else if (m.key == "geometry") {
        if (!m.value.is_null()) {
          p.geometry = std::move(m.value);
          have_geometry = true;
        }
      }
    }
  }
  if (!have_geometry) p.geometry = json::Value(json::Object{});
  return p;
}

// A value written to one decimal (the exact binary value to the nearer tenth, a tie to the even
// digit) and read back; an infinity becomes null.
json::Value one_decimal(double x) {
  if (!std::isfinite(x)) return json::Value(nullptr);
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  double back = 0.0;
  fast_float::from_chars(buf, r.ptr, back);
  return json::Value(back);
}

// Looks a tag up: the feature's own properties win over the HSTORE pairs of the same name.
struct TagMap {
  const json::Object& properties;
  const json::Object& hstore;

  const json::Value* find(std::string_view name) const noexcept {
    if (const auto* v = member(properties, name)) return v;
    return member(hstore, name);
  }
  json::Value copy(std::string_view name) const {
    const auto* v = find(name);
    return v ? *v : json::Value(nullptr);
  }
};

// The first whitespace-separated word of the first usable name tag, in lower case, aliases applied.
std::optional<std::string> tree_name(const TagMap& tags) {
  for (std::string_view key : {"genus", "species", "taxon"}) {
    const auto* v = tags.find(key);
    if (!v || !v->is_string()) continue;
    const std::string_view word = ql_base::unicode::first_word(v->as_string());
    if (word.empty()) continue;
    std::string name = ql_base::unicode::to_lower(word);
    for (const auto& [from, to] : GENUS_ALIASES)
      if (name == from) {
        name = std::string(to);
        break;
      }
    return name;
  }
  return std::nullopt;
}

// The id text of a set id value, or none when the value does not count as set.
std::optional<std::string> id_text(const json::Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::Kind::Bool:
      if (v->as_bool()) return std::string("True");
      return std::nullopt;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      if (v->to_double() == 0.0) return std::nullopt;
      return tags::python_str(*v);
    case json::Kind::String:
      if (v->as_string().empty()) return std::nullopt;
      return v->as_string();
    default: return std::nullopt;
  }
}

// Removes every occurrence of `what`, left to right, not overlapping.
void remove_all(std::string& s, std::string_view what) {
  std::size_t at = s.find(what);
  if (at == std::string::npos) return;
  std::size_t out = at;
  std::size_t in = at;
  while (at != std::string::npos) {
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(in), s.begin() + static_cast<std::ptrdiff_t>(at),
              s.begin() + static_cast<std::ptrdiff_t>(out));
    out += at - in;
    in = at + what.size();
    at = s.find(what, in);
  }
  std::copy(s.begin() + static_cast<std::ptrdiff_t>(in), s.end(), s.begin() + static_cast<std::ptrdiff_t>(out));
  s.resize(out + (s.size() - in));
}

// An index over the keys of an object being built, so that repeated keys stay linear: open
// addressing over member positions, the keys hashed from the members themselves (which may move).
class KeyIndex {
 public:
  // Only objects larger than this are indexed; small ones are scanned.
  static constexpr std::size_t kScanLimit = 16;

  std::size_t find_or_none(const json::Object& members, std::string_view key) {
    if (members.size() <= kScanLimit) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].key == key) return i;
      return kNone;
    }
    if (slots_.empty() || indexed_ != members.size()) rebuild(members);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t e = slots_[s];
      if (e == kEmpty) return kNone;
      if (members[e].key == key) return e;
    }
  }
  // Records that members.back() was appended (after a find_or_none that gave none).
  void appended(const json::Object& members) {
    if (slots_.empty() || indexed_ + 1 != members.size()) return;  // rebuilt on the next find
    if ((members.size() + 1) * 2 > slots_.size()) {
      indexed_ = 0;  // grows on the next find
      return;
    }
    insert(members, members.size() - 1);
    indexed_ = members.size();
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  static std::size_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  void insert(const json::Object& members, std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(members[i].key) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i);
  }
  void rebuild(const json::Object& members) {
    std::size_t cap = 64;
    while (cap < members.size() * 4) cap *= 2;
    slots_.assign(cap, kEmpty);
    for (std::size_t i = 0; i < members.size(); ++i) insert(members, i);
    indexed_ = members.size();
  }

  std::vector<std::uint32_t> slots_;
  std::size_t indexed_ = 0;
};

bool white_at(std::string_view text, std::size_t i, std::size_t& len) noexcept {
  const auto d = ql_base::unicode::decode_at(text, i);
  len = d.len;
  return ql_base::unicode::is_white_space(d.cp);
}

std::size_t skip_white(std::string_view text, std::size_t i) noexcept {
  std::size_t len = 0;
  while (i < text.size() && white_at(text, i, len)) i += len;
  return i;
}

}  // namespace

namespace hstore {

// Works on bytes: every character the grammar looks at ('"', '=', '\\', '>', "NULL") is ASCII, and
// UTF-8 never uses those byte values inside a longer character, so byte positions stand for the
// character positions one to one at every point where the grammar decides.
std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '=') return std::nullopt;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  ++i;
  std::string token;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(token), i + 1};
    if (c == '\\' && i + 1 < text.size()) {
      token.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    token.push_back(c);
    ++i;
  }
  return std::nullopt;
}

json::Object parse(std::string_view text) {
  json::Object out;
  KeyIndex index;
  std::size_t pos = 0;
  for (;;) {
    auto key = quoted(text, pos);
    if (!key) break;
    pos = skip_white(text, key->second);
    if (pos + 1 < text.size() && text[pos] == '=' && text[pos + 1] == '>') {
      pos = skip_white(text, pos + 2);
      if (pos < text.size() && text[pos] == '"') {
        auto value = quoted(text, pos);
        if (!value) break;
        const std::size_t at = index.find_or_none(out, key->first);
        if (at != KeyIndex::kNone) {
          out[at].value = json::Value(std::move(value->first));
        } else {
          out.push_back({std::move(key->first), json::Value(std::move(value->first))});
          index.appended(out);
        }
        pos = value->second;
      } else if (text.size() - pos >= 4 && text.substr(pos, 4) == "NULL") {
        pos += 4;
      }
    }
    if (pos >= text.size()) break;
  }
  return out;
}

}  // namespace hstore

namespace tags {

std::string python_str(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return "None";
    case json::Kind::Bool: return value.as_bool() ? "True" : "False";
    case json::Kind::U64: return std::to_string(value.as_u64());
    case json::Kind::I64: return std::to_string(value.as_i64());
    case json::Kind::F64: return ql_base::numtext::py_num(value.as_f64());
    case json::Kind::String: return value.as_string();
    default: return json::to_plain(value);
  }
}

std::optional<double> parse_meters(const json::Value* value) {
  if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
  std::string s = ql_base::unicode::to_lower(value->as_string());
  remove_all(s, "meter");
  remove_all(s, "m");
  remove_all(s, " ");
  return ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(s));
}

}  // namespace tags

namespace overlay {

std::string fallback_id(const json::Value& geometry) {
  const json::Value* source = &geometry;
  if (const auto* c = geometry.find("coordinates")) source = c;
  std::string text;
  json::write_plain(text, *source);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x10000193ULL;
  const std::uint64_t n = ((h >> 32) ^ h) & 0x7fffffffULL;
  return "unknown-" + std::to_string(n);
}

json::Value measurement(const json::Value* value) {
  if (!value) return json::Value(nullptr);
  switch (value->kind()) {
    case json::Kind::Null: return json::Value(nullptr);
    case json::Kind::Bool: return value->as_bool() ? str("True") : json::Value(nullptr);
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      if (value->to_double() > 0.0) return json::Value(tags::python_str(*value));
      return json::Value(nullptr);
    case json::Kind::String: {
      const auto read = ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(value->as_string()));
      if (!read || *read > 0.0) return *value;
      return json::Value(nullptr);
    }
    default: return json::Value(json::to_plain(*value));
  }
}

}  // namespace overlay

json::Value osm_feature(json::Value feature) {
  Parts parts = take_parts(feature);
  json::Object hstore_pairs;
  if (const auto* other = member(parts.properties, "other_tags"); other && other->is_string())
    hstore_pairs = hstore::parse(other->as_string());
  const TagMap tags{parts.properties, hstore_pairs};

  const std::optional<std::string> name = tree_name(tags);
  const GenusDefault* row = name ? genus_row(*name) : nullptr;

  double height;
  std::string height_source;
  std::string_view confidence;
  const std::optional<double> crown_tag = tags::parse_meters(tags.find("diameter_crown"));
  if (const auto h = tags::parse_meters(tags.find("height")); h && *h > 0.0) {
    height = *h;
    height_source = "osm:height";
    confidence = "high";
  } else if (crown_tag && *crown_tag > 0.0) {
    height = *crown_tag * 0.9;
    height_source = "osm:diameter_crown";
    confidence = "medium";
  } else if (const auto c = tags::parse_meters(tags.find("circumference")); c && *c > 0.0) {
    height = *c / std::numbers::pi * 4.0;
    height = height < 3.0 ? 3.0 : height;   // at least 3 m
    height = 35.0 < height ? 35.0 : height;  // at most 35 m
    height_source = "osm:circumference";
    confidence = "medium";
  } else if (row) {
    height = row->height;
    height_source = "genus:" + *name;
    confidence = "medium";
  } else {
    height = 6.0;
    height_source = "default";
    confidence = "low";
  }

  double crown;
  if (crown_tag && *crown_tag > 0.0) {
    crown = *crown_tag;
  } else {
    const double estimate = (row ? row->crown_ratio : 0.7) * height;
    crown = 15.0 < estimate ? 15.0 : estimate;
  }

  std::optional<std::string> id = id_text(member(parts.properties, "osm_id"));
  if (!id) id = id_text(member(parts.properties, "@id"));

  const json::Value* natural = tags.find("natural");
  json::Object props;
  props.reserve(13);
  props.push_back({"natural", natural ? *natural : str("tree")});
  props.push_back({"height_m", one_decimal(height)});
  props.push_back({"diameter_m", one_decimal(crown)});
  props.push_back({"height_source", json::Value(std::move(height_source))});
  props.push_back({"height_confidence", str(confidence)});
  props.push_back({"height", tags.copy("height")});
  props.push_back({"circumference", tags.copy("circumference")});
  props.push_back({"diameter_crown", tags.copy("diameter_crown")});
  props.push_back({"leaf_type", tags.copy("leaf_type")});
  props.push_back({"leaf_cycle", tags.copy("leaf_cycle")});
  props.push_back({"species", tags.copy("species")});
  props.push_back({"genus", name ? json::Value(*name) : json::Value(nullptr)});
  props.push_back({"source", tags.copy("source")});

  json::Object out;
  out.reserve(4);
  out.push_back({"type", str("Feature")});
  out.push_back({"id", json::Value("node/" + (id ? *id : std::string("0")))});
  out.push_back({"geometry", std::move(parts.geometry)});
  out.push_back({"properties", json::Value(std::move(props))});
  return json::Value(std::move(out));
}

json::Value overlay_feature(json::Value feature, std::string_view source, std::string_view prefix) {
  Parts parts = take_parts(feature);
  std::string source_id;
  if (const auto* sid = member(parts.properties, "source_id"); sid && !sid->is_null()) source_id = tags::python_str(*sid);
  if (source_id.empty()) source_id = overlay::fallback_id(parts.geometry);

  const auto* species = member(parts.properties, "species");
  json::Object props;
  props.reserve(8);
  props.push_back({"natural", str("tree")});
  props.push_back({"leaf_type", json::Value(nullptr)});
  props.push_back({"leaf_cycle", json::Value(nullptr)});
  props.push_back({"height", overlay::measurement(member(parts.properties, "height"))});
  props.push_back({"circumference", json::Value(nullptr)});
  props.push_back({"diameter_crown", overlay::measurement(member(parts.properties, "diameter_crown"))});
  props.push_back({"species", species ? *species : json::Value(nullptr)});
  props.push_back({"source", str(source)});

  std::string id;
  id.reserve(prefix.size() + 1 + source_id.size());
  id.append(prefix).push_back('/');
  id.append(source_id);
  json::Object out;
  out.reserve(4);
  out.push_back({"type", str("Feature")});
  out.push_back({"id", json::Value(std::move(id))});
  out.push_back({"geometry", std::move(parts.geometry)});
  out.push_back({"properties", json::Value(std::move(props))});
  return json::Value(std::move(out));
}

std::expected<json::Value, TreeError> normalize(json::Value fc, std::string_view source,
                                                std::optional<std::string_view> id_prefix) {
  if (source.empty()) return std::unexpected(TreeError(TreeError::Kind::EmptySource));
  if (!fc.is_object()) return std::unexpected(TreeError(TreeError::Kind::NotFeatureCollection));
  json::Array features;
  for (auto& m : fc.as_object()) {
    if (m.key != "features") continue;
    if (m.value.is_array()) {
      features = std::move(m.value.as_array());
    } else if (!m.value.is_null()) {
      return std::unexpected(TreeError(TreeError::Kind::NotFeatureCollection));
    }
  }
  json::Array out;
  out.reserve(features.size());
  if (source == "osm") {
    for (auto& f : features) out.push_back(osm_feature(std::move(f)));
  } else {
    const std::string_view prefix = id_prefix && !id_prefix->empty() ? *id_prefix : std::string_view("city");
    for (auto& f : features) out.push_back(overlay_feature(std::move(f), source, prefix));
  }
  json::Object doc;
  doc.reserve(2);
  doc.push_back({"type", str("FeatureCollection")});
  doc.push_back({"features", json::Value(std::move(out))});
  return json::Value(std::move(doc));
}

std::expected<std::vector<std::string>, std::string> normalize_pieces(std::string_view document,
                                                                     std::string_view source,
                                                                     std::optional<std::string_view> id_prefix) {
  std::vector<std::string_view> spans;
  auto shape = json::member_array_spans(document, "features", spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (source.empty()) return std::unexpected(TreeError(TreeError::Kind::EmptySource).message());
  if (*shape == json::MemberShape::NotObject || *shape == json::MemberShape::Other)
    return std::unexpected(TreeError(TreeError::Kind::NotFeatureCollection).message());

  // Runs of features are read, normalised and written on the pool, each run into a piece of its
  // own.
  const bool osm = source == "osm";
  const std::string_view prefix = id_prefix && !id_prefix->empty() ? *id_prefix : std::string_view("city");
  auto pieces = json::element_pieces(spans, R"({"type":"FeatureCollection","features":[)", "]}",
                                     [&](std::string& out, json::Value&& feature) {
                                       json::write_plain(out, osm ? osm_feature(std::move(feature))
                                                                  : overlay_feature(std::move(feature), source, prefix));
                                     });
  if (!pieces) return std::unexpected(pieces.error().message());
  return std::move(*pieces);
}

std::expected<std::string, std::string> normalize_text(std::string_view document, std::string_view source,
                                                       std::optional<std::string_view> id_prefix) {
  auto pieces = normalize_pieces(document, source, id_prefix);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return json::joined(*pieces);
}

}  // namespace ql_geodata::trees
