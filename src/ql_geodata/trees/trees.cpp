#include "ql_geodata/trees/trees.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <fast_float/fast_float.h>

#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/structure.hpp"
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

// A length in metres from a tag's text (see tags::parse_meters), worked in `scratch`.
std::optional<double> meters_text(std::string_view text, std::string& scratch) {
  if (text.empty()) return std::nullopt;
  scratch.clear();
  ql_base::unicode::append_lower(scratch, text);
  remove_all(scratch, "meter");
  remove_all(scratch, "m");
  remove_all(scratch, " ");
  return ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(scratch));
}

// The height cascade and the crown diameter of a map tree. `meters(name)` reads a tag as a length;
// `row` is the tree name's row of the genus table, if any.
enum class HeightSource : std::uint8_t { Height, DiameterCrown, Circumference, Genus, Default };

struct Estimate {
  double height;
  double crown;
  HeightSource source;
};

template <class Meters>
Estimate estimate(Meters&& meters, const GenusDefault* row) {
  Estimate e{};
  const std::optional<double> crown_tag = meters("diameter_crown");
  if (const auto h = meters("height"); h && *h > 0.0) {
    e.height = *h;
    e.source = HeightSource::Height;
  } else if (crown_tag && *crown_tag > 0.0) {
    e.height = *crown_tag * 0.9;
    e.source = HeightSource::DiameterCrown;
  } else if (const auto c = meters("circumference"); c && *c > 0.0) {
    e.height = *c / std::numbers::pi * 4.0;
    e.height = e.height < 3.0 ? 3.0 : e.height;   // at least 3 m
    e.height = 35.0 < e.height ? 35.0 : e.height;  // at most 35 m
    e.source = HeightSource::Circumference;
  } else if (row) {
    e.height = row->height;
    e.source = HeightSource::Genus;
  } else {
    e.height = 6.0;
    e.source = HeightSource::Default;
  }
  if (crown_tag && *crown_tag > 0.0) {
    e.crown = *crown_tag;
  } else {
    const double estimate = (row ? row->crown_ratio : 0.7) * e.height;
    e.crown = 15.0 < estimate ? 15.0 : estimate;
  }
  return e;
}

// The "height_source" text ("genus:" takes the tree name) and the "height_confidence" text.
std::string_view fixed_source_text(HeightSource source) noexcept {
  switch (source) {
    case HeightSource::Height: return "osm:height";
    case HeightSource::DiameterCrown: return "osm:diameter_crown";
    case HeightSource::Circumference: return "osm:circumference";
    default: return "default";
  }
}

std::string height_source_text(HeightSource source, std::string_view name) {
  if (source == HeightSource::Genus) return "genus:" + std::string(name);
  return std::string(fixed_source_text(source));
}

std::string_view confidence_text(HeightSource source) noexcept {
  switch (source) {
    case HeightSource::Height: return "high";
    case HeightSource::Default: return "low";
    default: return "medium";
  }
}

// A value to one decimal (the exact binary value to the nearer tenth, a tie to the even digit),
// read back; none when it is not finite.
std::optional<double> to_one_decimal(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // Below 2^48 the tenths k are found exactly without decimal text: x * 10 is p + e exactly (the
  // fused product gives the rounding error e), p stays below 2^52 so p and its halves are exact,
  // and the answer is the double nearest k / 10, which one correctly rounded division gives.
  if (x >= 0.0 && x < 0x1p48) {
    const double p = x * 10.0;
    const double e = std::fma(x, 10.0, -p);
    const double f = std::floor(p);
    const double d = p - f;
    double k;
    if (d < 0.5) {
      k = f;  // e is below half a unit of p, so it cannot carry p + e across the half
    } else if (d > 0.5) {
      k = f + 1.0;
    } else if (e != 0.0) {
      k = e > 0.0 ? f + 1.0 : f;  // halfway by the rounded product only: the error decides
    } else {
      k = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;  // an exact half goes to the even neighbour
    }
    return k / 10.0;
  }
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  double back = 0.0;
  fast_float::from_chars(buf, r.ptr, back);
  return back;
}

