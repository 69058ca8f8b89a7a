#include "ql_simprep/interior_parts/artifact.hpp"

#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/structure.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/wire_index/wire_index.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"
#include "ql_simprep/site_artifacts/body.hpp"
#include "ql_simprep/site_artifacts/interior.hpp"

namespace ql_simprep::interior_parts::artifact {

namespace json = ql_base::json;
namespace enc = site_artifacts::encode;

namespace {

using json::Error;
using json::PullReader;
template <class T>
using Read = std::expected<T, Error>;

constexpr std::string_view kGroups[] = {"barriers",         "openings",        "spatialVolumes",
                                        "sensor-surfaces", "context-geometry", "ground-geometry"};
constexpr std::string_view kDeferred[] = {"context",          "buildings",        "vegetation",
                                          "geometries",       "ground_geometry",  "sensor_surfaces",
                                          "context_geometry", "ground-materials", "vegetation-instances"};

template <std::size_t N>
bool among(std::string_view key, const std::string_view (&set)[N]) {
  for (auto k : set)
    if (k == key) return true;
  return false;
}

// An object's members as the tree reader holds them: a key given twice keeps the place of its
// first occurrence and its last value. Small objects are searched in place; larger ones through
// an index, so repeated keys stay linear.
class ObjectBuilder {
 public:
  // The member slot for `key`, fresh or the earlier one with that key.
  json::Value& slot(std::string_view key) {
    if (index_.empty() && members_.size() < 16) {
      for (auto& m : members_)
        if (m.key == key) return m.value;
      members_.push_back(json::Member{std::string(key), json::Value()});
      if (members_.size() == 16)
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].key, i);
      return members_.back().value;
    }
    auto [it, fresh] = index_.try_emplace(std::string(key), members_.size());
    if (fresh) members_.push_back(json::Member{std::string(key), json::Value()});
    return members_[it->second].value;
  }
  json::Value take() { return json::Value(std::move(members_)); }

 private:
  json::Object members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The six arm members of a payload, as the last of each name left them.
struct Arms {
  std::optional<json::Value> coordinates_encoding, indices_encoding;
  // "coordinates": absent, not an array, or an array (all elements numbers or not).
  bool c_present = false, c_array = false, c_empty = true, c_numbers = true;
  std::vector<double> c;
  bool i_present = false, i_array = false, i_empty = true;
  std::optional<std::string> i_fault;  // the index reader's text for the first refused element
  std::vector<std::uint32_t> i;
  struct Bin {
    bool present = false, is_string = false;
    std::string_view text;
    std::string owned;  // the decoded text when the literal has escapes
    std::string_view view() const { return owned.empty() ? text : std::string_view(owned); }
  } cb, ib;
};

Read<void> read_coordinates(PullReader& r, Arms& a) {
  a.c_present = true;
  a.c.clear();
  a.c_empty = true;
  a.c_numbers = true;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  a.c_array = *next == json::Next::Array;
  if (!a.c_array) return r.skip_value();
  if (auto e = r.begin_array(); !e) return e;
  for (;;) {
    auto done = r.number_values_in_array([&](const json::Number& n) { a.c.push_back(n.to_double()); });
    if (!a.c.empty()) a.c_empty = false;
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) break;
    a.c_numbers = false;
    a.c_empty = false;
    if (auto e = r.skip_value(); !e) return e;
  }
  if (!a.c_numbers) a.c.clear();
  return {};
}

json::Value number_value(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::U64: return json::Value(n.u);
    case json::NumberKind::I64: return json::Value(n.i);
    case json::NumberKind::F64: return json::Value(n.f);
  }
  return json::Value();
}

Read<void> read_indices(PullReader& r, Arms& a) {
  a.i_present = true;
  a.i.clear();
  a.i_fault.reset();
  a.i_empty = true;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  a.i_array = *next == json::Next::Array;
  if (!a.i_array) return r.skip_value();
  if (auto e = r.begin_array(); !e) return e;
  for (;;) {
    auto done = r.number_values_in_array([&](const json::Number& n) {
      a.i_empty = false;
      if (a.i_fault) return;
      if (n.kind == json::NumberKind::U64 && n.u <= 0xFFFFFFFFull)
        a.i.push_back(static_cast<std::uint32_t>(n.u));
      else
        a.i_fault = ql_geo::wire_index::index_from_json(number_value(n)).error().message();
    });
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) break;
    a.i_empty = false;
    auto v = json::read_value(r);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!a.i_fault) a.i_fault = ql_geo::wire_index::index_from_json(*v).error().message();
  }
  return {};
}

