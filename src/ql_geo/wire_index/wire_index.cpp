#include "ql_geo/wire_index/wire_index.hpp"

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::wire_index {

namespace json = ql_base::json;

namespace {

const char* kind_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::U64: return "an integer";  // never refused as "not a wire index"
    case json::Kind::I64: return "a negative integer";
    case json::Kind::F64: return "a JSON float";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
  }
  return "a value";
}

// The first `max_chars` characters (code points) of UTF-8 text, and whether it was cut.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars, bool* cut) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      *cut = true;
      return s.substr(0, i);
    }
    ++chars;
  }
  *cut = false;
  return s;
}

}  // namespace

std::string describe_value(const json::Value& value) {
  const std::string text = json::to_plain(value);
  bool cut = false;
  const std::string_view shown = utf8_prefix(text, 40, &cut);
  std::string out = kind_text(value);
  out += " (";
  out += shown;
  if (cut) out += "\u2026";
  out += ")";
  return out;
}

std::expected<std::uint32_t, GeoError> index_from_json(const json::Value& value) {
  if (value.kind() == json::Kind::U64) {
    const std::uint64_t u = value.as_u64();
    if (u > 0xFFFFFFFFull) return std::unexpected(GeoError::wire_index_domain(u));
    return static_cast<std::uint32_t>(u);
  }
  return std::unexpected(GeoError::not_wire_index(describe_value(value)));
}

std::expected<std::vector<std::uint32_t>, GeoError> indices_from_json(std::span<const json::Value> values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto i = index_from_json(v);
    if (!i) return std::unexpected(i.error());
    out.push_back(*i);
  }
  return out;
}

namespace {

// The rule for a number as the pull reader gives it.
std::optional<GeoError> number_fault(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::U64:
      if (n.u > 0xFFFFFFFFull) return GeoError::wire_index_domain(n.u);
      return std::nullopt;
    case json::NumberKind::I64: return GeoError::not_wire_index(describe_value(json::Value(n.i)));
    case json::NumberKind::F64: return GeoError::not_wire_index(describe_value(json::Value(n.f)));
  }
  return std::nullopt;
}

// The checks of validate_mesh_indices in one pass of the pull reader, without a value tree: the
// whole document is read first (a syntax fault anywhere wins), and the first fault of each later
// check is only remembered on the way, so the order of the checks is kept.
class IndexScan {
 public:
  // With `store` false the indices are only counted.
  IndexScan(std::string_view text, std::uint64_t vertex_count, bool store)
      : r_(text), vertex_count_(vertex_count), store_(store) {}

  std::expected<std::vector<std::uint32_t>, IndicesError> run() {
    auto k = r_.peek();
    if (!k) return syntax(k.error());
    if (*k != json::Next::Array) {
      if (auto e = r_.skip_value(); !e) return syntax(e.error());
      if (auto e = r_.finish(); !e) return syntax(e.error());
      return fail("indices must be a JSON array");
    }
    if (auto e = r_.begin_array(); !e) return syntax(e.error());
    // Every index takes at least two bytes of text ("0,"): the list is sized once; capacity that
    // is never written costs no memory.
    if (store_) flat_.reserve(r_.text().size() / 2 + 1);
    auto more = r_.next_element();
    if (!more) return syntax(more.error());
    if (*more) {
      auto first = r_.peek();
      if (!first) return syntax(first.error());
      auto read = *first == json::Next::Array ? nested() : flat();
      if (!read) return syntax(read.error());
    }
    if (auto e = r_.finish(); !e) return syntax(e.error());
    if (fault_) return fail(std::move(*fault_));
    if (count_ % 3 != 0)
      return fail("indices has " + std::to_string(count_) + " values, not a whole number of triangles");
    if (out_of_range_) return fail(GeoError::index_out_of_range(*out_of_range_, vertex_count_).message());
    return std::move(flat_);
  }

  std::uint64_t count() const noexcept { return count_; }

