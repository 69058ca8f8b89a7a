#include "ql_geo/binary_frame/canonical/canonical.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::binary_frame::canonical {
namespace {

using ql_base::json::Kind;
using ql_base::json::Member;

constexpr double kTwo53 = 9007199254740992.0;
constexpr std::uint64_t kValueByteLimit = 4294967295u;
constexpr std::uint16_t kValueMaxDepth = 32;

// A float: integral ones below 2^53 as integers when asked (-0.0 becomes 0), every other
// finite one in its rendered form.
std::expected<void, Fault> append_number(BoundedBuffer& out, double x, bool integral_floats) {
  char buf[ql_base::numtext::kMaxText];
  char* end;
  if (integral_floats && std::fabs(x) < kTwo53 && x == std::trunc(x)) {
    // Whole and below 2^53, so the conversion is exact; -0.0 becomes 0.
    end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x)).ptr;
  } else {
    if (!std::isfinite(x)) return std::unexpected(Fault::NonFinite);
    end = ql_base::numtext::write_rendered(buf, x);
  }
  return out.append({buf, static_cast<std::size_t>(end - buf)});
}

template <class Int>
std::expected<void, Fault> append_integer(BoundedBuffer& out, Int x) {
  char buf[24];
  return out.append({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, x).ptr - buf)});
}

std::expected<void, Fault> append_string(BoundedBuffer& out, std::string_view s) {
  // Sized exactly first, so a long string past the limit never allocates its escaped form.
  const std::size_t n = ql_base::json::escaped_size(s);
  auto p = out.reserve_more(n);
  if (!p) return std::unexpected(p.error());
  ql_base::json::write_string(*p, s);
  out.commit(n);
  return {};
}

// One scratch stack of member pointers serves a whole write: each object sorts its own slice
// above its parent's, so sorting costs no allocation per object.
class Writer {
 public:
  Writer(BoundedBuffer& out, std::uint16_t max_depth, bool integral_floats)
      : out_(out), max_depth_(max_depth), integral_floats_(integral_floats) {}

  std::expected<void, Fault> value(const Value& v, std::uint16_t depth) {
    if (depth != 0 && depth >= max_depth_) return std::unexpected(Fault::Nesting);
    switch (v.kind()) {
      case Kind::Null: return out_.append("null");
      case Kind::Bool: return out_.append(v.as_bool() ? "true" : "false");
      case Kind::U64: return append_integer(out_, v.as_u64());
      case Kind::I64: return append_integer(out_, v.as_i64());
      case Kind::F64: return number(v.as_f64());
      case Kind::String: return string(v.as_string());
      case Kind::Array: {
        if (auto r = out_.append("["); !r) return r;
        bool first = true;
        for (const Value& e : v.as_array()) {
          if (!first)
            if (auto r = out_.append(","); !r) return r;
          first = false;
          if (auto r = value(e, static_cast<std::uint16_t>(depth + 1)); !r) return r;
        }
        return out_.append("]");
      }
      case Kind::Object: return object(v.as_object(), depth);
    }
    return {};
  }

 private:
  std::expected<void, Fault> number(double x) { return append_number(out_, x, integral_floats_); }
  std::expected<void, Fault> string(std::string_view s) { return append_string(out_, s); }

  std::expected<void, Fault> object(const ql_base::json::Object& members, std::uint16_t depth) {
    if (members.size() > out_.limit() / 4) return std::unexpected(Fault::KeyCount);
    const std::size_t base = stack_.size();
    try {
      stack_.reserve(base + members.size());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Fault::Allocation);
    }
    for (const Member& m : members) stack_.push_back(&m);
    // std::string compares through char_traits<char>, which orders bytes as unsigned: the
    // UTF-8 byte order, with a prefix first.
    std::sort(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end(),
              [](const Member* a, const Member* b) { return a->key < b->key; });
    auto result = [&]() -> std::expected<void, Fault> {
      if (auto r = out_.append("{"); !r) return r;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // By index: nested objects grow the stack and may move it.
        const Member* m = stack_[base + i];
        if (i)
          if (auto r = out_.append(","); !r) return r;
        if (auto r = string(m->key); !r) return r;
        if (auto r = out_.append(":"); !r) return r;
        if (auto r = value(m->value, static_cast<std::uint16_t>(depth + 1)); !r) return r;
      }
      return out_.append("}");
    }();
    stack_.resize(base);
    return result;
  }

  BoundedBuffer& out_;
  std::uint16_t max_depth_;
  bool integral_floats_;
  std::vector<const Member*> stack_;
};