// The same as a value; an infinity becomes null.
json::Value one_decimal(double x) {
  const auto d = to_one_decimal(x);
  return d ? json::Value(*d) : json::Value(nullptr);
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
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  const auto d = ql_base::unicode::decode_at(text, i);
  len = d.len;
  return ql_base::unicode::is_white_space(d.cp);
}

std::size_t skip_white(std::string_view text, std::size_t i) noexcept {
  std::size_t len = 0;
  while (i < text.size() && white_at(text, i, len)) i += len;
  return i;
}

// The HSTORE grammar works on bytes: every character it looks at ('"', '=', '\\', '>', "NULL") is
// ASCII, and UTF-8 never uses those byte values inside a longer character, so byte positions stand
// for the character positions one to one at every point where the grammar decides.

// A double-quoted token: its text (a view into the HSTORE text, or into the caller's scratch when
// a backslash escape was undone) and the byte just after its closing quote.
struct Token {
  std::string_view text;
  std::size_t next;
  bool in_scratch;
};

// The token at or after byte `start`; none at an "=" or at the end before the token closes.
std::optional<Token> quoted_view(std::string_view text, std::size_t start, std::string& scratch) {
  std::size_t i = start;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '=') return std::nullopt;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  const std::size_t open = ++i;
  while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
  if (i >= text.size()) return std::nullopt;
  if (text[i] == '"') return Token{text.substr(open, i - open), i + 1, false};
  scratch.assign(text, open, i - open);
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return Token{scratch, i + 1, true};
    if (c == '\\' && i + 1 < text.size()) {
      scratch.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    scratch.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// Hands each pair of an HSTORE text to on_pair(key, value token) in order, repeated keys
// included; the views last until the next pair. Reading stops at the first fault.
template <class OnPair>
void hstore_pairs(std::string_view text, std::string& key_scratch, std::string& value_scratch, OnPair&& on_pair) {
  std::size_t pos = 0;
  for (;;) {
    const auto key = quoted_view(text, pos, key_scratch);
    if (!key) break;
    pos = skip_white(text, key->next);
    if (pos + 1 < text.size() && text[pos] == '=' && text[pos + 1] == '>') {
      pos = skip_white(text, pos + 2);
      if (pos < text.size() && text[pos] == '"') {
        const auto value = quoted_view(text, pos, value_scratch);
        if (!value) break;
        on_pair(key->text, *value);
        pos = value->next;
      } else if (text.size() - pos >= 4 && text.substr(pos, 4) == "NULL") {
        pos += 4;
      }
    }
    if (pos >= text.size()) break;
  }
}

}  // namespace

namespace hstore {

std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view text, std::size_t start) {
  std::string scratch;
  const auto token = quoted_view(text, start, scratch);
  if (!token) return std::nullopt;
  return std::pair{std::string(token->text), token->next};
}