 private:
  using Fail = std::unexpected<IndicesError>;
  static Fail fail(std::string text) { return Fail(IndicesError{std::move(text)}); }
  static Fail syntax(const json::Error& e) { return fail("indices are not valid JSON: " + e.message()); }

  void note(std::string text) {
    if (!fault_) fault_ = std::move(text);
  }
  void index(std::uint32_t i) {
    if (i >= vertex_count_ && !out_of_range_) out_of_range_ = i;
    ++count_;
    if (store_) flat_.push_back(i);
  }
  // An element that is not a number, at the cursor: refused by the rule (described from its
  // source when it is the first fault) and passed over.
  std::expected<std::optional<GeoError>, json::Error> other_element() {
    auto raw = r_.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (fault_) return std::nullopt;
    auto v = json::parse(*raw);
    return GeoError::not_wire_index(describe_value(v ? *v : json::Value()));
  }

  // The flat form: every element under the rule, in order.
  std::expected<void, json::Error> flat() {
    auto take = [&](const json::Number& n) {
      if (n.kind == json::NumberKind::U64 && n.u <= 0xFFFFFFFFull) {
        index(static_cast<std::uint32_t>(n.u));
      } else if (!fault_) {
        note(number_fault(n)->message());
      }
    };
    bool at_element = true;  // the first element is at the cursor
    for (;;) {
      if (at_element) {
        auto k = r_.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k == json::Next::Number) {
          auto n = r_.read_number();
          if (!n) return std::unexpected(std::move(n.error()));
          take(*n);
        } else {
          auto f = other_element();
          if (!f) return std::unexpected(std::move(f.error()));
          if (*f) note(f->value().message());
        }
      }
      auto ended = r_.number_values_in_array(take);
      if (!ended) return std::unexpected(std::move(ended.error()));
      if (*ended) return {};
      at_element = true;
    }
  }

  // The nested form: one array of three indices per element.
  std::expected<void, json::Error> nested() {
    for (std::uint64_t i = 0;; ++i) {
      auto k = r_.peek();
      if (!k) return std::unexpected(std::move(k.error()));
      if (*k != json::Next::Array) {
        if (auto e = r_.skip_value(); !e) return e;
        note("indices[" + std::to_string(i) + "] must be a triangle array");
      } else if (auto e = triangle(i); !e) {
        return e;
      }
      auto more = r_.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }

  // One triangle array at the cursor: its length is checked before its values.
  std::expected<void, json::Error> triangle(std::uint64_t i) {
    if (auto e = r_.begin_array(); !e) return e;
    std::uint32_t values[3];
    std::uint64_t count = 0;
    std::optional<GeoError> value_fault;
    for (;;) {
      auto more = r_.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto k = r_.peek();
      if (!k) return std::unexpected(std::move(k.error()));
      std::optional<GeoError> f;
      std::uint32_t v = 0;
      if (*k == json::Next::Number) {
        auto n = r_.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        f = number_fault(*n);
        v = static_cast<std::uint32_t>(n->u);
      } else {
        auto o = other_element();
        if (!o) return std::unexpected(std::move(o.error()));
        f = std::move(*o);
      }
      if (f && !value_fault) value_fault = std::move(f);
      if (count < 3) values[count] = v;
      ++count;
    }
    if (fault_) return {};
    if (count != 3) {
      note("indices[" + std::to_string(i) + "] has " + std::to_string(count) + " values, not one triangle of 3 indices");
    } else if (value_fault) {
      note(value_fault->message());
    } else {
      for (std::uint32_t v : values) index(v);
    }
    return {};
  }

  json::PullReader r_;
  std::uint64_t vertex_count_;
  bool store_;
  std::uint64_t count_ = 0;
  std::vector<std::uint32_t> flat_;
  std::optional<std::string> fault_;            // the first fault of the rule or the shape
  std::optional<std::uint32_t> out_of_range_;  // the first index not below the vertex count
};

}  // namespace

std::expected<std::vector<std::uint32_t>, IndicesError> validate_mesh_indices(std::string_view indices_json,
                                                                              std::uint64_t vertex_count) {
  return IndexScan(indices_json, vertex_count, true).run();
}

