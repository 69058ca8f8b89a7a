// The per-tile layer functions: vegetation and ground materials given to the tiles of an area,
// the merge of per-tile vegetation results, and the host's check of a ground-materials document.
// Every call keeps the interpreter lock (documents are `str`, read and written in one pass).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <string>
#include <string_view>

#include "ql_base/json/outline.hpp"
#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/ground_materials/ground_layers.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_layers.hpp"
#include "tiling_merge.hpp"

namespace quenlor_core::tiling_layers {

namespace json = ql_base::json;

// `config_json` as a JSON value. A text that is no JSON (such as a bare preset name) gets a
// message that says what is expected instead.
std::expected<json::Value, std::string> parse_config_json(std::string_view config_json) {
  auto value = json::parse(config_json);
  if (!value)
    return std::unexpected(
        "config_json must be a TilingConfig object (dataclasses.asdict(config)), not an analysis-type name (e.g. "
        "\"solar\"). JSON parse error: " +
        value.error().message());
  return std::move(*value);
}

namespace {

namespace tiling = ql_geo::tiling;

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A document that must be one JSON object ("invalid type: …, expected a map" for another value).
std::expected<json::Value, json::Error> parse_object(std::string_view doc) {
  json::PullReader r(doc);
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  return json::parse(doc);
}

// The four `str` arguments of an assignment, converted in signature order: each the UTF-8 view
// the interpreter makes once (no second copy), held for the call.
struct AreaTexts {
  std::optional<json_arg::JsonArg> held[4];
  std::string_view first, tiles, polygon, config;
};

std::optional<AreaTexts> area_texts(PyObject* args, PyObject* kw, const char* fn, const char* first_name) {
  const char* kwlist[] = {first_name, "tiles_json", "polygon_json", "config_json", nullptr};
  PyObject *a, *b, *c, *d;
  const std::string format = std::string("OOOO:") + fn;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format.c_str(), const_cast<char**>(kwlist), &a, &b, &c, &d))
    return std::nullopt;
  AreaTexts out;
  std::size_t k = 0;
  for (auto [o, name, slot] : {std::tuple{a, first_name, &out.first}, std::tuple{b, "tiles_json", &out.tiles},
                               std::tuple{c, "polygon_json", &out.polygon}, std::tuple{d, "config_json", &out.config}}) {
    out.held[k] = arg::text(o, name);
    if (!out.held[k]) return std::nullopt;
    *slot = out.held[k]->view();
    ++k;
  }
  return out;
}

// The three documents after the layers, read in argument order; the first failure is raised.
struct Area {
  std::vector<tiling::tiles::TileEntry> tiles;
  json::Value polygon;
  tiling::config::TilingConfig config;
};

std::optional<Area> area_rest(const AreaTexts& texts) {
  Area out;
  auto tiles = parse_tiles(texts.tiles);
  if (!tiles) return errors::value_error(tiles.error()), std::nullopt;
  out.tiles = std::move(*tiles);
  auto polygon = json::parse(texts.polygon);
  if (!polygon) return errors::raise(polygon.error()), std::nullopt;
  out.polygon = std::move(*polygon);
  auto config_value = parse_config_json(texts.config);
  if (!config_value) return errors::value_error(config_value.error()), std::nullopt;
  auto config = tiling_merge::tiling_config_from_value(*config_value);
  if (!config) return errors::value_error(config.error()), std::nullopt;
  out.config = *config;
  return out;
}

// One member of a vegetation map as read in one pass without a tree: its key, the exact text of
// its value, and its "geometry" (the last one when repeated) when the value is an object.
struct CapturedFeature {
  std::string key;
  std::string_view text;
  std::optional<json::Value> geometry;
};

// One member's value at the reader's position (the reader reads `src`): its exact text, and its
// "geometry" (the last one when repeated) when it is an object.
std::expected<void, json::Error> capture_value(json::PullReader& r, std::string_view src, CapturedFeature& f) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Object) {
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    f.text = *raw;
    return {};
  }
  const std::size_t start = r.offset();
  if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto member = r.next_key();
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member) break;
    if (**member == "geometry") {
      auto g = json::read_value(r);
      if (!g) return std::unexpected(std::move(g.error()));
      f.geometry = std::move(*g);
    } else if (auto ok = r.skip_value(); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  f.text = src.substr(start, r.offset() - start);
  return {};
}

