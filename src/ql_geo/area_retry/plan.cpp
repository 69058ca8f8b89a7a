// The retry plan of an area run: the schedule document read in one strict streaming pass, its
// repeated job keys merged on the way (an open-addressing hash table from key to entry, entries in
// order of first appearance, key bytes in one arena), then every merged key decided and the
// plan written compactly. Linear in the keys; no value tree.
#include <algorithm>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/area_retry/area_retry.hpp"

namespace ql_geo::area_retry {

namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;
using Status = std::expected<void, Error>;

// Ordinals decide how repeated keys merge: uncertain over failed over accepted.
enum class Outcome : std::uint8_t { Accepted = 0, Failed = 1, Uncertain = 2 };
enum class JobStatus : std::uint8_t { Completed = 0, Failed = 1 };

constexpr std::string_view kOutcomes[] = {"accepted", "failed", "uncertain"};
constexpr std::string_view kJobStatuses[] = {"completed", "failed"};
constexpr std::string_view kInputFields[] = {"runId", "freshRunId", "keys"};
constexpr std::string_view kKeyFields[] = {"key", "submit", "jobStatus", "attempt"};
constexpr std::string_view kVariant = "variant identifier";

struct Entry {
  std::size_t key_at;  // the key's bytes in the schedule's key arena
  std::size_t key_size;
  Outcome submit;
  std::optional<JobStatus> job;
  std::optional<std::uint32_t> attempt;
};

// One key state as read, before it merges into its entry.
struct KeyIn {
  std::string key;
  Outcome submit = Outcome::Accepted;
  std::optional<JobStatus> job;
  std::optional<std::uint32_t> attempt;
};

inline std::uint64_t hash_bytes(std::string_view s) noexcept {
  // FNV-1a over the bytes, then a final mix so that the low bits used as the slot vary.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

struct Schedule {
  std::optional<std::string> run_id;
  std::optional<std::string> fresh_run_id;
  // Distinct keys in order of first appearance; their bytes live one after another in `arena`.
  std::vector<Entry> entries;
  std::string arena;
  // Open addressing, at most half full: per slot the entry index + 1 (0 empty) in the low half
  // and the high half of the key's hash, which also places it; a probe that meets another key is
  // told apart without visiting its entry and bytes (two cache misses each in a large schedule),
  // and growing moves slots without hashing any key again.
  std::vector<std::uint64_t> slots = std::vector<std::uint64_t>(64, 0);

  std::string_view key(const Entry& e) const noexcept { return {arena.data() + e.key_at, e.key_size}; }

  static std::uint64_t tag(std::uint64_t h) noexcept { return h & 0xFFFFFFFF00000000ull; }

  void grow() {
    std::vector<std::uint64_t> bigger(slots.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t slot : slots) {
      if (slot == 0) continue;
      std::size_t at = (slot >> 32) & mask;
      while (bigger[at] != 0) at = (at + 1) & mask;
      bigger[at] = slot;
    }
    slots.swap(bigger);
  }

  void merge(KeyIn&& in) {
    const std::size_t mask = slots.size() - 1;
    const std::uint64_t h = hash_bytes(in.key);
    std::size_t at = (h >> 32) & mask;
    while (slots[at] != 0) {
      if (tag(slots[at]) != tag(h)) {
        at = (at + 1) & mask;
        continue;
      }
      Entry& e = entries[static_cast<std::uint32_t>(slots[at]) - 1];
      if (key(e) == in.key) {
        e.submit = std::max(e.submit, in.submit);
        if (!e.job) e.job = in.job;  // the first known job state stands
        if (in.attempt) e.attempt = e.attempt ? std::max(*e.attempt, *in.attempt) : *in.attempt;
        return;
      }
      at = (at + 1) & mask;
    }
    entries.push_back(Entry{arena.size(), in.key.size(), in.submit, in.job, in.attempt});
    arena += in.key;
    slots[at] = tag(h) | static_cast<std::uint32_t>(entries.size());
    if (2 * entries.size() > slots.size()) grow();
  }
};

// A tag: a string, or a one-member object whose member name is the tag and whose value is null.
template <std::size_t N>
std::expected<std::size_t, Error> read_tag(PullReader& r, const std::string_view (&variants)[N]) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::string_view name;
  const bool object = *kind == json::Next::Object;
  if (*kind == json::Next::String) {
    auto s = r.read_string(kVariant);
    if (!s) return std::unexpected(std::move(s.error()));
    name = *s;
  } else if (object) {
    if (auto open = r.begin_object(kVariant); !open) return std::unexpected(std::move(open.error()));
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // `{}` names no variant: the closing bracket stands where the name should.
    if (!*key) return std::unexpected(r.error_here(std::string(json::text::expected_value)));
    name = **key;
  } else {
    return std::unexpected(r.invalid_type(kVariant));
  }
  std::size_t found = N;
  for (std::size_t k = 0; k < N; ++k)
    if (variants[k] == name) {
      found = k;
      break;
    }
  if (found == N) return std::unexpected(r.error_here(json::unknown_variant_text(name, variants)));
  if (!object) return found;
  if (auto unit = r.read_null("unit"); !unit) return std::unexpected(std::move(unit.error()));
  // Only the closing bracket may follow the one member.
  const std::string_view text = r.text();
  std::size_t at = r.offset();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at < text.size() && text[at] == ',')
    return std::unexpected(json::error_at(text, at + 1, std::string(json::text::expected_value)));
  auto end = r.next_key();
  if (!end) return std::unexpected(std::move(end.error()));
  return found;
}