namespace {

// Index lists kept between calls, at most kWarmBytes of capacity in all: the pieces of a call on
// a document of a megabyte or so then write into memory already mapped, instead of mapping fresh
// lists that the allocator returns to the system again at the call's end.
constexpr std::size_t kWarmBytes = std::size_t{4} << 20;

struct WarmLists {
  std::mutex mutex;
  std::vector<std::vector<std::uint32_t>> lists;
  std::size_t bytes = 0;
};

WarmLists& warm_lists() {
  static WarmLists* const warm = new WarmLists;  // never destroyed: pool threads may outlive statics
  return *warm;
}

std::vector<std::uint32_t> take_warm_list() {
  WarmLists& w = warm_lists();
  const std::lock_guard lock(w.mutex);
  if (w.lists.empty()) return {};
  std::vector<std::uint32_t> list = std::move(w.lists.back());
  w.lists.pop_back();
  w.bytes -= list.capacity() * sizeof(std::uint32_t);
  return list;
}

struct PlainArray {
  std::uint64_t count = 0;
  std::optional<std::uint32_t> out_of_range;  // the first index not below the vertex count
  std::vector<std::uint32_t> values;           // kept only when asked for
};

constexpr bool blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr unsigned digit(char c) noexcept { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// One piece [begin, end) of the common document, a flat array of plain index literals: the
// whole text must be white space, "[", integers of at most ten digits below 2^32 without a
// leading zero separated by commas, "]", white space. A piece that is not the last ends just
// after a separating comma and the next one starts there; the first piece holds the "[", the
// last the "]". Anything else (every fault included) declines the piece.
bool plain_piece(const char* p, const char* const end, bool first, bool last, std::uint64_t vertex_count, bool keep,
                 PlainArray& out) {
  auto ws = [&] {
    while (p < end && blank(*p)) ++p;
  };
  ws();
  if (first) {
    if (p == end || *p != '[') return false;
    ++p;
    ws();
    if (p < end && *p == ']') {
      if (!last) return false;
      ++p;
      ws();
      return p == end;
    }
  }
  for (;;) {
    if (p == end) return false;
    std::uint64_t v = digit(*p);
    if (v > 9) return false;
    unsigned k = 8;
    if (end - p >= 8) {
      // Eight bytes at once: the length of the digit run and, when it ends inside them, its value.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t flags = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      if (flags) k = static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
      if (k < 8) {
        if (k > 1 && v == 0) return false;  // a leading zero
        std::uint64_t x = (w - 0x3030303030303030ull) << (8 * (8 - k));
        x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
        x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        v = ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
        p += k;
      }
    }
    if (k == 8) {
      const char* const start = p++;
      if (v != 0)
        for (unsigned d; p < end && (d = digit(*p)) <= 9; ++p) {
          if (p - start == 10) return false;
          v = v * 10 + d;
        }
    }
    if (v > 0xFFFFFFFFull || (p < end && (digit(*p) <= 9 || *p == '.' || *p == 'e' || *p == 'E'))) return false;
    ++out.count;
    if (v >= vertex_count && !out.out_of_range) out.out_of_range = static_cast<std::uint32_t>(v);
    if (keep) out.values.push_back(static_cast<std::uint32_t>(v));
    ws();
    if (p == end) return false;
    if (*p == ']') {
      if (!last) return false;
      ++p;
      ws();
      return p == end;
    }
    if (*p != ',') return false;
    ++p;
    if (!last && p == end) return true;
    ws();
  }
}

// The common document recognised in one pass, split into pieces read on the shared pool when it
// is large; nullopt (declined) sends it to the full scan, so the verdicts are the scan's. With
// `keep` the indices of each piece are kept in order.
std::optional<std::vector<PlainArray>> plain_flat_array(std::string_view text, std::uint64_t vertex_count, bool keep) {
  constexpr std::size_t kPiece = std::size_t{1} << 17;
  const char* const base = text.data();
  const std::size_t n = text.size();
  const std::size_t wanted = std::min<std::size_t>(n / kPiece + 1, 4 * ql_base::parallel::concurrency());
  // Cut after the first comma at or past each even share; cuts that run into each other merge.
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < wanted; ++k) {
    std::size_t at = std::max(n / wanted * k, cuts.back());
    const void* comma = at < n ? std::memchr(base + at, ',', n - at) : nullptr;
    if (!comma) break;
    at = static_cast<std::size_t>(static_cast<const char*>(comma) - base) + 1;
    if (at > cuts.back()) cuts.push_back(at);
  }
  cuts.push_back(n);
  const std::size_t pieces = cuts.size() - 1;
  std::vector<PlainArray> out(pieces);
  std::atomic<bool> declined{false};
  ql_base::parallel::for_each_index(pieces, [&](std::size_t k) {
    if (declined.load(std::memory_order_relaxed)) return;
    // Read into a piece of this thread's own: the pieces' counters lie side by side in `out`,
    // and updating them there for every index would bounce their cache lines between threads.
    PlainArray piece;
    if (keep) {
      piece.values = take_warm_list();
      piece.values.reserve((cuts[k + 1] - cuts[k]) / 2 + 1);  // each index takes two bytes at least
    }
    if (!plain_piece(base + cuts[k], base + cuts[k + 1], k == 0, k + 1 == pieces, vertex_count, keep, piece))
      declined.store(true, std::memory_order_relaxed);
    out[k] = std::move(piece);
  });
  if (declined.load()) return std::nullopt;
  return out;
}

std::expected<std::uint64_t, IndicesError> plain_verdict(const std::vector<PlainArray>& pieces,
                                                         std::uint64_t vertex_count) {
  std::uint64_t count = 0;
  std::optional<std::uint32_t> out_of_range;
  for (const auto& piece : pieces) {
    count += piece.count;
    if (!out_of_range) out_of_range = piece.out_of_range;
  }
  if (count % 3 != 0)
    return std::unexpected(IndicesError{"indices has " + std::to_string(count) + " values, not a whole number of triangles"});
  if (out_of_range)
    return std::unexpected(IndicesError{GeoError::index_out_of_range(*out_of_range, vertex_count).message()});
  return count;
}

}  // namespace