// ---- the text route: an outline of the document, then the writing in key order ----
//
// The first pass reads the text with the full grammar (so its faults are the reader's) into a
// flat outline: one node per value, numbers with their values, strings as spans of the text
// (or of an arena for those with escapes), containers with their extents; each object's
// members are sorted once, when it closes, and kept as a slice of one key table. The second
// pass writes from the outline in key order. No tree is built and freed: the outline lives in
// a few blocks the thread keeps for the next call while they are small.

enum class Tag : std::uint8_t { Null, False, True, U64, I64, F64, String, Array, Object };

struct Node {
  std::uint64_t tag : 8;
  std::uint64_t n : 56;  // string: length; array: elements; object: members after duplicates
  std::uint64_t a;       // number: its bits; string: offset; object: its first key in the key table
  std::uint64_t b;       // string: 1 in the arena, 0 in the text; array, object: the node after it
};

// A member: its key as a span (length << 1 | in the arena) and the node of its value.
struct KeyRef {
  std::uint64_t at, len;
  std::uint64_t value;
};

// Values appended in fixed blocks: no regrowth by copying, and blocks are kept for reuse.
template <class T>
class Blocks {
 public:
  static constexpr std::size_t kShift = 16;
  static constexpr std::size_t kSize = std::size_t{1} << kShift;

  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return blocks_[i >> kShift][i & (kSize - 1)]; }
  void push_back(const T& v) {
    if ((size_ >> kShift) == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kSize));
    (*this)[size_++] = v;
  }
  void clear() noexcept { size_ = 0; }
  // Keeps at most `n` blocks for later calls.
  void keep(std::size_t n) {
    if (blocks_.size() > n) blocks_.resize(n);
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// What a thread keeps between calls (bounded by `trim`, about 15 MiB at most).
struct TextScratch {
  Blocks<Node> nodes;
  Blocks<KeyRef> keys;
  std::vector<KeyRef> open;  // the members of the objects still open, innermost last
  std::string arena;         // decoded strings that are not spans of the text
  std::string out;           // output storage, lent to the CanonicalText

  void clear() noexcept {
    nodes.clear();
    keys.clear();
    open.clear();
    arena.clear();
  }
  void trim() {
    nodes.keep(4);
    keys.keep(2);
    if (open.capacity() > (std::size_t{1} << 16)) std::vector<KeyRef>().swap(open);
    if (arena.capacity() > (std::size_t{1} << 20)) std::string().swap(arena);
  }
};

constexpr std::size_t kKeptOutput = std::size_t{4} << 20;

TextScratch& text_scratch() {
  thread_local TextScratch scratch;
  return scratch;
}

class Outline {
 public:
  Outline(std::string_view text, TextScratch& s) : r_(text), text_(text), s_(s) {}

  std::expected<void, ql_base::json::Error> document() {
    if (auto v = value(); !v) return v;
    return r_.finish();
  }

 private:
  using Error = ql_base::json::Error;
  using Next = ql_base::json::Next;

  void push(Tag t, std::uint64_t n = 0, std::uint64_t a = 0, std::uint64_t b = 0) {
    s_.nodes.push_back(Node{static_cast<std::uint64_t>(t), n, a, b});
  }

  // A decoded string as a span: of the text when the reader handed out a view of it, else
  // copied to the arena.
  std::pair<std::uint64_t, std::uint64_t> keep(std::string_view v) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data()) - reinterpret_cast<std::uintptr_t>(text_.data());
    if (at <= text_.size() && v.size() <= text_.size() - at) return {at, std::uint64_t{v.size()} << 1};
    const std::uint64_t where = s_.arena.size();
    s_.arena.append(v);
    return {where, std::uint64_t{v.size()} << 1 | 1};
  }

  std::expected<void, Error> value() {
    auto k = r_.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
      case Next::Null:
        if (auto e = r_.read_null(); !e) return e;
        push(Tag::Null);
        return {};
      case Next::Bool: {
        auto b = r_.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        push(*b ? Tag::True : Tag::False);
        return {};
      }
      case Next::Number: {
        auto n = r_.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case ql_base::json::NumberKind::U64: push(Tag::U64, 0, n->u); break;
          case ql_base::json::NumberKind::I64: push(Tag::I64, 0, static_cast<std::uint64_t>(n->i)); break;
          case ql_base::json::NumberKind::F64: push(Tag::F64, 0, std::bit_cast<std::uint64_t>(n->f)); break;
        }
        return {};
      }
      case Next::String: {
        auto str = r_.read_string();
        if (!str) return std::unexpected(std::move(str.error()));
        const auto [at, len] = keep(*str);
        push(Tag::String, len >> 1, at, len & 1);
        return {};
      }
      case Next::Array: return array();
      case Next::Object: return object();
    }
    return {};
  }

  std::expected<void, Error> array() {
    if (auto e = r_.begin_array(); !e) return e;
    const std::size_t at = s_.nodes.size();
    push(Tag::Array);
    std::uint64_t count = 0;
    for (;;) {
      auto more = r_.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto v = value(); !v) return v;
      ++count;
    }
    Node& node = s_.nodes[at];
    node.n = count;
    node.b = s_.nodes.size();
    return {};
  }

  std::string_view key(const KeyRef& k) const noexcept {
    const std::string_view from = (k.len & 1) ? std::string_view(s_.arena) : text_;
    return from.substr(k.at, k.len >> 1);
  }

  std::expected<void, Error> object() {
    if (auto e = r_.begin_object(); !e) return e;
    const std::size_t at = s_.nodes.size();
    push(Tag::Object);
    const std::size_t base = s_.open.size();
    for (;;) {
      auto k = r_.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      const auto [where, len] = keep(**k);
      s_.open.push_back(KeyRef{where, len, s_.nodes.size()});
      if (auto v = value(); !v) return v;
    }
    // Sorted by key bytes (string_view compares them as unsigned: the UTF-8 order, a prefix
    // first), then by place, so that of a key given twice the last member is kept.
    const auto first = s_.open.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, s_.open.end(), [this](const KeyRef& x, const KeyRef& y) {
      const int c = key(x).compare(key(y));
      return c < 0 || (c == 0 && x.value < y.value);
    });
    const std::uint64_t begin = s_.keys.size();
    for (std::size_t i = base; i < s_.open.size(); ++i)
      if (i + 1 == s_.open.size() || key(s_.open[i]) != key(s_.open[i + 1])) s_.keys.push_back(s_.open[i]);
    s_.open.resize(base);
    Node& node = s_.nodes[at];
    node.n = s_.keys.size() - begin;
    node.a = begin;
    node.b = s_.nodes.size();
    return {};
  }

  ql_base::json::PullReader r_;
  std::string_view text_;
  TextScratch& s_;
};

