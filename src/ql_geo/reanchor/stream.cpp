#include "ql_geo/reanchor/stream.hpp"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/reanchor/affine.hpp"
#include "ql_geo/reanchor/entry.hpp"

namespace ql_geo::reanchor::stream {

namespace json = ql_base::json;

namespace {

struct RawEntry {
  std::string key;
  std::string_view text;
};

// The top-level object as raw entries, numbers checked for grammar only (a number that has no
// double, such as 1e400, is found when its entry is parsed).
std::expected<std::vector<RawEntry>, json::Error> raw_entries(std::string_view text) {
  json::PullReader r(text, json::PullOptions{json::Numbers::GrammarOnly});
  std::vector<RawEntry> out;
  std::unordered_map<std::string, std::size_t> position;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string id(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(raw.error());
    if (auto [it, fresh] = position.try_emplace(id, out.size()); !fresh)
      out[it->second].text = *raw;  // first position, last value
    else
      out.push_back(RawEntry{std::move(id), *raw});
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

bool is_object_document(std::string_view text) {
  json::PullReader r(text);
  auto next = r.peek();
  return next && *next == json::Next::Object;
}

// ---- The mesh fast path -------------------------------------------------------------------
// Meshes are the bulk of every document. Instead of building a tree per mesh, its members are
// streamed from the entry text straight into the output, the coordinate triples rewritten on the
// way. The output is the tree path's to the byte. Whatever the fast path cannot reproduce
// exactly from a stream (a reader fault, whose text the tree path owns, or an object with a
// repeated key, which keeps its last value at its first position) sends the entry back to the
// tree path.

constexpr std::size_t kMaxStreamedKeys = 64;

void write_number(std::string& out, const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::U64: ql_base::numtext::push_u64(out, n.u); return;
    case json::NumberKind::I64: ql_base::numtext::push_i64(out, n.i); return;
    case json::NumberKind::F64: ql_base::numtext::push_rendered(out, n.f); return;
  }
}

// One value re-written in plain form; false to fall back.
bool transcode(json::PullReader& r, std::string& out) {
  auto next = r.peek();
  if (!next) return false;
  switch (*next) {
    case json::Next::Null:
      if (!r.read_null()) return false;
      out += "null";
      return true;
    case json::Next::Bool: {
      auto b = r.read_bool();
      if (!b) return false;
      out += *b ? "true" : "false";
      return true;
    }
    case json::Next::Number: {
      auto n = r.read_number();
      if (!n) return false;
      write_number(out, *n);
      return true;
    }
    case json::Next::String: {
      auto s = r.read_string();
      if (!s) return false;
      json::push_string(out, *s);
      return true;
    }
    case json::Next::Array: {
      if (!r.begin_array()) return false;
      out.push_back('[');
      for (bool first = true;; first = false) {
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) break;
        if (!first) out.push_back(',');
        if (!transcode(r, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Next::Object: {
      if (!r.begin_object()) return false;
      out.push_back('{');
      std::vector<std::string> keys;
      for (bool first = true;; first = false) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) break;
        // A repeated key (the tree path keeps its last value) or an object too large for this
        // linear check goes to the tree path.
        if (keys.size() == kMaxStreamedKeys) return false;
        for (const std::string& k : keys)
          if (k == **key) return false;
        keys.emplace_back(**key);
        if (!first) out.push_back(',');
        json::push_string(out, keys.back());
        out.push_back(':');
        if (!transcode(r, out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

// A flat array of unsigned integer literals written compactly (an "indices" array as every
// writer sends it) is already its own plain form: checked by the reader, it is copied as it is.
bool copy_plain_integer_array(std::string_view text, std::string& out) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c != ',' && static_cast<unsigned char>(c - '0') >= 10) return false;
  }
  json::PullReader r(text);
  if (!r.begin_array()) return false;
  bool plain = true;
  auto ended = r.number_values_in_array([&](const json::Number& n) { plain &= n.kind == json::NumberKind::U64; });
  if (!ended || !*ended || !plain || !r.finish()) return false;
  out.append(text);
  return true;
}

bool transcode_text(std::string_view text, std::string& out) {
  if (copy_plain_integer_array(text, out)) return true;
  json::PullReader r(text);
  return transcode(r, out);
}

struct Element {
  bool is_number = false;
  json::Number number;
  std::string_view raw;  // the source text of a non-number
};

enum class Fast { Written, Fallback, Failed };

// A mesh's "coordinates" value: whole triples, x and y numbers, each rewritten and finite, in
// the order the tree path checks them (the count first, then the triples in order). One pass:
// each triple is written as soon as it is complete, and a fault of a triple is only remembered
// until the count is known, so nothing but the triple at hand is held.
Fast write_coordinates(std::string_view text, const Affine& affine, std::string& out, std::string& error) {
  json::PullReader r(text);
  auto next = r.peek();
  if (!next) return Fast::Fallback;
  if (*next != json::Next::Array) {
    error = "`coordinates` must be a flat array";
    return Fast::Failed;
  }
  if (!r.begin_array()) return Fast::Fallback;
  out.push_back('[');
  Element triple[3];
  std::size_t count = 0;
  std::optional<std::string> fault;
  // After each element: a complete triple is written (z as it came), or its fault remembered.
  auto element_done = [&]() -> bool {
    if (++count % 3 != 0 || fault) return true;
    if (!triple[0].is_number) {
      fault = "a x ordinate is not a finite number";
      return true;
    }
    if (!triple[1].is_number) {
      fault = "a y ordinate is not a finite number";
      return true;
    }
    const double x = affine.x(triple[0].number.to_double());
    const double y = affine.y(triple[1].number.to_double());
    if (!std::isfinite(x) || !std::isfinite(y)) {
      fault = overflowed();
      return true;
    }
    if (count != 3) out.push_back(',');
    ql_base::numtext::push_rendered(out, x);
    out.push_back(',');
    ql_base::numtext::push_rendered(out, y);
    out.push_back(',');
    const Element& z = triple[2];  // never read, written as it came
    if (z.is_number) {
      write_number(out, z.number);
      return true;
    }
    return transcode_text(z.raw, out);
  };
  for (;;) {
    // Runs of numbers take the reader's fast loop; a number never fails element_done.
    auto ended = r.number_values_in_array([&](const json::Number& n) {
      Element& e = triple[count % 3];
      e.is_number = true;
      e.number = n;
      element_done();
    });
    if (!ended) return Fast::Fallback;
    if (*ended) break;
    // Another kind of element, at the cursor.
    auto raw = r.raw_value();
    if (!raw) return Fast::Fallback;
    Element& e = triple[count % 3];
    e.is_number = false;
    e.raw = *raw;
    if (!element_done()) return Fast::Fallback;
  }
  if (count % 3 != 0) {
    error = "coordinate array length " + std::to_string(count) + " is not a multiple of 3";
    return Fast::Failed;
  }
  if (fault) {
    error = std::move(*fault);
    return Fast::Failed;
  }
  out.push_back(']');
  return Fast::Written;
}

// A whole entry when it is a mesh object without repeated keys; anything else falls back.
Fast write_mesh_entry(std::string_view text, const Affine& affine, std::string& out,
                      std::string& error) {
  json::PullReader r(text, json::PullOptions{json::Numbers::GrammarOnly});
  auto next = r.peek();
  if (!next || *next != json::Next::Object) return Fast::Fallback;
  if (!r.begin_object()) return Fast::Fallback;
  std::vector<std::pair<std::string, std::string_view>> members;
  bool coordinates = false, indices = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Fast::Fallback;
    if (!*key) break;
    if (members.size() == kMaxStreamedKeys) return Fast::Fallback;
    for (const auto& m : members)
      if (m.first == **key) return Fast::Fallback;
    members.emplace_back(std::string(**key), std::string_view());
    coordinates |= members.back().first == "coordinates";
    indices |= members.back().first == "indices";
    auto raw = r.raw_value();
    if (!raw) return Fast::Fallback;
    members.back().second = *raw;
  }
  if (!r.finish() || !coordinates || !indices) return Fast::Fallback;
  out.push_back('{');
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (m != 0) out.push_back(',');
    json::push_string(out, members[m].first);
    out.push_back(':');
    if (members[m].first == "coordinates") {
      Fast f = write_coordinates(members[m].second, affine, out, error);
      if (f != Fast::Written) return f;
    } else if (!transcode_text(members[m].second, out)) {
      return Fast::Fallback;
    }
  }
  out.push_back('}');
  return Fast::Written;
}

}  // namespace

std::optional<ReanchorError> whole_document_error(std::string_view text) {
  if (auto ok = json::validate(text); !ok) return ReanchorError::not_json(ok.error().message());
  return std::nullopt;
}

std::expected<std::string, ReanchorError> reanchor_document(std::string_view text, double lon0, double lat0,
                                                            double lon1, double lat1) {
  auto entries = raw_entries(text);
  if (!entries) {
    if (auto whole = whole_document_error(text)) return std::unexpected(std::move(*whole));
    if (auto ok = check_origins(lon0, lat0, lon1, lat1); !ok) return std::unexpected(ok.error());
    if (!is_object_document(text)) return std::unexpected(ReanchorError::not_a_document());
    return std::unexpected(ReanchorError::not_json(entries.error().message()));
  }
  auto affine = frame_affine(lon0, lat0, lon1, lat1);
  if (!affine) {
    if (auto whole = whole_document_error(text)) return std::unexpected(std::move(*whole));
    return std::unexpected(affine.error());
  }

  // A failure inside an entry gives way to the whole document's own fault, if it has one.
  auto entry_failure = [&](ReanchorError e) -> std::unexpected<ReanchorError> {
    if (auto whole = whole_document_error(text)) return std::unexpected(std::move(*whole));
    return std::unexpected(std::move(e));
  };

  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.push_back('{');
  std::string error;
  bool first = true;
  for (const RawEntry& entry : *entries) {
    if (!first) out.push_back(',');
    first = false;
    json::push_string(out, entry.key);
    out.push_back(':');
    const std::size_t mark = out.size();
    switch (write_mesh_entry(entry.text, *affine, out, error)) {
      case Fast::Written: continue;
      case Fast::Failed: return entry_failure(ReanchorError::bad_mesh(entry.key, std::move(error)));
      case Fast::Fallback: out.resize(mark); break;
    }
    auto value = json::parse(entry.text);
    if (!value) return entry_failure(ReanchorError::not_json(value.error().message()));
    if (auto ok = reanchor_entry(entry.key, *value, *affine); !ok) return entry_failure(std::move(ok.error()));
    json::write_plain(out, *value);
  }
  out.push_back('}');
  return out;
}

}  // namespace ql_geo::reanchor::stream