std::expected<std::uint64_t, IndicesError> check_mesh_indices(std::string_view indices_json,
                                                              std::uint64_t vertex_count) {
  if (auto plain = plain_flat_array(indices_json, vertex_count, false)) return plain_verdict(*plain, vertex_count);
  IndexScan scan(indices_json, vertex_count, false);
  auto r = scan.run();
  if (!r) return std::unexpected(std::move(r.error()));
  return scan.count();
}

CheckedIndices::~CheckedIndices() {
  WarmLists& w = warm_lists();
  const std::lock_guard lock(w.mutex);
  for (auto& run : runs) {
    const std::size_t bytes = run.capacity() * sizeof(std::uint32_t);
    if (bytes == 0 || w.bytes + bytes > kWarmBytes) continue;  // freed with `runs`
    run.clear();
    w.bytes += bytes;
    w.lists.push_back(std::move(run));
  }
}

std::expected<CheckedIndices, IndicesError> check_mesh_indices_kept(std::string_view indices_json,
                                                                    std::uint64_t vertex_count) {
  CheckedIndices out;
  if (auto plain = plain_flat_array(indices_json, vertex_count, true)) {
    auto count = plain_verdict(*plain, vertex_count);
    if (!count) return std::unexpected(std::move(count.error()));
    out.count = *count;
    out.runs.reserve(plain->size());
    for (auto& piece : *plain) out.runs.push_back(std::move(piece.values));
    return out;
  }
  auto count = check_mesh_indices(indices_json, vertex_count);
  if (!count) return std::unexpected(std::move(count.error()));
  out.count = *count;
  out.text = indices_json;
  return out;
}

}  // namespace ql_geo::wire_index