Read<void> read_bin(PullReader& r, Arms::Bin& b) {
  b = Arms::Bin{};
  b.present = true;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  b.is_string = *next == json::Next::String;
  if (!b.is_string) return r.skip_value();
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  const std::string_view lit = raw->substr(1, raw->size() - 2);
  if (lit.find('\\') == std::string_view::npos) {
    b.text = lit;
    return {};
  }
  PullReader again(*raw);
  auto s = again.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  b.owned.assign(*s);
  if (b.owned.empty()) b.text = {};  // an escaped empty text is still the empty text
  return {};
}

// The payload object: the six arm members captured, every other member kept.
Read<void> read_payload(PullReader& r, ObjectBuilder& payload, Arms& a) {
  if (auto e = r.begin_object(); !e) return e;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    const std::string_view k = **key;
    Read<void> done;
    if (k == "coordinates") {
      done = read_coordinates(r, a);
    } else if (k == "indices") {
      done = read_indices(r, a);
    } else if (k == "coordinates_bin") {
      done = read_bin(r, a.cb);
    } else if (k == "indices_bin") {
      done = read_bin(r, a.ib);
    } else if (k == "coordinates_bin_encoding" || k == "indices_bin_encoding") {
      const bool coords = k == "coordinates_bin_encoding";
      auto v = json::read_value(r);
      if (!v) return std::unexpected(std::move(v.error()));
      (coords ? a.coordinates_encoding : a.indices_encoding) = std::move(*v);
    } else {
      json::Value& slot = payload.slot(k);
      auto v = json::read_value(r);
      if (!v) return std::unexpected(std::move(v.error()));
      slot = std::move(*v);
    }
    if (!done) return done;
  }
}

// What one entity of the five entity groups came to: its mesh, or the refusal of its payload.
struct Entity {
  enc::MeshIn mesh;
  std::optional<std::string> fault;
};

std::optional<std::string> decide(Arms& a, enc::MeshIn& m) {
  auto raw = [](const std::optional<json::Value>& v) { return !v || (v->is_string() && v->as_string() == "raw"); };
  if (!raw(a.coordinates_encoding)) return "coordinates_bin_encoding other than raw";
  if (!raw(a.indices_encoding)) return "indices_bin_encoding other than raw";
  const bool C = a.c_present, CB = a.cb.present, I = a.i_present, IB = a.ib.present;
  auto packed = [](const Arms::Bin& b, auto&& put) -> std::optional<std::string> {
    auto words = site_artifacts::interior::scalars(b.view());
    if (!words) return std::move(words.error());
    put(*words);
    return std::nullopt;
  };
  if (C) {
    if (!I && !IB) return "one mesh arm without the other";
    if (!a.c_array || a.c_empty || CB) return "coordinates need one non-empty arm";
    if (!a.c_numbers) return "coordinates must be finite numbers";
    m.coordinates = std::move(a.c);
  } else if (!I) {
    if (CB != IB) return "one mesh arm without the other";
    if (!CB) return std::nullopt;  // no arms: an empty mesh
  } else if (!CB) {
    return "one mesh arm without the other";
  }
  if (!C) {
    if (!a.cb.is_string) return "coordinates need one non-empty arm";
    auto e = packed(a.cb, [&](const std::vector<std::uint32_t>& w) {
      m.coordinates.resize(w.size());
      for (std::size_t k = 0; k < w.size(); ++k) m.coordinates[k] = std::bit_cast<float>(w[k]);
    });
    if (e) return e;
  }
  if (I) {
    if (!a.i_array || a.i_empty || IB) return "indices need one non-empty arm";
    if (a.i_fault) return *a.i_fault;
    m.indices = std::move(a.i);
  } else {
    if (!a.ib.is_string) return "indices need one non-empty arm";
    auto e = packed(a.ib, [&](const std::vector<std::uint32_t>& w) { m.indices = w; });
    if (e) return e;
  }
  return std::nullopt;
}

