/*
 * Reads a host reuse state either from a parsed JSON value (parse_reuse_state) or straight from
 * text with a pull reader (read_reuse_state_fast), which gives up, rather than erring, on anything
 * the value route must settle. plan_geometry_reuse first validates the state against the group
 * registry. It then picks the best live known document whose every group matches the current
 * hashes. Failing that, it builds an upload of the reusable groups, taking every one when
 * state.fresh() holds and otherwise only those whose hash equals the one in last_hashes. The sized
 * variant sets aside groups under GROUP_INLINE_SIZE before planning and merges them back into a
 * sorted inline list; plan_json writes the result as compact JSON.
 */
#include "ql_geo/geometry_reuse/geometry_reuse.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::geometry_reuse {

namespace json = ql_base::json;
namespace gg = ql_schemas::geometry_groups;

// The kind picks a fixed prefix and text_ supplies the name, key, field or reader text it
// concerns.
std::string ReusePlanError::message() const {
  switch (kind_) {
    case Kind::UnknownCurrentGroup: return "unknown current geometry group: " + text_;
    case Kind::UnknownStateGroup: return "unknown geometry group in reuse state: " + text_;
    case Kind::MalformedState: return "malformed reuse state schema_version=1: " + text_;
    case Kind::NonFiniteTimestamp: return "reuse timestamp must be finite: " + text_;
    case Kind::DocumentWithoutGroups: return "known document has no groups: " + text_;
    case Kind::ConflictingGroupMaps: return "conflicting group maps for known document key: " + text_;
  }
  // Reached only for a Kind value outside the enumerators, since every enumerator returns above.
  return {};
}

const gg::GeometryGroup* group_spec(std::string_view name) noexcept { return gg::find_group(name); }

bool reusable(std::string_view name) noexcept {
  const gg::GeometryGroup* g = group_spec(name);
  // A group needs a registry row, the referenceable flag and a hash kind other than None;
  // "ground-materials" is excluded by name whatever its row says.
  return g && g->referenceable && g->hashed != gg::HashKind::None && name != "ground-materials";
}

// ---- reading the state ----

namespace {

using Fault = std::unexpected<ReusePlanError>;

Fault malformed(std::string text) { return Fault(ReusePlanError::malformed_state(std::move(text))); }
Fault wrong_type(const json::Value& v, std::string_view expected) {
  return malformed(json::invalid_type_text(json::Unexpected::of(v), expected));
}

// A key given twice keeps its last value through insert_or_assign; the fast reader refuses
// repeated keys instead, so it never disagrees with this.
std::expected<std::map<std::string, std::string>, ReusePlanError> read_string_map(const json::Value& v) {
  if (!v.is_object()) return wrong_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string()) return wrong_type(m.value, "a string");
    out.insert_or_assign(m.key, m.value.as_string());
  }
  return out;
}

// Any JSON number kind is accepted and converted to double; finiteness is checked later in
// validate.
std::expected<double, ReusePlanError> read_time(const json::Value& v) {
  if (!v.is_number()) return wrong_type(v, "f64");
  return v.to_double();
}

// Enumerator values are both the positions in kFieldNames and the element positions of the array
// form.
enum Field : std::uint8_t { kKey, kGroups, kAcknowledgedAt, kExpiresAt };
constexpr std::string_view kFieldNames[] = {"key", "groups", "acknowledged_at", "expires_at"};

// A field index outside 0–3 falls through the switch and changes nothing.
std::expected<void, ReusePlanError> read_field(KnownDocument& doc, int field, const json::Value& v) {
  switch (field) {
    case kKey:
      if (!v.is_string()) return wrong_type(v, "a string");
      doc.key = v.as_string();
      return {};
    case kGroups: {
      auto groups = read_string_map(v);
      if (!groups) return std::unexpected(groups.error());
      doc.groups = std::move(*groups);
      return {};
    }
    case kAcknowledgedAt:
    case kExpiresAt: {
      auto t = read_time(v);
      if (!t) return std::unexpected(t.error());
      (field == kAcknowledgedAt ? doc.acknowledged_at : doc.expires_at) = *t;
      return {};
    }
  }
  return {};
}

