#include "ql_geo/geo_hash_config/geo_hash_config.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/geo_hash_config_float/float_text.hpp"

namespace ql_geo::geo_hash_config {

namespace json = ql_base::json;
namespace nt = ql_base::numtext;

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

inline std::size_t slot_of(std::uint64_t bits, std::size_t mask) {
  bits ^= bits >> 33;
  bits *= 0xff51afd7ed558ccdull;
  bits ^= bits >> 33;
  return static_cast<std::size_t>(bits) & mask;
}

}  // namespace

void push_float_text(std::string& out, double x) {
  const double p = x * 1000000.0;
  const double t = std::isinf(p) ? x : std::round(p) / 1000000.0;
  if (t - std::trunc(t) == 0.0) {
    if (t >= -kTwo63 && t < kTwo63) {
      nt::push_i64(out, static_cast<std::int64_t>(t));  // -0.0 gives 0
      return;
    }
    if (t >= kTwo63 && t < kTwo64) {
      nt::push_u64(out, static_cast<std::uint64_t>(t));
      return;
    }
  }
  // t is finite: x is, and the rounding of a finite product stays finite.
  out += *geo_hash_config_float::canonical_float_text(t);
}

void NumberMemo::push(std::string& out, double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(bits, mask);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.length == 0) break;
      if (s.bits == bits) {
        out.append(s.text, s.length);
        return;
      }
    }
  }
  const std::size_t at = out.size();
  push_float_text(out, x);
  if (entries_ >= kMaxEntries) return;
  const std::size_t length = out.size() - at;
  if (length > sizeof(Slot::text)) return;  // never: the longest text is 24 bytes
  if ((entries_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(bits, mask);
  while (slots_[i].length != 0) i = (i + 1) & mask;
  Slot& s = slots_[i];
  s.bits = bits;
  s.length = static_cast<std::uint8_t>(length);
  std::memcpy(s.text, out.data() + at, length);
  ++entries_;
}

void NumberMemo::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{0, 0, {}});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.length == 0) continue;
    std::size_t i = slot_of(s.bits, mask);
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void write_canonical(const json::Value& value, std::string& out, NumberMemo& memo) {
  switch (value.kind()) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case json::Kind::U64: nt::push_u64(out, value.as_u64()); return;
    case json::Kind::I64: nt::push_i64(out, value.as_i64()); return;
    case json::Kind::F64: memo.push(out, value.as_f64()); return;
    case json::Kind::String: json::push_string(out, value.as_string()); return;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_canonical(element, out, memo);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      const auto& members = value.as_object();
      std::vector<const json::Member*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // std::string orders by unsigned bytes, a prefix first: UTF-8 code-point order.
      std::sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const json::Member* m : order) {
        if (!first) out += ',';
        first = false;
        json::push_string(out, m->key);
        out += ':';
        write_canonical(m->value, out, memo);
      }
      out += '}';
      return;
    }
  }
}

ql_base::digest::Sha256 config_digest(const json::Value& value, std::size_t capacity) {
  std::string text;
  text.reserve(capacity);
  NumberMemo memo;
  write_canonical(value, text, memo);
  geo_hash::Preimage pre(geo_hash::kConfigTag);
  pre.framed(text);
  return pre.finish();
}

std::string config_hash_value(const json::Value& value, std::size_t capacity) {
  return geo_hash::hex_lower(config_digest(value, capacity));
}

}  // namespace ql_geo::geo_hash_config
