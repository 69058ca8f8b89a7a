/*
 * Maps each feature's class text, or failing that its subtype text, to one of eighteen categories
 * through a byte-sorted table and a binary search. It then writes a FeatureCollection result with
 * per-category counts and a short list of unmapped classes. classify_pieces splits the `features`
 * array into byte spans and passes them to kept_element_pieces, which calls classify_feature once
 * per feature along with the index of that feature's run. Each run gathers into its own Run, so no
 * counters are shared while features are written. Once every piece exists, the Runs are merged
 * into a metadata tail that replaces the last piece, and classify_text joins the pieces into one
 * string.
 */
#include "ql_geodata/landuse/landuse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "ql_base/json/list_rewrite.hpp"
#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geodata::landuse {
namespace {

namespace json = ql_base::json;

// Category names in byte order, so a count array indexed by them writes in that order.
constexpr std::array<std::string_view, 18> kCategories = {
    "agriculture", "cemetery",      "commercial", "construction", "educational", "forest",
    "industrial",  "infrastructure", "institutional", "military",  "mixed_use",   "natural",
    "other",       "park",          "recreational", "religious",  "residential", "water"};

// Enumerators follow the order of kCategories, so kCategories[c] names category c and a count
// array indexed by Cat writes in byte order; reordering one list without the other mislabels every
// count.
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
  // The table is listed grouped by category, not by bytes, so the sort below is what lets lookup
  // binary-search it.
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
  // Sorting by byte comparison of the texts matches the comparison lookup's lower_bound uses; any
  // other order would make lookups miss.
  std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
  return t;
}();

// lower_bound stops at the first entry not less than the text, and the equality test rejects near
// neighbours: "mixed_u" lands on "mixed_use" but answers nothing. An empty text lands on the first
// entry and also answers nothing.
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
  // Reached only for a kind outside the switch, which counts as carrying nothing.
  return true;
}

// The view points into the parsed value, so it is valid only while that value lives; an absent or
// non-string member gives an empty view, which lookup never matches.
std::string_view string_or_empty(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
}

constexpr std::string_view kShapeError = "land-use input must be a FeatureCollection object with a `features` array";

}  // namespace

// The answer views kCategories, so it stays valid for the whole program.
std::optional<std::string_view> category_for(std::string_view text) noexcept {
  auto c = lookup(text);
  if (!c) return std::nullopt;
  return kCategories[*c];
}