json::Object parse(std::string_view text) {
  json::Object out;
  KeyIndex index;
  std::string key_scratch, value_scratch;
  hstore_pairs(text, key_scratch, value_scratch, [&](std::string_view key, const Token& value) {
    const std::size_t at = index.find_or_none(out, key);
    if (at != KeyIndex::kNone) {
      out[at].value = json::Value(std::string(value.text));
    } else {
      out.push_back({std::string(key), json::Value(std::string(value.text))});
      index.appended(out);
    }
  });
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
  if (!value || !value->is_string()) return std::nullopt;
  std::string scratch;
  return meters_text(value->as_string(), scratch);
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
  json::Object pairs;
  if (const auto* other = member(parts.properties, "other_tags"); other && other->is_string())
    pairs = hstore::parse(other->as_string());
  const TagMap tags{parts.properties, pairs};

  const std::optional<std::string> name = tree_name(tags);
  const GenusDefault* row = name ? genus_row(*name) : nullptr;
  const Estimate e =
      estimate([&](std::string_view tag) { return tags::parse_meters(tags.find(tag)); }, row);

  std::optional<std::string> id = id_text(member(parts.properties, "osm_id"));
  if (!id) id = id_text(member(parts.properties, "@id"));

  const json::Value* natural = tags.find("natural");
  json::Object props;
  props.reserve(13);
  props.push_back({"natural", natural ? *natural : str("tree")});
  props.push_back({"height_m", one_decimal(e.height)});
  props.push_back({"diameter_m", one_decimal(e.crown)});
  props.push_back({"height_source", json::Value(height_source_text(e.source, name ? *name : ""))});
  props.push_back({"height_confidence", str(confidence_text(e.source))});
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

namespace {

// ---- Features written straight from their text ----
//
// By the time a feature is written the whole document has been read, so its text is known to be
// JSON. It is walked by its quotes and brackets; only the members the rules look at are read, and
// every value that passes through to the output is copied from its text, or rewritten into the
// plain form where the text is not already that form. This gives the bytes of the value-tree
// route (osm_feature / overlay_feature written plain) without building the tree. A feature whose
// walk meets anything unexpected is written by that route instead.

namespace st = ql_base::json::structure;

// The text of a JSON string token (quotes included) of a checked text: the token's own bytes when
// it has no escape, else decoded into `scratch`.
std::string_view decoded(std::string_view token, std::string& scratch) {
  const std::string_view body = token.substr(1, token.size() - 2);
  const std::size_t first = body.find('\\');
  if (first == std::string_view::npos) return body;
  scratch.assign(body, 0, first);
  // At each backslash: its escape, then the plain bytes up to the next one in one piece.
  for (std::size_t i = first; i + 1 < body.size();) {
    switch (body[i + 1]) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      default: {
        // A \u escape (surrogate pairs and all): the reader's own decoding.
        json::PullReader r(token);
        auto s = r.read_string();
        if (s) {
          scratch.assign(*s);
        } else {
          scratch.assign(body);
        }
        return scratch;
      }
    }
    i += 2;
    const std::size_t next = std::min(body.find('\\', i), body.size());
    scratch.append(body, i, next - i);
    i = next;
  }
  return scratch;
}

// The end of the value that starts at t[i] in a checked text; npos when it is not found.
std::size_t value_end(std::string_view t, std::size_t i) noexcept {
  const char c = t[i];
  if (c == '"') return st::string_end(t, i);
  if (c == '{' || c == '[') return st::container_end(t, i, json::kMaxDepth + 1);
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !st::is_ws(t[i])) ++i;
  return i;
}

// Walks the object whose "{" is at t[i] in a checked text: at(key, offset) gets each member's key
// (the view lasts for the call) and the offset of its value, in order, repeated keys included,
// and answers the offset just after that value. Answers the offset just after the object, or npos
// when the text is not shaped as expected.
template <class At>
std::size_t walk_object(std::string_view t, std::size_t i, std::string& scratch, At&& at) {
  const std::size_t n = t.size();
  auto blanks = [&](std::size_t k) {
    while (k < n && st::is_ws(t[k])) ++k;
    return k;
  };
  if (i >= n || t[i] != '{') return st::npos;
  for (++i;;) {
    i = blanks(i);
    if (i >= n) return st::npos;
    if (t[i] == '}') return i + 1;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '"') return st::npos;
    const std::size_t key_end = st::string_end(t, i);
    if (key_end == st::npos) return st::npos;
    const std::string_view key = decoded(t.substr(i, key_end - i), scratch);
    i = blanks(key_end);
    if (i >= n || t[i] != ':') return st::npos;
    i = blanks(i + 1);
    if (i >= n) return st::npos;
    const std::size_t end = at(key, i);
    if (end == st::npos || end <= i || end > n) return st::npos;
    i = end;
  }
}

// Hands each member of the object whose "{" is at t[i] to each(key, value text); as walk_object.
template <class Each>
std::size_t walk_members(std::string_view t, std::size_t i, std::string& scratch, Each&& each) {
  return walk_object(t, i, scratch, [&](std::string_view key, std::size_t at) {
    const std::size_t end = value_end(t, at);
    if (end != st::npos) each(key, t.substr(at, end - at));
    return end;
  });
}

// The same over a whole object text; false when it is not shaped as expected.
template <class Each>
bool for_each_member(std::string_view t, std::string& scratch, Each&& each) {
  return walk_members(t, 0, scratch, each) == t.size();
}

// A value text's kind and, for the scalars the rules read, its value.
struct Scalar {
  enum class Kind : std::uint8_t { Absent, Null, False, True, Number, String, Container };
  Kind kind = Kind::Absent;
  std::string_view text;  // a string's text
  json::Value number;     // a number as the reader holds it