// The second pass: Writer's rules over the outline.
class OutlineWriter {
 public:
  OutlineWriter(std::string_view text, TextScratch& s, BoundedBuffer& out, std::uint16_t max_depth)
      : text_(text), s_(s), out_(out), max_depth_(max_depth) {}

  // Writes node i, found at `depth`.
  std::expected<void, Fault> value(std::uint64_t i, std::uint16_t depth) {
    if (depth != 0 && depth >= max_depth_) return std::unexpected(Fault::Nesting);
    const Node v = s_.nodes[i];
    switch (static_cast<Tag>(v.tag)) {
      case Tag::Null: return out_.append("null");
      case Tag::False: return out_.append("false");
      case Tag::True: return out_.append("true");
      case Tag::U64: return append_integer(out_, v.a);
      case Tag::I64: return append_integer(out_, static_cast<std::int64_t>(v.a));
      case Tag::F64: return append_number(out_, std::bit_cast<double>(v.a), false);
      case Tag::String: return append_string(out_, span(v.a, v.n, v.b != 0));
      case Tag::Array: {
        if (auto r = out_.append("["); !r) return r;
        std::uint64_t e = i + 1;
        for (std::uint64_t k = 0; k < v.n; ++k) {
          if (k)
            if (auto r = out_.append(","); !r) return r;
          if (auto r = value(e, static_cast<std::uint16_t>(depth + 1)); !r) return r;
          e = end_of(e);
        }
        return out_.append("]");
      }
      case Tag::Object: {
        if (v.n > out_.limit() / 4) return std::unexpected(Fault::KeyCount);
        if (auto r = out_.append("{"); !r) return r;
        for (std::uint64_t k = 0; k < v.n; ++k) {
          const KeyRef m = s_.keys[v.a + k];
          if (k)
            if (auto r = out_.append(","); !r) return r;
          if (auto r = append_string(out_, span(m.at, m.len >> 1, m.len & 1)); !r) return r;
          if (auto r = out_.append(":"); !r) return r;
          if (auto r = value(m.value, static_cast<std::uint16_t>(depth + 1)); !r) return r;
        }
        return out_.append("}");
      }
    }
    return {};
  }

 private:
  std::string_view span(std::uint64_t at, std::uint64_t len, bool arena) const noexcept {
    return (arena ? std::string_view(s_.arena) : text_).substr(at, len);
  }
  // The node after node i and everything inside it.
  std::uint64_t end_of(std::uint64_t i) noexcept {
    const Node& v = s_.nodes[i];
    const auto t = static_cast<Tag>(v.tag);
    return t == Tag::Array || t == Tag::Object ? v.b : i + 1;
  }

  std::string_view text_;
  TextScratch& s_;
  BoundedBuffer& out_;
  std::uint16_t max_depth_;
};