namespace {

// Each Run keeps at most this many of the smallest unmapped texts it meets, so the first twenty of
// the merged set are the twenty smallest overall.
constexpr std::size_t kUnmappedListed = 20;

// What one run of features gathers: its counts, and the least unmapped class texts it met (no
// more than are listed in the end).
struct Run {
  // Indexed by Cat; a feature falling back to Other counts in slot Other.
  std::array<std::uint64_t, kCategories.size()> counts{};
  std::set<std::string> unmapped;
  // Counts every feature kept, Other included; dropped features are not counted here.
  std::uint64_t categorized = 0;
};

// Writes the feature as the result lists it, or answers false for a feature the result drops.
bool classify_feature(const json::Value& f, std::string& out, Run& run) {
  // Members are scanned in order, so a repeated key leaves its last value; a non-object feature
  // keeps both pointers null and is dropped below.
  const json::Value* geometry = nullptr;
  const json::Value* properties = nullptr;
  if (f.is_object()) {
    for (const auto& m : f.as_object()) {
      if (m.key == "geometry") geometry = &m.value;
      else if (m.key == "properties") properties = &m.value;
    }
  }
  // A feature with no usable geometry writes nothing, yet it still counts in total_features, which
  // is the span count.
  if (empty_geometry(geometry)) return false;
  std::string_view cls, subtype, name;
  if (properties && properties->is_object()) {
    for (const auto& m : properties->as_object()) {
      if (m.key == "class") cls = string_or_empty(&m.value);
      else if (m.key == "subtype") subtype = string_or_empty(&m.value);
      else if (m.key == "name") name = string_or_empty(&m.value);
    }
  }
  // Class is tried first and subtype second: class "foo" with subtype "park" gives Park, and foo
  // is then not listed as unmapped.
  auto cat = lookup(cls);
  if (!cat) cat = lookup(subtype);
  const Cat c = cat.value_or(Other);
  // Only Other features with a non-empty class are listed. A text enters while there is room, or
  // when it sorts below the current largest; rbegin is reached only when the set already holds
  // twenty. Example: full set ending "zoo", cls "bar" goes in, the size reaches 21 and "zoo" goes
  // out. A repeat of a held text inserts nothing, so nothing is erased.
  if (c == Other && !cls.empty() &&
      (run.unmapped.size() < kUnmappedListed || std::string_view(*run.unmapped.rbegin()) > cls)) {
    run.unmapped.emplace(cls);
    if (run.unmapped.size() > kUnmappedListed) run.unmapped.erase(std::prev(run.unmapped.end()));
  }
  ++run.counts[c];
  ++run.categorized;
  // The geometry is copied as read, while properties are rebuilt with just three members; the
  // class text goes to overture_class and is "" when absent.
  out += "{\"type\":\"Feature\",\"geometry\":";
  json::write_plain(out, *geometry);
  out += ",\"properties\":{\"name\":";
  json::push_string(out, name);
  out += ",\"overture_class\":";
  json::push_string(out, cls);
  out += ",\"category\":";
  json::push_string(out, kCategories[c]);
  out += "}}";
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> classify_pieces(std::string_view text) {
  // One pass checks the whole document and keeps each feature's exact bytes; runs of features are
  // then read and written on the pool, each run into a piece of its own.
  std::vector<std::string_view> spans;
  // Every element's exact byte span is collected in one pass over the whole text; any shape other
  // than NotObject or Other goes on with the spans as they were filled.
  auto shape = json::member_array_spans(text, "features", spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (*shape == json::MemberShape::NotObject || *shape == json::MemberShape::Other)
    return std::unexpected(std::string(kShapeError));

  // One Run per run of kElementRun spans, rounded up: 10 spans in runs of 4 give 3 Runs, and the
  // callback's run index picks among them.
  std::vector<Run> runs((spans.size() + json::kElementRun - 1) / json::kElementRun);
  // The empty tail passed here holds the place that the metadata takes over at the end.
  auto pieces = json::kept_element_pieces(spans, "{\"features\":{\"type\":\"FeatureCollection\",\"features\":[", "",
                                          [&](std::string& out, json::Value&& feature, std::size_t run) {
                                            return classify_feature(feature, out, runs[run]);
                                          });
  if (!pieces) return std::unexpected(pieces.error().message());

  std::array<std::uint64_t, kCategories.size()> counts{};
  // The views point at the Runs' strings, so runs must outlive the tail's writing; the set merges
  // duplicates met by several runs.
  std::set<std::string_view> unmapped;
  std::uint64_t categorized = 0;
  for (const Run& run : runs) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += run.counts[i];
    for (const std::string& u : run.unmapped) unmapped.insert(u);
    categorized += run.categorized;
  }
  std::string tail = "]},\"metadata\":{\"total_features\":";
  ql_base::numtext::push_u64(tail, spans.size());
  tail += ",\"categorized\":";
  ql_base::numtext::push_u64(tail, categorized);
  tail += ",\"unmapped_classes\":[";
  std::size_t k = 0;
  // The merged set may hold up to twenty texts per run, so only its first twenty, the smallest by
  // bytes, are written.
  for (auto it = unmapped.begin(); it != unmapped.end() && k < kUnmappedListed; ++it, ++k) {
    if (k) tail.push_back(',');
    json::push_string(tail, *it);
  }
  tail += "],\"category_counts\":{";
  bool first = true;
  // Only non-zero categories are written, in kCategories order, which is byte order.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) continue;
    if (!first) tail.push_back(',');
    first = false;
    json::push_string(tail, kCategories[i]);
    tail.push_back(':');
    ql_base::numtext::push_u64(tail, counts[i]);
  }
  // Closes category_counts, metadata and the outer object opened by the prefix.
  tail += "}}}";
  // The last piece, written for the empty tail, is overwritten with the metadata.
  pieces->back() = std::move(tail);
  return std::move(*pieces);
}

// Joins the pieces once; errors pass through unchanged.
std::expected<std::string, std::string> classify_text(std::string_view text) {
  auto pieces = classify_pieces(text);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return json::joined(*pieces);
}

}  // namespace ql_geodata::landuse