  bool is(Kind k) const noexcept { return kind == k; }
};

// Reads the checked value text `v` (empty: absent); none when it does not read.
std::optional<Scalar> scalar(std::string_view v, std::string& scratch) {
  Scalar s;
  if (v.empty()) return s;
  switch (v.front()) {
    case 'n': s.kind = Scalar::Kind::Null; return s;
    case 't': s.kind = Scalar::Kind::True; return s;
    case 'f': s.kind = Scalar::Kind::False; return s;
    case '[':
    case '{': s.kind = Scalar::Kind::Container; return s;
    case '"':
      s.kind = Scalar::Kind::String;
      s.text = decoded(v, scratch);
      return s;
    default: {
      json::PullReader r(v);
      auto n = r.read_number();
      if (!n) return std::nullopt;
      s.kind = Scalar::Kind::Number;
      switch (n->kind) {
        case json::NumberKind::U64: s.number = json::Value(n->u); break;
        case json::NumberKind::I64: s.number = json::Value(n->i); break;
        case json::NumberKind::F64: s.number = json::Value(n->f); break;
      }
      return s;
    }
  }
}

// The working buffers of one run of features, kept from one feature to the next.
struct TextScratch {
  std::string key, inner_key, text, other_tags, hstore_key, hstore_value, name, id, meters, plain_text;
  std::array<std::string, 10> held;  // HSTORE values that held an escape, by tag
  json::PlainCheckedWriter plain;
};

// Appends the plain text of the checked value text `v`: the text itself when it is already in
// that form.
bool copy_plain(std::string& out, std::string_view v, TextScratch& s) {
  if (v.front() == '"' ? v.find('\\') == std::string_view::npos : json::already_plain(v)) {
    out.append(v);
    return true;
  }
  return s.plain.write(out, v).has_value();
}

// Walks a feature: its "properties" members go to each(key, value text) as they are met, after
// restart() whenever a later "properties" replaces an earlier one (the last one counts, and only
// when it is an object). Answers the text of the last "geometry" (empty when absent or null), or
// none when the text is not shaped as expected.
template <class Restart, class Each>
std::optional<std::string_view> walk_feature(std::string_view feature, TextScratch& s, Restart&& restart,
                                             Each&& each) {
  std::string_view geometry;
  if (feature.empty() || feature.front() != '{') return geometry;
  bool seen = false;
  const std::size_t end = walk_object(feature, 0, s.key, [&](std::string_view key, std::size_t at) -> std::size_t {
    if (key == "properties") {
      if (seen) restart();
      seen = true;
      if (feature[at] == '{') return walk_members(feature, at, s.inner_key, each);
    } else if (key == "geometry") {
      const std::size_t e = value_end(feature, at);
      if (e != st::npos) geometry = feature.substr(at, e - at);
      return e;
    }
    return value_end(feature, at);
  });
  if (end != feature.size()) return std::nullopt;
  if (geometry == "null") geometry = {};
  return geometry;
}

bool write_geometry(std::string& out, std::string_view geometry, TextScratch& s) {
  if (geometry.empty()) {
    out += "{}";
    return true;
  }
  return copy_plain(out, geometry, s);
}

// The tags of a map tree, in the order of their slots, and the further properties read.
constexpr std::array<std::string_view, 10> kTagNames = {"natural", "height",  "circumference", "diameter_crown",
                                                        "leaf_type", "leaf_cycle", "species", "genus",
                                                        "taxon",   "source"};
enum Slot : std::uint8_t {
  kNatural, kHeight, kCircumference, kDiameterCrown, kLeafType, kLeafCycle, kSpecies, kGenus, kTaxon, kSource,
  kOtherTags, kOsmId, kAtId, kSlots
};

int tag_slot(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kTagNames.size(); ++i)
    if (kTagNames[i] == key) return static_cast<int>(i);
  return -1;
}

int map_property_slot(std::string_view key) noexcept {
  // Most keys are none of these: their lengths say so at once.
  switch (key.size()) {
    case 3: case 5: case 6: case 7: case 9: case 10: case 13: case 14: break;
    default: return -1;
  }
  if (const int t = tag_slot(key); t >= 0) return t;
  if (key == "other_tags") return kOtherTags;
  if (key == "osm_id") return kOsmId;
  if (key == "@id") return kAtId;
  return -1;
}