std::expected<std::optional<std::string>, Error> read_opt_string(PullReader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Null) {
    if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
    return std::optional<std::string>{};
  }
  auto s = r.read_string("a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::string(*s)};
}

// Field `f` of a key state.
Status read_key_field(PullReader& r, std::size_t f, KeyIn& k) {
  switch (f) {
    case 0: {
      auto s = r.read_string("a string");
      if (!s) return std::unexpected(std::move(s.error()));
      k.key.assign(s->data(), s->size());
      return {};
    }
    case 1: {
      auto t = read_tag(r, kOutcomes);
      if (!t) return std::unexpected(std::move(t.error()));
      k.submit = static_cast<Outcome>(*t);
      return {};
    }
    case 2: {
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind == json::Next::Null) {
        k.job.reset();
        return r.read_null();
      }
      auto t = read_tag(r, kJobStatuses);
      if (!t) return std::unexpected(std::move(t.error()));
      k.job = static_cast<JobStatus>(*t);
      return {};
    }
    default: {
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind == json::Next::Null) {
        k.attempt.reset();
        return r.read_null();
      }
      auto a = json::read_u32(r, "u32");
      if (!a) return std::unexpected(std::move(a.error()));
      k.attempt = *a;
      return {};
    }
  }
}

Status read_key_state(PullReader& r, KeyIn& k) {
  k.job.reset();
  k.attempt.reset();
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Object) {
    json::RecordReader rec(r, kKeyFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Refuse});
    return json::read_record(rec, "struct KeyState", 0b11, [&](std::size_t f) { return read_key_field(r, f, k); });
  }
  if (*kind != json::Next::Array) return std::unexpected(r.invalid_type("struct KeyState"));
  // [key, submit, jobStatus?, attempt?]
  json::PositionalReader pos(r, "struct KeyState with 4 elements");
  if (auto e = pos.begin(); !e) return e;
  for (std::size_t f = 0; f < 4; ++f) {
    if (f < 2) {
      if (auto e = pos.element(f); !e) return e;
    } else {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    if (auto e = read_key_field(r, f, k); !e) return e;
  }
  return pos.end();
}

Status read_keys(PullReader& r, Schedule& s) {
  if (auto open = r.begin_array("a sequence"); !open) return open;
  KeyIn k;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto e = read_key_state(r, k); !e) return e;
    s.merge(std::move(k));
  }
}

Status read_input_field(PullReader& r, std::size_t f, Schedule& s) {
  if (f == 2) return read_keys(r, s);
  auto v = read_opt_string(r);
  if (!v) return std::unexpected(std::move(v.error()));
  (f == 0 ? s.run_id : s.fresh_run_id) = std::move(*v);
  return {};
}

Status read_schedule(PullReader& r, Schedule& s) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Object) {
    json::RecordReader rec(r, kInputFields,
                           {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Refuse});
    if (auto e = json::read_record(rec, "struct RetryPlanInput", 0,
                                   [&](std::size_t f) { return read_input_field(r, f, s); });
        !e)
      return e;
  } else if (*kind == json::Next::Array) {
    // [runId?, freshRunId?, keys?]: missing trailing elements take their defaults.
    json::PositionalReader pos(r, "struct RetryPlanInput with 3 elements");
    if (auto e = pos.begin(); !e) return e;
    bool ended = false;
    for (std::size_t f = 0; f < 3 && !ended; ++f) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        ended = true;
        break;
      }
      if (auto e = read_input_field(r, f, s); !e) return e;
    }
    if (!ended)
      if (auto e = pos.end(); !e) return e;
  } else {
    return std::unexpected(r.invalid_type("struct RetryPlanInput"));
  }
  return r.finish();
}

constexpr std::string_view kReasonFailedSubmit = "failedSubmit";
constexpr std::string_view kReasonComputeFailed = "computeFailed";
constexpr std::string_view kReasonUncertain = "uncertain";