// One entity object of an entity group, read member by member: its geometry's payload arms go
// straight into the mesh, everything else into the attributes.
Read<Entity> read_entity(PullReader& r) {
  Entity out;
  ObjectBuilder entity;
  // The last "geometry" member decides; so does the last "payload" inside it.
  std::optional<ObjectBuilder> geometry;
  std::optional<ObjectBuilder> payload;
  Arms arms;
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key != "geometry") {
      json::Value& slot = entity.slot(**key);
      auto v = json::read_value(r);
      if (!v) return std::unexpected(std::move(v.error()));
      slot = std::move(*v);
      continue;
    }
    entity.slot("geometry");
    geometry.reset();
    payload.reset();
    arms = Arms{};
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != json::Next::Object) {
      auto v = json::read_value(r);
      if (!v) return std::unexpected(std::move(v.error()));
      entity.slot("geometry") = std::move(*v);
      continue;
    }
    geometry.emplace();
    if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
    for (;;) {
      auto gkey = r.next_key();
      if (!gkey) return std::unexpected(std::move(gkey.error()));
      if (!*gkey) break;
      json::Value& slot = geometry->slot(**gkey);
      if (**gkey != "payload") {
        auto v = json::read_value(r);
        if (!v) return std::unexpected(std::move(v.error()));
        slot = std::move(*v);
        continue;
      }
      payload.reset();
      arms = Arms{};
      auto pnext = r.peek();
      if (!pnext) return std::unexpected(std::move(pnext.error()));
      if (*pnext != json::Next::Object) {
        auto v = json::read_value(r);
        if (!v) return std::unexpected(std::move(v.error()));
        slot = std::move(*v);
        continue;
      }
      payload.emplace();
      if (auto e = read_payload(r, *payload, arms); !e) return std::unexpected(std::move(e.error()));
    }
  }
  if (geometry) {
    if (payload) {
      if (auto fault = decide(arms, out.mesh)) {
        out.fault = std::move(fault);
        return out;
      }
      geometry->slot("payload") = payload->take();
    }
    entity.slot("geometry") = geometry->take();
  }
  out.mesh.attributes = entity.take();
  return out;
}

// What one entity came to: a fault of the JSON text (position inside the entity), the refusal
// of its mesh rules, or its mesh.
struct EntityRead {
  std::optional<Error> syntax;
  std::optional<std::string> fault;
  enc::MeshIn mesh;
};

EntityRead read_one(std::string_view group, const std::string& id, std::string_view text) {
  EntityRead out;
  PullReader r(text);
  if (group == "ground-geometry") {
    auto v = json::read_value(r);
    if (!v) {
      out.syntax = std::move(v.error());
      return out;
    }
    if (auto e = r.finish(); !e) {
      out.syntax = std::move(e.error());
      return out;
    }
    auto mesh = site_artifacts::body::mesh_from_value_with_bool(group, id, *v, false);
    if (mesh)
      out.mesh = std::move(*mesh);
    else
      out.fault = std::move(mesh.error());
    return out;
  }
  auto next = r.peek();
  if (!next) {
    out.syntax = std::move(next.error());
    return out;
  }
  if (*next != json::Next::Object) {
    if (auto e = r.skip_value(); !e)
      out.syntax = std::move(e.error());
    else if (auto f = r.finish(); !f)
      out.syntax = std::move(f.error());
    else
      out.fault = std::string(group) + " entity " + id + " must be an object";
    return out;
  }
  auto read = read_entity(r);
  if (!read) {
    out.syntax = std::move(read.error());
    return out;
  }
  if (auto e = r.finish(); !e) {
    out.syntax = std::move(e.error());
    return out;
  }
  out.mesh = std::move(read->mesh);
  if (read->fault) out.fault = std::string(group) + " entity " + id + ": " + *read->fault;
  return out;
}

// The reader's error at `inner` (a position inside `part`, a slice of `whole`) told from the
// first byte of `whole`.
std::string relocate(const Error& inner, std::string_view whole, std::string_view part) {
  std::size_t at = 0;
  if (inner.line > 1) {
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < part.size() && line < inner.line; ++i)
      if (part[i] == '\n') {
        ++line;
        at = i + 1;
      }
  }
  at += inner.column;
  const std::size_t offset = static_cast<std::size_t>(part.data() - whole.data()) + at;
  return json::error_at(whole, offset, inner.description).message();
}