// The id text of a set id value into `into`; false when the value does not count as set.
bool id_text_of(const Scalar& v, std::string& into) {
  switch (v.kind) {
    case Scalar::Kind::True: into += "True"; return true;
    case Scalar::Kind::Number:
      if (v.number.to_double() == 0.0) return false;
      into += tags::python_str(v.number);
      return true;
    case Scalar::Kind::String:
      if (v.text.empty()) return false;
      into += v.text;
      return true;
    default: return false;
  }
}

void write_one_decimal(std::string& out, double x) {
  const auto d = to_one_decimal(x);
  if (d) {
    ql_base::numtext::push_rendered(out, *d);
  } else {
    out += "null";
  }
}

// A map tree written from its text; false when the text took an unexpected shape (nothing
// reliable was written then).
bool osm_feature_text(std::string& out, std::string_view feature, TextScratch& s) {
  // The last occurrence of each property the rules read.
  std::array<std::string_view, kSlots> property{};
  const auto geometry = walk_feature(
      feature, s, [&] { property.fill({}); },
      [&](std::string_view key, std::string_view value) {
        if (const int slot = map_property_slot(key); slot >= 0) property[static_cast<std::size_t>(slot)] = value;
      });
  if (!geometry) return false;
  // The HSTORE pairs of the tags the rules read; a repeated key keeps its last value.
  std::array<std::optional<std::string_view>, kTagNames.size()> pair{};
  if (!property[kOtherTags].empty() && property[kOtherTags].front() == '"') {
    const std::string_view text = decoded(property[kOtherTags], s.other_tags);
    hstore_pairs(text, s.hstore_key, s.hstore_value, [&](std::string_view key, const Token& value) {
      const int slot = tag_slot(key);
      if (slot < 0) return;
      const auto at = static_cast<std::size_t>(slot);
      if (value.in_scratch) {
        s.held[at].assign(value.text);
        pair[at] = s.held[at];
      } else {
        pair[at] = value.text;
      }
    });
  }
  // A tag: the property of that name wins over the HSTORE pair.
  auto tag = [&](Slot slot, std::string& scratch) -> std::optional<Scalar> {
    if (!property[slot].empty()) return scalar(property[slot], scratch);
    Scalar v;
    if (pair[slot]) {
      v.kind = Scalar::Kind::String;
      v.text = *pair[slot];
    }
    return v;
  };

  bool named = false;
  for (const Slot slot : {kGenus, kSpecies, kTaxon}) {
    const auto v = tag(slot, s.text);
    if (!v) return false;
    if (!v->is(Scalar::Kind::String)) continue;
    const std::string_view word = ql_base::unicode::first_word(v->text);
    if (word.empty()) continue;
    s.name.clear();
    ql_base::unicode::append_lower(s.name, word);
    for (const auto& [from, to] : GENUS_ALIASES)
      if (s.name == from) {
        s.name = to;
        break;
      }
    named = true;
    break;
  }
  const GenusDefault* row = named ? genus_row(s.name) : nullptr;
  bool readable = true;
  const Estimate e = estimate(
      [&](std::string_view name) -> std::optional<double> {
        const Slot slot = name == "height" ? kHeight : name == "diameter_crown" ? kDiameterCrown : kCircumference;
        const auto v = tag(slot, s.text);
        if (!v) {
          readable = false;
          return std::nullopt;
        }
        if (!v->is(Scalar::Kind::String)) return std::nullopt;
        return meters_text(v->text, s.meters);
      },
      row);
  if (!readable) return false;

  s.id.assign("node/");
  bool have_id = false;
  for (const Slot slot : {kOsmId, kAtId}) {
    const auto v = scalar(property[slot], s.text);
    if (!v) return false;
    if ((have_id = id_text_of(*v, s.id))) break;
  }
  if (!have_id) s.id += '0';

  // A tag copied: the property's text in plain form, the HSTORE text as a string, or null.
  auto copy_tag = [&](Slot slot) {
    if (!property[slot].empty()) return copy_plain(out, property[slot], s);
    if (pair[slot]) {
      json::push_string(out, *pair[slot]);
    } else {
      out += "null";
    }
    return true;
  };

  out += R"({"type":"Feature","id":)";
  json::push_string(out, s.id);
  out += R"(,"geometry":)";
  if (!write_geometry(out, *geometry, s)) return false;
  out += R"(,"properties":{"natural":)";
  if (property[kNatural].empty() && !pair[kNatural]) {
    out += R"("tree")";
  } else if (!copy_tag(kNatural)) {
    return false;
  }
  out += R"(,"height_m":)";
  write_one_decimal(out, e.height);
  out += R"(,"diameter_m":)";
  write_one_decimal(out, e.crown);
  // These texts and the names of the genus table hold nothing that is escaped.
  out += R"(,"height_source":")";
  if (e.source == HeightSource::Genus) {
    out += "genus:";
    out += s.name;
  } else {
    out += fixed_source_text(e.source);
  }
  out += R"(","height_confidence":")";
  out += confidence_text(e.source);
  out += '"';
  out += R"(,"height":)";
  if (!copy_tag(kHeight)) return false;
  out += R"(,"circumference":)";
  if (!copy_tag(kCircumference)) return false;
  out += R"(,"diameter_crown":)";
  if (!copy_tag(kDiameterCrown)) return false;
  out += R"(,"leaf_type":)";
  if (!copy_tag(kLeafType)) return false;
  out += R"(,"leaf_cycle":)";
  if (!copy_tag(kLeafCycle)) return false;
  out += R"(,"species":)";
  if (!copy_tag(kSpecies)) return false;
  out += R"(,"genus":)";
  if (named) {
    json::push_string(out, s.name);
  } else {
    out += "null";
  }
  out += R"(,"source":)";
  if (!copy_tag(kSource)) return false;
  out += "}}";
  return true;
}