void push_entry(std::string& out, bool& first, const RunKeys& run, std::string_view key, std::uint32_t attempt,
                std::string_view reason) {
  if (!first) out.push_back(',');
  first = false;
  out += "{\"key\":";
  json::push_string(out, key);
  out += ",\"attempt\":";
  ql_base::numtext::push_u64(out, attempt);
  out += ",\"idempotencyKey\":\"";
  out += run.key(key, attempt);
  out += "\",\"reason\":\"";
  out += reason;
  out += "\"}";
}

// The first 8 bytes of `key` as a big-endian number (missing bytes 0): comparing two of them is
// comparing the keys' first 8 unsigned bytes, a shorter key first when it is a prefix.
std::uint64_t prefix_of(std::string_view key) noexcept {
  std::uint64_t p = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t k = 0; k < n; ++k) p |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[k])) << (56 - 8 * k);
  return p;
}

void push_string_list(std::string& out, const std::vector<std::string_view>& list) {
  out.push_back('[');
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k) out.push_back(',');
    json::push_string(out, list[k]);
  }
  out.push_back(']');
}

}  // namespace

std::expected<std::string, std::string> plan_retry_json(std::string_view input) {
  Schedule s;
  // The smallest key state, ["","failed"] with its comma, takes 14 bytes: the entries are sized
  // once from the text instead of growing by copies (capacity never touched costs no pages).
  // Past four million entries (a 56 MB text) the vector grows as usual.
  s.entries.reserve(std::min<std::size_t>(input.size() / 14 + 1, std::size_t{1} << 22));
  {
    PullReader r(input);
    if (auto e = read_schedule(r, s); !e) return std::unexpected("retry plan input: " + e.error().message());
  }
  // The schedule's own run id first; a fresh one only when the schedule has none.
  const bool own_run = s.run_id.has_value();
  const std::optional<std::string>& chosen = own_run ? s.run_id : s.fresh_run_id;
  if (!chosen) return std::unexpected(std::string("retry plan: the schedule has no run id and no fresh run id was given"));
  if (chosen->empty()) return std::unexpected(std::string("retry plan: the run id is empty"));
  const std::string_view run_id = *chosen;

  // The plan is written as it is decided: resubmit entries straight into the output.
  std::string out;
  // An upper bound of the plan's size, so the text is sized once: each key appears at most twice
  // (in one list and in `attempts`), with at most 160 bytes of members, digits and digest around it.
  std::size_t bound = 128 + json::escaped_size(run_id);
  for (const Entry& e : s.entries) bound += 2 * json::escaped_size(s.key(e)) + 160;
  out.reserve(bound);
  out += "{\"runId\":";
  json::push_string(out, run_id);
  out += ",\"resubmit\":[";
  bool first = true;
  const RunKeys run_keys(run_id);
  std::vector<std::string_view> exhausted;
  std::vector<std::string_view> held;
  struct Attempt {
    std::uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded: orders most pairs alone
    std::string_view key;
    std::uint32_t count;
  };
  std::vector<Attempt> attempts;
  for (const Entry& e : s.entries) {
    const std::string_view key = s.key(e);
    std::uint32_t a = e.attempt.value_or(1);
    std::optional<std::string_view> retry;
    if (e.submit == Outcome::Failed) {
      retry = kReasonFailedSubmit;
    } else if (e.job) {
      if (*e.job == JobStatus::Failed) retry = kReasonComputeFailed;
    } else if (e.submit == Outcome::Uncertain) {
      // Under the schedule's own run the same attempt is sent again under the same key, so no
      // attempt is spent; under a fresh run its key would differ, so the key is held back.
      if (own_run)
        push_entry(out, first, run_keys, key, a, kReasonUncertain);
      else
        held.push_back(key);
    }
    if (retry) {
      if (a < MAX_ATTEMPTS) {
        ++a;
        push_entry(out, first, run_keys, key, a, *retry);
      } else {
        exhausted.push_back(key);
      }
    }
    if (a >= 2) attempts.push_back({prefix_of(key), key, a});
  }
  // Keys are distinct, so the order by unsigned bytes is total; equal prefixes fall back to the
  // whole keys.
  std::sort(attempts.begin(), attempts.end(), [](const Attempt& x, const Attempt& y) {
    return x.prefix != y.prefix ? x.prefix < y.prefix : x.key < y.key;
  });

  out += "],\"exhausted\":";
  push_string_list(out, exhausted);
  out += ",\"heldUncertain\":";
  push_string_list(out, held);
  out += ",\"attempts\":{";
  for (std::size_t k = 0; k < attempts.size(); ++k) {
    if (k) out.push_back(',');
    json::push_string(out, attempts[k].key);
    out.push_back(':');
    ql_base::numtext::push_u64(out, attempts[k].count);
  }
  out += "}}";
  return out;
}

}  // namespace ql_geo::area_retry