// One geometry group read into its meshes, as a reader of the whole group value would: a fault of
// the JSON text anywhere in it comes first (positions from the value's first byte), then the
// first refused entity; an entity key given twice keeps its first place and its last value.
std::expected<std::vector<enc::MeshIn>, std::string> read_group(const plan::NestedEntry& g) {
  if (!g.members) {
    if (auto v = json::validate(g.value); !v) return std::unexpected(v.error().message());
    return std::unexpected(g.key + " must be an object");
  }
  const plan::RawEntries& entities = *g.members;
  std::vector<EntityRead> reads(entities.size());
  ql_base::parallel::for_each_index(entities.size(), [&](std::size_t i) {
    reads[i] = read_one(g.key, entities[i].key, entities[i].value);
  });
  for (std::size_t i = 0; i < reads.size(); ++i)
    if (reads[i].syntax) return std::unexpected(relocate(*reads[i].syntax, g.value, entities[i].value));
  std::vector<std::size_t> slots;
  std::unordered_map<std::string_view, std::size_t> where;
  slots.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto [it, fresh] = where.try_emplace(entities[i].key, slots.size());
    if (fresh)
      slots.push_back(i);
    else
      slots[it->second] = i;
  }
  std::vector<enc::MeshIn> meshes;
  meshes.reserve(slots.size());
  for (std::size_t i : slots) {
    if (reads[i].fault) return std::unexpected(std::move(*reads[i].fault));
    meshes.push_back(std::move(reads[i].mesh));
    meshes.back().id = entities[i].key;
  }
  return meshes;
}

PartsError geometry_error(std::string message) { return PartsError(std::move(message), "geometry"); }

// The quick split of a request that is well formed: members and geometry-group entities delimited
// by their brackets and quotes alone, each piece then checked by the reader (member values here,
// entities as they are read), so a request that passes is exactly one the full split accepts, with
// the same pieces. Anything unusual (a fault, a nesting the reader would refuse) gives nullopt and
// the caller takes the full split, which words the refusal.
class QuickSplit {
 public:
  explicit QuickSplit(std::string_view text) : t_(text) {}