// A repeated key keeps its first place and takes its last value, as the reader's tree holds it.
// Merged in place: a map without repeated keys (the usual one) is neither moved nor copied.
std::vector<CapturedFeature> merge_repeated_keys(std::vector<CapturedFeature> in) {
  // Open-addressed positions of the keys met so far (slot value: position + 1), kept below half
  // full, so that a map of many features stays linear.
  std::size_t capacity = 1024;
  while (capacity < 2 * in.size()) capacity *= 2;
  std::vector<std::uint32_t> slots(capacity, 0);
  const std::size_t mask = capacity - 1;
  std::vector<std::uint8_t> merged;  // per feature, once a repeat is met: 1 when it went into an earlier one
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::size_t s = std::hash<std::string_view>{}(in[i].key) & mask;
    while (slots[s] != 0 && in[slots[s] - 1].key != in[i].key) s = (s + 1) & mask;
    if (slots[s] == 0) {
      slots[s] = static_cast<std::uint32_t>(i + 1);
      continue;
    }
    CapturedFeature& first = in[slots[s] - 1];
    first.text = in[i].text;
    first.geometry = std::move(in[i].geometry);
    if (merged.empty()) merged.assign(in.size(), 0);
    merged[i] = 1;
  }
  if (merged.empty()) return in;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!merged[i]) {
      if (kept != i) in[kept] = std::move(in[i]);
      ++kept;
    }
  in.resize(kept);
  return in;
}