std::expected<KnownDocument, ReusePlanError> read_document(const json::Value& v) {
  KnownDocument doc;
  if (v.is_array()) {
    // Positional: each element in field order; a short array fails where it ends, a long one
    // after the fourth element.
    const auto& elements = v.as_array();
    for (int field = 0; field < 4; ++field) {
      if (static_cast<std::size_t>(field) >= elements.size())
        return malformed(json::invalid_length_text(elements.size(), "struct KnownDocument with 4 elements"));
      if (auto ok = read_field(doc, field, elements[static_cast<std::size_t>(field)]); !ok) return Fault(ok.error());
    }
    if (elements.size() > 4) return malformed(json::invalid_length_text(elements.size(), "fewer elements in array"));
    return doc;
  }
  // Object form: keys other than the four names are ignored, and a name given twice is read each
  // time, so its last value stays.
  if (!v.is_object()) return wrong_type(v, "struct KnownDocument");
  bool seen[4] = {false, false, false, false};
  for (const auto& m : v.as_object()) {
    for (int field = 0; field < 4; ++field) {
      if (m.key != kFieldNames[field]) continue;
      if (auto ok = read_field(doc, field, m.value); !ok) return Fault(ok.error());
      seen[field] = true;
    }
  }
  // When several fields are missing, the first in field order is the one reported, e.g. an object
  // with only "groups" reports "key".
  for (int field = 0; field < 4; ++field)
    if (!seen[field]) return malformed(json::missing_field_text(kFieldNames[field]));
  return doc;
}

}  // namespace

std::expected<ReuseState, ReusePlanError> parse_reuse_state(const json::Value& value) {
  const json::Value* version = value.find("schema_version");
  // The version must be an unsigned integer exactly 1, so 1.0 read as a double or a string "1"
  // yields the empty state, not an error.
  if (!version || version->kind() != json::Kind::U64 || version->as_u64() != 1) return ReuseState{};
  ReuseState state;
  // Absent "last_hashes" or "documents" leave those members as default-constructed; a repeated key
  // is read again and its last occurrence wins.
  for (const auto& m : value.as_object()) {
    if (m.key == "last_hashes") {
      auto hashes = read_string_map(m.value);
      if (!hashes) return std::unexpected(hashes.error());
      state.last_hashes = std::move(*hashes);
    } else if (m.key == "documents") {
      if (!m.value.is_array()) return wrong_type(m.value, "a sequence");
      // Clearing makes a repeated "documents" key replace the earlier list rather than append to
      // it.
      state.documents.clear();
      state.documents.reserve(m.value.as_array().size());
      for (const auto& element : m.value.as_array()) {
        auto doc = read_document(element);
        if (!doc) return std::unexpected(doc.error());
        state.documents.push_back(std::move(*doc));
      }
    }
  }
  return state;
}

// ---- the fast reading from text ----

namespace {

// Each reader gives false for anything the exact route must decide.
bool fast_string_map(json::PullReader& r, std::map<std::string, std::string>& out) {
  if (!r.begin_object()) return false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    // A null inner optional marks the end of the object, which ends the map successfully.
    if (!*key) return true;
    std::string name(**key);
    auto value = r.read_string();
    if (!value) return false;
    // A repeated key is refused here because the exact reader would keep its last value and this
    // map would keep the first.
    if (!out.emplace(std::move(name), std::string(*value)).second) return false;  // repeated key
  }
}

bool fast_time(json::PullReader& r, double& out) {
  auto n = r.read_number();
  if (!n) return false;
  out = n->to_double();
  return true;
}

// Indices follow kFieldNames: 0 key, 1 groups, 2 acknowledged_at, and every other index
// expires_at.
bool fast_field(json::PullReader& r, KnownDocument& doc, int field) {
  switch (field) {
    case 0: {
      auto key = r.read_string();
      if (!key) return false;
      doc.key.assign(*key);
      return true;
    }
    case 1: return fast_string_map(r, doc.groups);
    case 2: return fast_time(r, doc.acknowledged_at);
    default: return fast_time(r, doc.expires_at);
  }
}

bool fast_document(json::PullReader& r, KnownDocument& doc) {
  auto next = r.peek();
  if (!next) return false;
  if (*next == json::Next::Array) {
    if (!r.begin_array()) return false;
    for (int field = 0; field < 4; ++field) {
      auto more = r.next_element();
      // An absent element (false) means the array ended before the fourth field, e.g. a
      // three-element array fails here at field 3.
      if (!more || !*more || !fast_field(r, doc, field)) return false;
    }
    auto more = r.next_element();
    // After four fields the array must close, so a fifth element returns false for the exact route
    // to report.
    return more && !*more;
  }
  if (*next != json::Next::Object || !r.begin_object()) return false;
  bool seen[4] = {false, false, false, false};
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    int field = -1;
    for (int f = 0; f < 4; ++f)
      if (**key == kFieldNames[f]) field = f;
    if (field < 0) {
      // Unknown keys are skipped whole, matching the exact route, which ignores them.
      if (!r.skip_value()) return false;
      continue;
    }
    // A known field seen twice returns false, since the exact route would take its last value.
    if (seen[field] || !fast_field(r, doc, field)) return false;
    seen[field] = true;
  }
  return seen[0] && seen[1] && seen[2] && seen[3];
}

}  // namespace