// The plain text of the checked value text `v` into `into` (replacing what it held).
bool plain_text_of(std::string_view v, std::string& into, TextScratch& s) {
  into.clear();
  return copy_plain(into, v, s);
}

// A measurement property written as null or a JSON string.
bool write_measurement(std::string& out, std::string_view v, TextScratch& s) {
  const auto read = scalar(v, s.text);
  if (!read) return false;
  switch (read->kind) {
    case Scalar::Kind::True: out += R"("True")"; return true;
    case Scalar::Kind::Number:
      if (read->number.to_double() > 0.0) {
        json::push_string(out, tags::python_str(read->number));
      } else {
        out += "null";
      }
      return true;
    case Scalar::Kind::String: {
      const auto number = ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(read->text));
      if (!number || *number > 0.0) return copy_plain(out, v, s);
      out += "null";
      return true;
    }
    case Scalar::Kind::Container:
      if (!plain_text_of(v, s.plain_text, s)) return false;
      json::push_string(out, s.plain_text);
      return true;
    default: out += "null"; return true;
  }
}

// "unknown-{n}" of a geometry given as text (absent: `{}`), hashed from the plain text of its
// "coordinates" member or of the whole geometry.
bool fallback_id_text(std::string_view geometry, std::string& into, TextScratch& s) {
  std::string_view source = geometry;
  if (geometry.empty()) {
    source = "{}";
  } else if (geometry.front() == '{') {
    const bool ok = for_each_member(geometry, s.key, [&](std::string_view key, std::string_view value) {
      if (key == "coordinates") source = value;
    });
    if (!ok) return false;
  }
  if (!plain_text_of(source, s.plain_text, s)) return false;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : s.plain_text) h = (h ^ static_cast<unsigned char>(c)) * 0x10000193ULL;
  const std::uint64_t n = ((h >> 32) ^ h) & 0x7fffffffULL;
  into += "unknown-";
  into += std::to_string(n);
  return true;
}

// What every inventory tree of one call shares: the id prefix and the source as written.
struct OverlayCall {
  std::string_view prefix;
  std::string source_json;  // the source argument as a JSON string
};

