#include "ql_geo/binary_frame/canonical/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::binary_frame::canonical {
namespace {

using ql_base::json::Kind;
using ql_base::json::Member;

constexpr double kTwo53 = 9007199254740992.0;
constexpr std::uint64_t kValueByteLimit = 4294967295u;
constexpr std::uint16_t kValueMaxDepth = 32;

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
      case Kind::U64: {
        char buf[24];
        return out_.append({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.as_u64()).ptr - buf)});
      }
      case Kind::I64: {
        char buf[24];
        return out_.append({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.as_i64()).ptr - buf)});
      }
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
  std::expected<void, Fault> number(double x) {
    char buf[ql_base::numtext::kMaxText];
    char* end;
    if (integral_floats_ && std::fabs(x) < kTwo53 && x == std::trunc(x)) {
      // Whole and below 2^53, so the conversion is exact; -0.0 becomes 0.
      end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x)).ptr;
    } else {
      if (!std::isfinite(x)) return std::unexpected(Fault::NonFinite);
      end = ql_base::numtext::write_rendered(buf, x);
    }
    return out_.append({buf, static_cast<std::size_t>(end - buf)});
  }

  std::expected<void, Fault> string(std::string_view s) {
    // Sized exactly first, so a long string past the limit never allocates its escaped form.
    const std::size_t n = ql_base::json::escaped_size(s);
    auto p = out_.reserve_more(n);
    if (!p) return std::unexpected(p.error());
    ql_base::json::write_string(*p, s);
    out_.commit(n);
    return {};
  }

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

std::expected<std::string, std::string> canonical_value(const Value& value, bool integral_floats) {
  BoundedBuffer buffer(kValueByteLimit);
  if (auto r = append(value, buffer, 0, kValueMaxDepth, integral_floats); !r)
    return std::unexpected(std::string(fault_text(r.error())));
  return buffer.take();
}

}  // namespace ql_geo::binary_frame::canonical