  std::optional<std::vector<plan::NestedEntry>> run() {
    std::vector<plan::NestedEntry> out;
    ws();
    if (!take('{')) return std::nullopt;
    ws();
    if (!take('}')) {
      for (;;) {
        plan::NestedEntry e;
        if (!key(e.key) || !colon()) return std::nullopt;
        const bool group = among(e.key, kGroups);
        if (group && at('{')) {
          const std::size_t start = i_;
          plan::RawEntries entities;
          if (!object(entities)) return std::nullopt;
          e.value = t_.substr(start, i_ - start);
          e.members = std::move(entities);
        } else {
          // one container level for the request object
          auto v = value(126);
          if (!v || !json::scan(*v)) return std::nullopt;
          e.value = *v;
        }
        out.push_back(std::move(e));
        ws();
        if (take(',')) {
          ws();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  // Past the string literal at i_ (its quotes), without judging its contents.
  bool string() {
    if (!take('"')) return false;
    for (;;) {
      const void* q = std::memchr(t_.data() + i_, '"', t_.size() - i_);
      if (!q) return false;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - t_.data());
      std::size_t slashes = 0;
      while (end - slashes > i_ && t_[end - slashes - 1] == '\\') ++slashes;
      i_ = end + 1;
      if (slashes % 2 == 0) return true;
    }
  }
  bool key(std::string& out) {
    const std::size_t start = i_;
    if (!string()) return false;
    const std::string_view literal = t_.substr(start, i_ - start);
    if (literal.find('\\') == std::string_view::npos) {
      for (char c : literal)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
          json::PullReader r(literal);
          auto s = r.read_string();
          if (!s) return false;
          out.assign(*s);
          return true;
        }
      out.assign(literal.substr(1, literal.size() - 2));
      return true;
    }
    json::PullReader r(literal);
    auto s = r.read_string();
    if (!s) return false;
    out.assign(*s);
    return true;
  }
  bool colon() {
    ws();
    if (!take(':')) return false;
    ws();
    return true;
  }
  // The value at i_, delimited only; `depth` containers may still open inside it.
  std::optional<std::string_view> value(int depth) {
    const std::size_t start = i_;
    if (i_ >= t_.size()) return std::nullopt;
    const char c = t_[i_];
    if (c == '"') {
      if (!string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      // Sixteen bytes at a time past the numbers between brackets.
      const std::size_t end = json::structure::container_end(t_, i_, depth);
      if (end == json::structure::npos) return std::nullopt;
      i_ = end;
    } else {
      while (i_ < t_.size()) {
        const char b = t_[i_];
        if (b == ',' || b == '}' || b == ']' || b == ' ' || b == '\n' || b == '\t' || b == '\r') break;
        ++i_;
      }
      if (i_ == start) return std::nullopt;
    }
    return t_.substr(start, i_ - start);
  }
  // A group object: its entities delimited (each read and checked later, in full).
  bool object(plan::RawEntries& out) {
    if (!take('{')) return false;
    ws();
    if (take('}')) return true;
    for (;;) {
      plan::RawEntry e;
      if (!key(e.key) || !colon()) return false;
      // the request and the group object hold two levels already
      auto v = value(125);
      if (!v) return false;
      e.value = *v;
      out.push_back(std::move(e));
      ws();
      if (take(',')) {
        ws();
        continue;
      }
      return take('}');
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::expected<InteriorArtifact, PartsError> build(std::string_view model, std::vector<plan::NestedEntry>& members,
                                                  const enc::ArtifactLimits& limits);

}  // namespace

std::expected<InteriorArtifact, PartsError> interior_artifact(std::string_view request, std::string_view model,
                                                              const enc::ArtifactLimits& limits) {
  if (model != "daylight-factor")
    return std::unexpected(PartsError(std::string(model) + " has no interior binary route", "request"));
  // The quick split first; on any refusal the full split and read decide (and word) the answer, so
  // a request is answered as the Part's order of checks gives it.
  if (auto quick = QuickSplit(request).run()) {
    auto made = build(model, *quick, limits);
    if (made) return made;
  }
  // Geometry groups are split down to their entities in the same pass, so each entity can be read
  // on its own (on the pool) without a second pass over the group.
  auto members = plan::raw_entries_nested(request, "the request", [](std::string_view k) { return among(k, kGroups); });
  if (!members) return std::unexpected(std::move(members.error()));
  return build(model, *members, limits);
}

namespace {

std::expected<InteriorArtifact, PartsError> build(std::string_view model, std::vector<plan::NestedEntry>& members,
                                                  const enc::ArtifactLimits& limits) {
  enc::ArtifactInput input;
  input.preserve_shape = true;
  std::vector<plan::RawEntry> control;
  std::size_t control_size = 2;
  for (auto& m : members) {
    if (among(m.key, kDeferred))
      return std::unexpected(PartsError(
          m.key + " is not on the interior binary route yet; send the request as JSON", "request"));
    if (!among(m.key, kGroups)) {
      control_size += m.key.size() + m.value.size() + 4;
      control.push_back(plan::RawEntry{std::move(m.key), m.value});
      continue;
    }
    auto meshes = read_group(m);
    if (!meshes) return std::unexpected(geometry_error(std::move(meshes.error())));
    input.groups.emplace_back(m.key, std::move(*meshes));
    m.members.reset();
  }
  if (input.groups.empty())
    return std::unexpected(PartsError("the request has no " + std::string(model) + " geometry group", "geometry"));

  auto frame = enc::encode_frame(input, limits, true);
  if (!frame) return std::unexpected(geometry_error(std::move(frame.error())));
  input = {};
  if (frame->mesh_count > limits.max_meshes)
    return std::unexpected(geometry_error(std::to_string(frame->mesh_count) + " entities exceed the server's maxMeshes " +
                                          std::to_string(limits.max_meshes)));
  if (frame->metadata_byte_length > limits.max_metadata_bytes)
    return std::unexpected(geometry_error("the frame metadata exceeds the server's maxMetadataBytes"));

  InteriorArtifact out;
  out.control.reserve(control_size);
  plan::write_object(out.control, control);
  auto archived = enc::archive_frame(*frame);
  if (!archived) return std::unexpected(geometry_error(std::move(archived.error())));
  out.archive = std::move(*archived);
  return out;
}

}  // namespace

std::optional<std::vector<plan::NestedEntry>> detail::quick_split(std::string_view request) {
  return QuickSplit(request).run();
}

}  // namespace ql_simprep::interior_parts::artifact