// An inventory tree written from its text; false when the text took an unexpected shape.
bool overlay_feature_text(std::string& out, std::string_view feature, const OverlayCall& call, TextScratch& s) {
  std::string_view source_id, height, diameter_crown, species;
  const auto geometry = walk_feature(
      feature, s, [&] { source_id = height = diameter_crown = species = {}; },
      [&](std::string_view key, std::string_view value) {
        if (key == "source_id") {
          source_id = value;
        } else if (key == "height") {
          height = value;
        } else if (key == "diameter_crown") {
          diameter_crown = value;
        } else if (key == "species") {
          species = value;
        }
      });
  if (!geometry) return false;

  s.id.assign(call.prefix);
  s.id += '/';
  const std::size_t id_start = s.id.size();
  const auto sid = scalar(source_id, s.text);
  if (!sid) return false;
  switch (sid->kind) {
    case Scalar::Kind::Absent:
    case Scalar::Kind::Null: break;
    case Scalar::Kind::True: s.id += "True"; break;
    case Scalar::Kind::False: s.id += "False"; break;
    case Scalar::Kind::Number: s.id += tags::python_str(sid->number); break;
    case Scalar::Kind::String: s.id += sid->text; break;
    case Scalar::Kind::Container:
      if (!copy_plain(s.id, source_id, s)) return false;
      break;
  }
  if (s.id.size() == id_start && !fallback_id_text(*geometry, s.id, s)) return false;

  out += R"({"type":"Feature","id":)";
  json::push_string(out, s.id);
  out += R"(,"geometry":)";
  if (!write_geometry(out, *geometry, s)) return false;
  out += R"(,"properties":{"natural":"tree","leaf_type":null,"leaf_cycle":null,"height":)";
  if (!write_measurement(out, height, s)) return false;
  out += R"(,"circumference":null,"diameter_crown":)";
  if (!write_measurement(out, diameter_crown, s)) return false;
  out += R"(,"species":)";
  if (species.empty()) {
    out += "null";
  } else if (!copy_plain(out, species, s)) {
    return false;
  }
  out += R"(,"source":)";
  out += call.source_json;
  out += "}}";
  return true;
}

}  // namespace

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

namespace {

constexpr std::string_view kHead = R"({"type":"FeatureCollection","features":[)";
constexpr std::string_view kTail = "]}";
// Features per run: the unit of work on the pool. A run's text is written into a buffer of the
// thread's own, kept from run to run, so it stays in the cache and in memory already mapped.
constexpr std::size_t kRun = 256;
// The buffer is handed on whenever it holds this much after a feature, so it holds at most one
// feature more than this; one grown beyond kKeptBuffer (by a huge feature) is let go of after
// its run.
constexpr std::size_t kHandOn = std::size_t{1} << 20;
constexpr std::size_t kKeptBuffer = std::size_t{4} << 20;

std::string& run_buffer() {
  static thread_local std::string buffer;
  return buffer;
}

}  // namespace

struct NormalizedText::Plan {
  std::vector<std::string_view> spans;
  std::string_view source;
  bool osm = false;
  OverlayCall call;
  std::vector<std::size_t> run_sizes;
  std::size_t size = 0;

  std::size_t runs() const noexcept { return (spans.size() + kRun - 1) / kRun; }

  // Writes run k (a comma before every feature but the first of the list) into `out`, handing
  // the text on in order through hand_on(text) and emptying `out` each time; the error of a
  // feature that does not read.
  template <class HandOn>
  std::expected<void, json::Error> write_run(std::size_t k, std::string& out, HandOn&& hand_on) const {
    out.clear();
    TextScratch s;
    const std::size_t begin = k * kRun, end = std::min(spans.size(), begin + kRun);
    for (std::size_t p = begin; p < end; ++p) {
      // A large feature's text is about as long as its source: room made at once, not by doubling.
      if (spans[p].size() > kHandOn) out.reserve(out.size() + spans[p].size() + 1024);
      if (p > 0) out += ',';
      const std::size_t mark = out.size();
      if (!(osm ? osm_feature_text(out, spans[p], s) : overlay_feature_text(out, spans[p], call, s))) {
        // An unexpected shape: the value-tree route, which gives the same bytes.
        out.resize(mark);
        auto value = json::parse(spans[p]);
        if (!value) return std::unexpected(std::move(value.error()));
        json::write_plain(out, osm ? osm_feature(std::move(*value))
                                   : overlay_feature(std::move(*value), source, call.prefix));
      }
      if (out.size() >= kHandOn) {
        hand_on(std::string_view(out));
        out.clear();
      }
    }
    if (!out.empty()) hand_on(std::string_view(out));
    return {};
  }

