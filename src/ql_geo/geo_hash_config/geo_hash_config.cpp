#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "ql_geo/geo_hash_config/text_canonicaliser.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/geo_hash_config_float/float_text.hpp"
#include "ql_geo/geo_hash_config_float/push_rendered.hpp"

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

bool push_short_literal(std::string& out, std::string_view literal) {
  // Only [-]digits[.digits]: no exponent.
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  const bool negative = i == 1;
  const std::size_t int_begin = i;
  while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < literal.size() && literal[i] == '.') {
    frac_begin = ++i;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') ++i;
    frac_end = i;
  }
  if (i != literal.size() || int_end == int_begin) return false;
  const std::string_view int_part = literal.substr(int_begin, int_end - int_begin);
  const std::string_view frac = literal.substr(frac_begin, frac_end - frac_begin);
  if (frac.empty() && int_end - int_begin <= 18) {
    // An integer literal that fits both 64-bit ranges is written as it stands ("-0", a float
    // zero, as 0).
    if (negative && int_part == "0")
      out += '0';
    else
      out += literal;
    return true;
  }
  if (frac.size() > 6 || int_part.size() + frac.size() > 15) return false;
  // Below 2^32 with at most 6 decimals, the rounding to six decimals gives back the nearest
  // double x of the literal L: M = L * 1e6 is an integer below 2^52, and x * 1e6 lies within
  // 0.954 * 2^(k-33) of M (x in [2^k, 2^(k+1)), k <= 31), less than the spacing of the doubles at
  // M; so the product rounds to M or to a neighbour at most 1/4 away, round() gives M, and M / 1e6
  // rounds to x. From 2^32 up the product can land on M + 1/2 or M + 1 (4294967296.000011 gives
  // 4294967296.000012, 1294567890122.0 gives 1294567890121.9998): those literals take the
  // arithmetic. With at most 15 significant digits the shortest digits of x are the literal's own.
  if (int_part.size() > 10 || (int_part.size() == 10 && int_part >= "4294967296")) return false;
  if (frac.back() != '0' && (int_part != "0" || frac.find_first_not_of('0') <= 4)) {
    // Written as it stands: no trailing zero to drop, and (a fraction of "0." with at most four
    // zeros before its first digit) no exponent form. The common case, without rendering.
    out += literal;
    return true;
  }
  const std::size_t last_nonzero = frac.find_last_not_of('0');
  if (last_nonzero == std::string_view::npos) {
    // Integral: the integer part, without the sign of a zero.
    if (negative && int_part == "0")
      out += '0';
    else
      out.append(literal.substr(0, int_end));
    return true;
  }
  char digits[16];
  std::size_t n = 0;
  for (const char c : int_part) digits[n++] = c;
  for (std::size_t k = 0; k <= last_nonzero; ++k) digits[n++] = frac[k];
  std::size_t lead = 0;
  while (lead < n && digits[lead] == '0') ++lead;
  const int point = static_cast<int>(int_part.size()) - static_cast<int>(lead);
  geo_hash_config_float::push_rendered(out, negative, std::string_view(digits + lead, n - lead), point);
  return true;
}

namespace {

// Buffers kept by each thread between calls, while they stay small.
constexpr std::size_t kKeptBuffer = 16u << 20;

}  // namespace

std::expected<void, json::Error> write_canonical_text(std::string_view text, std::string& out, NumberMemo& memo,
                                                      bool building_attributes) {
  return detail::TextCanonicaliser(text, out, memo, building_attributes).run();
}

std::expected<std::string, std::variant<json::Error, NotAnObject>> config_hash_text(std::string_view text) {
  using Fault = std::variant<json::Error, NotAnObject>;
  {
    json::PullReader probe(text);
    auto next = probe.peek();
    if (!next) return std::unexpected(Fault(std::move(next.error())));
    if (*next != json::Next::Object) {
      // Any reading fault of the whole text comes first.
      if (auto ok = json::validate(text); !ok) return std::unexpected(Fault(std::move(ok.error())));
      return std::unexpected(Fault(NotAnObject{*next}));
    }
  }
  if (auto runs = canonical_runs_split(text, false)) {
    geo_hash::Preimage pre(geo_hash::kConfigTag);
    pre.u64(runs->size());
    for (const std::string_view r : runs->runs()) pre.bytes(r);
    return geo_hash::hex_lower(pre.finish());
  }
  thread_local std::string buffer;
  buffer.clear();
  buffer.reserve(text.size());
  NumberMemo memo;
  auto ok = write_canonical_text(text, buffer, memo);
  std::string identity;
  if (ok) {
    geo_hash::Preimage pre(geo_hash::kConfigTag);
    pre.framed(buffer);
    identity = geo_hash::hex_lower(pre.finish());
  }
  if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
  if (!ok) return std::unexpected(Fault(std::move(ok.error())));
  return identity;
}

}  // namespace ql_geo::geo_hash_config