FrameError metadata_fault(Fault f) { return FrameError::metadata(std::string(fault_text(f))); }

}  // namespace

std::string_view fault_text(Fault f) noexcept {
  switch (f) {
    case Fault::NotObject: return "metadata must be an object";
    case Fault::Nesting: return "metadata nesting limit exceeded";
    case Fault::KeyCount: return "metadata key count exceeds byte limit";
    case Fault::NonFinite: return "nonfinite metadata float";
    case Fault::ByteLimit: return "metadata byte limit exceeded";
    case Fault::Allocation: return "metadata allocation failed";
  }
  return "metadata allocation failed";
}

std::expected<char*, Fault> BoundedBuffer::grow(std::size_t n) noexcept {
  if (n > limit_ - len_) return std::unexpected(Fault::ByteLimit);
  std::size_t cap = std::max<std::size_t>({8, 2 * storage_.size(), len_ + n});
  cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit_));
  try {
    // The new bytes are written before they are read, so they need no zero fill. The size is
    // given by capture: GCC 12's library hands the operation the capacity, not the size asked.
    storage_.resize_and_overwrite(cap, [cap](char*, std::size_t) { return cap; });
  } catch (const std::exception&) {
    return std::unexpected(Fault::Allocation);
  }
  return storage_.data() + len_;
}

void BoundedBuffer::presize(std::size_t n) noexcept {
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_));
  if (cap <= storage_.size()) return;
  try {
    storage_.resize_and_overwrite(cap, [cap](char*, std::size_t) { return cap; });
  } catch (const std::exception&) {
  }
}

std::string BoundedBuffer::take() noexcept {
  storage_.resize(len_);
  len_ = 0;
  return std::move(storage_);
}

std::expected<void, Fault> append(const Value& value, BoundedBuffer& buffer, std::uint16_t depth,
                                  std::uint16_t max_depth, bool integral_floats) {
  Writer w(buffer, max_depth, integral_floats);
  return w.value(value, depth);
}

std::expected<std::string, FrameError> canonical_metadata(const Value& value, std::uint32_t max_bytes,
                                                          std::uint16_t max_depth) {
  return canonical_metadata_sized(value, max_bytes, max_depth, 0);
}

std::expected<std::string, FrameError> canonical_metadata_sized(const Value& value, std::uint32_t max_bytes,
                                                                std::uint16_t max_depth, std::size_t size_hint) {
  if (!value.is_object()) return std::unexpected(FrameError::metadata(std::string(fault_text(Fault::NotObject))));
  BoundedBuffer buffer(max_bytes);
  buffer.presize(size_hint);
  if (auto r = append(value, buffer, 0, max_depth, false); !r)
    return std::unexpected(FrameError::metadata(std::string(fault_text(r.error()))));
  return buffer.take();
}

CanonicalText::~CanonicalText() {
  // Handed back for the next call on this thread while small (and while its slot is free).
  std::string& slot = text_scratch().out;
  if (storage_.size() <= kKeptOutput && storage_.size() > slot.size()) slot = std::move(storage_);
}

std::expected<CanonicalText, TextFault> canonical_metadata_text(std::string_view text, std::uint32_t max_bytes,
                                                                std::uint16_t max_depth) {
  TextScratch& s = text_scratch();
  s.clear();
  struct Trim {
    TextScratch& s;
    ~Trim() { s.trim(); }
  } trim{s};
  try {
    if (auto r = Outline(text, s).document(); !r) return std::unexpected(TextFault(std::move(r.error())));
    if (static_cast<Tag>(s.nodes[0].tag) != Tag::Object) return std::unexpected(metadata_fault(Fault::NotObject));
    BoundedBuffer buffer(max_bytes, std::move(s.out));
    // Canonical text is about as long as compact input; sized once from the input's length.
    buffer.presize(text.size() + text.size() / 8);
    if (auto r = OutlineWriter(text, s, buffer, max_depth).value(0, 0); !r) {
      if (std::string storage = buffer.take_storage(); storage.size() <= kKeptOutput) s.out = std::move(storage);
      return std::unexpected(metadata_fault(r.error()));
    }
    const std::size_t size = buffer.size();
    return CanonicalText(buffer.take_storage(), size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(metadata_fault(Fault::Allocation));
  }
}

std::expected<std::string, std::string> canonical_value(const Value& value, bool integral_floats) {
  BoundedBuffer buffer(kValueByteLimit);
  if (auto r = append(value, buffer, 0, kValueMaxDepth, integral_floats); !r)
    return std::unexpected(std::string(fault_text(r.error())));
  return buffer.take();
}

}  // namespace ql_geo::binary_frame::canonical