  // Writes every run on the pool, handing its text on through hand_on(k, text); the first
  // failure in run order.
  template <class HandOn>
  std::expected<void, json::Error> for_each_run(HandOn&& hand_on) const {
    std::vector<std::optional<json::Error>> failed(runs());
    ql_base::parallel::for_each_index(runs(), [&](std::size_t k) {
      std::string& buffer = run_buffer();
      if (auto wrote = write_run(k, buffer, [&](std::string_view text) { hand_on(k, text); }); !wrote)
        failed[k].emplace(std::move(wrote.error()));
      if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
    });
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
    return {};
  }
};

NormalizedText::NormalizedText(std::unique_ptr<Plan> plan) noexcept : plan_(std::move(plan)) {}
NormalizedText::NormalizedText(NormalizedText&&) noexcept = default;
NormalizedText& NormalizedText::operator=(NormalizedText&&) noexcept = default;
NormalizedText::~NormalizedText() = default;

std::size_t NormalizedText::size() const noexcept { return plan_->size; }

bool NormalizedText::place(char* out) const {
  const Plan& plan = *plan_;
  // Fresh memory, all of it about to be written: mapped in large pieces on the pool first rather
  // than a fault per page as the runs land.
  ql_base::parallel::prefault(out, plan.size);
  std::memcpy(out, kHead.data(), kHead.size());
  // Where each run's text goes, and how far it has come.
  std::vector<std::size_t> at(plan.runs()), end(plan.runs());
  std::size_t offset = kHead.size();
  for (std::size_t k = 0; k < at.size(); ++k) {
    at[k] = offset;
    offset += plan.run_sizes[k];
    end[k] = offset;
  }
  std::memcpy(out + offset, kTail.data(), kTail.size());
  std::vector<char> differed(plan.runs(), 0);
  auto placed = plan.for_each_run([&](std::size_t k, std::string_view text) {
    // The same run written again gives the same text; were it to come out longer, nothing is
    // trusted (and nothing is written past its place).
    if (differed[k] || text.size() > end[k] - at[k]) {
      differed[k] = 1;
      return;
    }
    std::memcpy(out + at[k], text.data(), text.size());
    at[k] += text.size();
  });
  if (!placed) return false;
  for (std::size_t k = 0; k < at.size(); ++k)
    if (differed[k] || at[k] != end[k]) return false;
  return true;
}

std::expected<NormalizedText, std::string> normalize_measured(std::string_view document, std::string_view source,
                                                              std::optional<std::string_view> id_prefix) {
  auto plan = std::make_unique<NormalizedText::Plan>();
  auto shape = json::member_array_spans(document, "features", plan->spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (source.empty()) return std::unexpected(TreeError(TreeError::Kind::EmptySource).message());
  if (*shape == json::MemberShape::NotObject || *shape == json::MemberShape::Other)
    return std::unexpected(TreeError(TreeError::Kind::NotFeatureCollection).message());

  plan->source = source;
  plan->osm = source == "osm";
  plan->call.prefix = id_prefix && !id_prefix->empty() ? *id_prefix : std::string_view("city");
  if (!plan->osm) json::push_string(plan->call.source_json, source);
  // Every run is written once to learn its size; the text itself is written again into place.
  plan->run_sizes.assign(plan->runs(), 0);
  auto measured = plan->for_each_run([&](std::size_t k, std::string_view text) { plan->run_sizes[k] += text.size(); });
  if (!measured) return std::unexpected(measured.error().message());
  plan->size = kHead.size() + kTail.size();
  for (const std::size_t n : plan->run_sizes) plan->size += n;
  return NormalizedText(std::move(plan));
}

std::expected<std::string, std::string> normalize_text(std::string_view document, std::string_view source,
                                                       std::optional<std::string_view> id_prefix) {
  auto measured = normalize_measured(document, source, id_prefix);
  if (!measured) return std::unexpected(std::move(measured.error()));
  std::string out(measured->size(), '\0');
  if (!measured->place(out.data())) return std::unexpected(std::string("tree text came out differently when placed"));
  return out;
}

}  // namespace ql_geodata::trees