// The whole map read by one reader, member after member: the reference reading, and the one that
// gives a faulty document's error.
std::expected<std::vector<CapturedFeature>, json::Error> capture_serially(std::string_view doc) {
  json::PullReader r(doc);
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  std::vector<CapturedFeature> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    CapturedFeature f{std::string(**key), {}, std::nullopt};
    if (auto ok = capture_value(r, doc, f); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(f));
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The members of a large map are read on the pool from the document's outline, each key and
// value by its own reader over its span; the result is what the serial reading gives. Any
// doubt (no outline, a span that does not read) sends the document to the serial reading, whose
// verdict and error text are the document's own.
std::expected<std::vector<CapturedFeature>, json::Error> capture_vegetation(std::string_view doc) {
  constexpr std::size_t kChunk = 1024;
  std::optional<std::vector<json::MemberSpan>> outline;
  if (doc.size() >= (std::size_t{1} << 20)) outline = json::object_outline(doc);
  if (!outline) {
    auto read = capture_serially(doc);
    if (!read) return read;
    return merge_repeated_keys(std::move(*read));
  }
  const auto& spans = *outline;
  std::vector<CapturedFeature> out(spans.size());
  std::atomic<bool> faulty{false};
  ql_base::parallel::for_each_index((spans.size() + kChunk - 1) / kChunk, [&](std::size_t c) {
    const std::size_t end = std::min(spans.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end && !faulty.load(std::memory_order_relaxed); ++i) {
      const json::MemberSpan& m = spans[i];
      const std::string_view key_text = doc.substr(m.key_begin, m.key_end - m.key_begin);
      json::PullReader k(key_text);
      auto key = k.read_string();
      if (!key) {
        faulty = true;
        return;
      }
      out[i].key = *key;
      if (!k.finish()) {
        faulty = true;
        return;
      }
      const std::string_view value_text = doc.substr(m.value_begin, m.value_end - m.value_begin);
      json::PullReader v(value_text);
      if (!capture_value(v, value_text, out[i]) || !v.finish()) {
        faulty = true;
        return;
      }
    }
  });
  if (faulty) {
    auto read = capture_serially(doc);
    if (!read) return read;
    return merge_repeated_keys(std::move(*read));
  }
  return merge_repeated_keys(std::move(out));
}

struct Answer {
  std::unique_ptr<char[]> bytes;  // not zero-filled first: every byte is written once
  std::size_t size = 0;
};

// The answer {tile id: {key: feature}}, each feature in the plain text the owning form writes.
// Each feature that reaches a tile is written once, as `"key":value`, by chunks of consecutive
// features on the pool; the answer is then sized exactly and its tiles filled in parallel from
// those texts, however many tiles each feature reaches. Nothing here touches a Python object.
Answer vegetation_answer(const std::vector<CapturedFeature>& features,
                         const std::vector<tiling::vegetation::TileIndices>& tiles) {
  constexpr std::size_t kChunk = 2048;
  struct Text {
    std::uint32_t chunk = 0;
    std::size_t at = 0, length = 0;
  };
  std::vector<Text> texts(features.size());
  std::vector<std::uint8_t> used(features.size(), 0);
  for (const auto& tile : tiles)
    for (std::size_t f : tile.features) used[f] = 1;
  const std::size_t chunks = (features.size() + kChunk - 1) / kChunk;
  std::vector<std::string> written(chunks);
  ql_base::parallel::for_each_index(chunks, [&](std::size_t c) {
    std::string& w = written[c];
    const std::size_t end = std::min(features.size(), (c + 1) * kChunk);
    // The plain text is usually about as long as the text read: reserved once so the chunk is
    // not copied while it grows (a longer text only grows it).
    std::size_t estimate = 0;
    for (std::size_t i = c * kChunk; i < end; ++i)
      if (used[i]) estimate += features[i].key.size() + features[i].text.size() + 8;
    w.reserve(estimate);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      if (!used[i]) continue;
      const std::size_t at = w.size();
      json::push_string(w, features[i].key);
      w += ':';
      // The text passed the full reader when it was captured.
      if (auto ok = json::rewrite_plain(w, features[i].text); !ok)
        throw std::logic_error("a captured feature no longer reads: " + ok.error().message());
      texts[i] = {static_cast<std::uint32_t>(c), at, w.size() - at};
    }
  });

  // Where each tile's text starts: "{" then tiles joined by ",", each `"id":{f,f}`.
  std::vector<std::size_t> start(tiles.size());
  std::size_t total = 1;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (t) ++total;
    start[t] = total;
    total += json::escaped_size(tiles[t].tile_id) + 3 + (tiles[t].features.empty() ? 0 : tiles[t].features.size() - 1);
    for (std::size_t f : tiles[t].features) total += texts[f].length;
  }
  ++total;
  Answer out{std::unique_ptr<char[]>(new char[total]), total};
  char* p = out.bytes.get();
  p[0] = '{';
  p[total - 1] = '}';
  ql_base::parallel::for_each_index(tiles.size(), [&](std::size_t t) {
    char* q = p + start[t];
    if (t) q[-1] = ',';
    q = json::write_string(q, tiles[t].tile_id);
    *q++ = ':';
    *q++ = '{';
    bool first = true;
    for (std::size_t f : tiles[t].features) {
      if (!first) *q++ = ',';
      first = false;
      const Text& x = texts[f];
      std::memcpy(q, written[x.chunk].data() + x.at, x.length);
      q += x.length;
    }
    *q++ = '}';
  });
  return out;
}

PyObject* py_assign_vegetation_to_tiles(PyObject*, PyObject* args, PyObject* kw) {
  auto texts = area_texts(args, kw, "assign_vegetation_to_tiles", "vegetation_json");
  if (!texts) return nullptr;
  auto features = capture_vegetation(texts->first);
  if (!features) return errors::raise(features.error());
  auto area = area_rest(*texts);
  if (!area) return nullptr;
  std::vector<tiling::vegetation::FeatureView> views(features->size());
  for (std::size_t i = 0; i < views.size(); ++i)
    views[i] = {(*features)[i].key, (*features)[i].geometry ? &*(*features)[i].geometry : nullptr};
  auto tiles = tiling::vegetation::assign_vegetation_indices(views, area->tiles, area->polygon, area->config);
  if (!tiles) return errors::raise(tiles.error());
  Answer out = vegetation_answer(*features, *tiles);
  return PyUnicode_FromStringAndSize(out.bytes.get(), static_cast<Py_ssize_t>(out.size));
}