// Every rejection returns nullopt so the caller can rerun the exact route and get either the empty
// state or its error with the right precedence.
std::optional<ReuseState> read_reuse_state_fast(std::string_view text) {
  json::PullReader r(text);
  if (!r.begin_object()) return std::nullopt;
  ReuseState state;
  bool version = false, hashes = false, documents = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "schema_version") {
      auto n = r.read_number();
      // A schema_version that is not the integer 1, or that appears twice, returns nullopt, after
      // which the exact route gives the empty state or its own verdict.
      if (version || !n || n->kind != json::NumberKind::U64 || n->u != 1) return std::nullopt;
      version = true;
    } else if (**key == "last_hashes") {
      if (hashes || !fast_string_map(r, state.last_hashes)) return std::nullopt;
      hashes = true;
    } else if (**key == "documents") {
      if (documents || !r.begin_array()) return std::nullopt;
      documents = true;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::nullopt;
        if (!*more) break;
        KnownDocument doc;
        if (!fast_document(r, doc)) return std::nullopt;
        state.documents.push_back(std::move(doc));
      }
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // Without a version the exact route gives the empty state; finish also lets the reader reject
  // trailing text.
  if (!version || !r.finish()) return std::nullopt;
  return state;
}

// ---- planning ----

namespace {

// The IEEE 754 total order as a signed integer key: -NaN < -inf < … < -0.0 < +0.0 < … < +NaN.
std::int64_t total_order_key(double x) {
  // For a negative double the arithmetic shift gives all ones, which shifted right once as
  // unsigned becomes 0x7FFF…F; the XOR then flips every bit but the sign and so reverses the order
  // of negatives. Non-negative values are XORed with zero. Example: -0.0 has bits INT64_MIN and
  // maps to -1, while +0.0 maps to 0.
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Whether a ranks before b: more groups, then the later acknowledgement, then the smaller key.
bool ranks_before(const KnownDocument& a, const KnownDocument& b) {
  // Group count decides first, e.g. a document with 3 groups outranks one with 2 whatever their
  // times.
  if (a.groups.size() != b.groups.size()) return a.groups.size() > b.groups.size();
  const auto ta = total_order_key(a.acknowledged_at), tb = total_order_key(b.acknowledged_at);
  // Times compare through the bit key; validate has already rejected non-finite acknowledged_at
  // values before any ranking.
  if (ta != tb) return ta > tb;
  return a.key < b.key;
}

// Checks run in a fixed order and the first fault wins: now, current names, last_hashes names,
// then per document in list order its groups, timestamps, group names and key conflict.
std::expected<void, ReusePlanError> validate(const GroupHashes& current, const ReuseState& state, double now) {
  if (!std::isfinite(now)) return std::unexpected(ReusePlanError::non_finite_timestamp("now"));
  for (const auto& [name, hash] : current)
    if (!group_spec(name)) return std::unexpected(ReusePlanError::unknown_current_group(name));
  for (const auto& [name, hash] : state.last_hashes)
    if (!group_spec(name)) return std::unexpected(ReusePlanError::unknown_state_group(name));
  // The first document of each key: every later one with that key must hold the same map.
  std::unordered_map<std::string_view, const KnownDocument*> first_of_key;
  first_of_key.reserve(state.documents.size());
  for (const auto& doc : state.documents) {
    if (doc.groups.empty()) return std::unexpected(ReusePlanError::document_without_groups(doc.key));
    if (!std::isfinite(doc.acknowledged_at)) return std::unexpected(ReusePlanError::non_finite_timestamp("acknowledged_at"));
    if (!std::isfinite(doc.expires_at)) return std::unexpected(ReusePlanError::non_finite_timestamp("expires_at"));
    for (const auto& [name, hash] : doc.groups)
      if (!group_spec(name)) return std::unexpected(ReusePlanError::unknown_state_group(name));
    auto [at, inserted] = first_of_key.try_emplace(doc.key, &doc);
    // Repeated keys are allowed when their maps are equal; their timestamps may differ.
    if (!inserted && at->second->groups != doc.groups)
      return std::unexpected(ReusePlanError::conflicting_group_maps(doc.key));
  }
  return {};
}

// The current hashes may hold extra groups; those go inline in the plan. Every group of the
// document must be reusable and carry exactly the current hash.
bool is_candidate(const KnownDocument& doc, const GroupHashes& current) {
  for (const auto& [name, hash] : doc.groups) {
    if (!reusable(name)) return false;
    const auto it = current.find(name);
    if (it == current.end() || it->second != hash) return false;
  }
  return true;
}

}  // namespace

std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse(const GroupHashes& current, const ReuseState& given,
                                                             double now) {
  static const ReuseState kEmpty{};
  // A given state whose schema_version is not 1 is planned as the empty state, with no error.
  const ReuseState& state = given.schema_version == 1 ? given : kEmpty;
  if (auto ok = validate(current, state, now); !ok) return std::unexpected(ok.error());

  // The first live candidate in list order that nothing ranks before (a stable sort's first).
  const KnownDocument* chosen = nullptr;
  for (const auto& doc : state.documents) {
    // Expiry is strict: with now = 100, a document expiring at 100 is already dead.
    if (!(doc.expires_at > now) || !is_candidate(doc, current)) continue;
    // Only a strictly better document replaces the chosen one, so among equally ranked documents
    // the first in list order stays.
    if (!chosen || ranks_before(doc, *chosen)) chosen = &doc;
  }

  ReusePlan plan;
  if (chosen) {
    plan.reference = chosen->key;
    for (const auto& [name, hash] : current)
      if (!chosen->groups.contains(name)) plan.inline_groups.push_back(name);
    return plan;
  }
  NewDocument upload;
  for (const auto& [name, hash] : current) {
    bool take = false;
    // A non-reusable group always goes inline, fresh state or not.
    if (reusable(name)) {
      if (state.fresh()) {
        take = true;
      } else {
        const auto it = state.last_hashes.find(name);
        // Example: current {a: "h1"} with last_hashes {a: "h1"} uploads a; last_hashes {a: "h0"}
        // or no entry for a sends a inline.
        take = it != state.last_hashes.end() && it->second == hash;
      }
    }
    if (take)
      upload.groups.emplace(name, hash);
    else
      plan.inline_groups.push_back(name);
  }
  // An empty upload is left out, so upload stays unset when every group goes inline.
  if (!upload.groups.empty()) plan.upload = std::move(upload);
  return plan;
}

std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse_sized_json(const GroupHashes& current,
                                                                        const GroupSizes& sizes,
                                                                        const json::Value& state_value, double now) {
  // A value that is not a version-1 state becomes the empty state; only a malformed version-1
  // state stops here.
  auto state = parse_reuse_state(state_value);
  if (!state) return std::unexpected(state.error());
  return plan_geometry_reuse_sized(current, sizes, *state, now);
}

std::expected<ReusePlan, ReusePlanError> plan_geometry_reuse_sized(const GroupHashes& current, const GroupSizes& sizes,
                                                                   const ReuseState& state, double now) {
  // Names are checked before the split because small groups never reach the check inside
  // plan_geometry_reuse.
  for (const auto& [name, hash] : current)
    if (!group_spec(name)) return std::unexpected(ReusePlanError::unknown_current_group(name));
  GroupHashes large;
  std::vector<std::string> small;
  for (const auto& [name, hash] : current) {
    const auto it = sizes.find(name);
    // A group without a size counts as large, and the bound is exclusive: 4194303 bytes is small,
    // 4194304 is large.
    if (it != sizes.end() && it->second < GROUP_INLINE_SIZE)
      small.push_back(name);
    else
      large.emplace(name, hash);
  }
  auto plan = plan_geometry_reuse(large, state, now);
  if (!plan) return std::unexpected(plan.error());
  plan->inline_groups.insert(plan->inline_groups.end(), small.begin(), small.end());
  // Both parts are merged and then sorted, so the list is in name order whichever part each group
  // came from.
  std::sort(plan->inline_groups.begin(), plan->inline_groups.end());
  return plan;
}

std::string plan_json(const ReusePlan& plan) {
  std::string out = "{\"reference\":";
  if (plan.reference)
    json::push_string(out, *plan.reference);
  else
    out += "null";
  out += ",\"inline_groups\":[";
  for (std::size_t i = 0; i < plan.inline_groups.size(); ++i) {
    if (i) out += ',';
    json::push_string(out, plan.inline_groups[i]);
  }
  out += "],\"upload\":";
  if (plan.upload) {
    out += "{\"groups\":{";
    bool first = true;
    // Upload groups come out in the map's key order.
    for (const auto& [name, hash] : plan.upload->groups) {
      if (!first) out += ',';
      first = false;
      json::push_string(out, name);
      out += ':';
      json::push_string(out, hash);
    }
    out += "}}";
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace ql_geo::geometry_reuse