PyObject* py_assign_ground_materials_to_tiles(PyObject*, PyObject* args, PyObject* kw) {
  auto texts = area_texts(args, kw, "assign_ground_materials_to_tiles", "layers_json");
  if (!texts) return nullptr;
  auto layers = parse_object(texts->first);
  if (!layers) return errors::raise(layers.error());
  auto area = area_rest(*texts);
  if (!area) return nullptr;
  auto tiles = tiling::ground::assign_ground_materials_to_tiles(layers->as_object(), area->tiles, area->polygon,
                                                                area->config);
  std::string out = "{";
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (t) out += ',';
    json::push_string(out, tiles[t].tile_id);
    out += ':';
    json::write_plain(out, json::Value(std::move(tiles[t].layers)));
  }
  out += '}';
  return text(out);
}

PyObject* py_dedup_vegetation_features(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_results_json", nullptr};
  PyObject* doc_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:dedup_vegetation_features", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "tile_results_json");
  if (!doc) return nullptr;
  json::PullReader r(*doc);
  if (auto open = r.begin_array("a sequence"); !open) return errors::raise(open.error());
  auto value = json::parse(*doc);
  if (!value) return errors::raise(value.error());
  json::Value merged(tiling::vegetation::dedup_vegetation_features(value->as_array()));
  return text(json::to_plain(merged));
}

PyObject* py_validate_ground_layers(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"document", nullptr};
  PyObject* doc_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:validate_ground_layers", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto doc = json_arg::json_arg(doc_obj);
  if (!doc) return nullptr;
  auto ok = ql_geo::ground_materials::validate_ground_layers(doc->view());
  if (!ok) return errors::raise(ok.error());
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace quenlor_core::tiling_layers

QL_PY_FUNCTION(assign_vegetation_to_tiles, quenlor_core::tiling_layers::py_assign_vegetation_to_tiles,
               "assign_vegetation_to_tiles(vegetation_json, tiles_json, polygon_json, config_json)\n--\n\n"
               "Give each vegetation feature ({key: GeoJSON feature}, degrees), whole and unchanged, to every\n"
               "tile whose context box strictly contains its seat point (a point as it is, a polygon at its\n"
               "outer ring's centroid). config_json is a TilingConfig object. Returns compact JSON\n"
               "{tile id: {key: feature}} with tile ids in byte order; a feature that cannot be seated raises\n"
               "ValueError naming its key.");

QL_PY_FUNCTION(dedup_vegetation_features, quenlor_core::tiling_layers::py_dedup_vegetation_features,
               "dedup_vegetation_features(tile_results_json)\n--\n\n"
               "Merge per-tile vegetation results (a JSON array of FeatureCollections or nulls) into one\n"
               "{key: feature} object, keeping the first feature under each key: its id, its properties'\n"
               "osmid or @id, or its seat point rounded to six decimals. Returns compact JSON.");

QL_PY_FUNCTION(assign_ground_materials_to_tiles, quenlor_core::tiling_layers::py_assign_ground_materials_to_tiles,
               "assign_ground_materials_to_tiles(layers_json, tiles_json, polygon_json, config_json)\n--\n\n"
               "Give each ground-material feature ({material: FeatureCollection}, degrees), whole and labelled\n"
               "with its material, to every tile whose context box its bounding box strictly overlaps.\n"
               "Returns compact JSON {tile id: {material: FeatureCollection}} with tile ids in byte order.");

QL_PY_FUNCTION(validate_ground_layers, quenlor_core::tiling_layers::py_validate_ground_layers,
               "validate_ground_layers(document)\n--\n\n"
               "Check the layer names of a ground-materials document (str or bytes): each, trimmed and\n"
               "lower-cased, must be one of asphalt, concrete, soil, vegetation, water, at most once.\n"
               "Returns None, or raises ValueError saying what to fix.");
