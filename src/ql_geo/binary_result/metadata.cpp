#include "ql_geo/binary_result/metadata.hpp"

#include <array>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_result::metadata {
namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;

template <class T>
using Read = std::expected<T, Error>;

// An unsigned integer of at most `max`, named `expected` in the reader's texts.
Read<std::uint64_t> read_uint(PullReader& r, std::uint64_t max, std::string_view expected) {
  auto v = json::read_u64(r, expected);
  if (!v) return v;
  if (*v > max) return std::unexpected(r.error_here(json::invalid_value_text(json::Unexpected::unsigned_integer(*v), expected)));
  return v;
}

// An optional integer: null reads as absent.
template <class T>
Read<std::optional<T>> read_optional_uint(PullReader& r, std::uint64_t max, std::string_view expected) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return std::optional<T>{};
  }
  auto v = read_uint(r, max, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{static_cast<T>(*v)};
}

Read<RootKind> read_root(PullReader& r) {
  static constexpr std::array<std::string_view, 2> kVariants = {"object", "array"};
  auto s = r.read_string("enum RootKind");
  if (!s) return std::unexpected(std::move(s.error()));
  if (*s == "object") return RootKind::Object;
  if (*s == "array") return RootKind::Array;
  return std::unexpected(r.error_here(json::unknown_variant_text(*s, kVariants)));
}

// [rows, columns].
Read<std::array<std::uint64_t, 2>> read_shape2(PullReader& r) {
  json::PositionalReader pos(r, "an array of length 2");
  if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
  std::array<std::uint64_t, 2> out{};
  for (std::size_t k = 0; k < 2; ++k) {
    if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
    auto v = json::read_u64(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out[k] = *v;
  }
  if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

Read<std::vector<std::uint64_t>> read_u64_list(PullReader& r) {
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::uint64_t> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto v = json::read_u64(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
}

Read<std::vector<std::string>> read_string_list(PullReader& r) {
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::string> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_back(*s);
  }
}

// An object member kept as an insertion-ordered tree. The pass over its raw text checks the
// grammar with positions from the document start; the tree is then built from that text, and
// its only possible fault, a repeated key, is placed in the document as well.
Read<json::Object> read_attributes(PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Object) return std::unexpected(r.invalid_type("a map"));
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto tree = json::parse(*raw, {.duplicates = json::DuplicateKeys::Refuse});
  if (!tree) {
    Error e = std::move(tree.error());
    const std::size_t start = static_cast<std::size_t>(raw->data() - r.text().data());
    const Error origin = json::error_at(r.text(), start, {});
    if (e.line == 1) e.column += origin.column;
    e.line += origin.line - 1;
    return std::unexpected(std::move(e));
  }
  return std::move(tree->as_object());
}

Read<NumericArrayMetadata> read_array_entry(PullReader& r) {
  static constexpr std::array<std::string_view, 5> kFields = {"path", "shape", "dataRole", "valueDivisor",
                                                              "validityRole"};
  json::RecordReader rec(r, kFields);
  if (auto e = rec.begin("struct NumericArrayMetadata"); !e) return std::unexpected(std::move(e.error()));
  NumericArrayMetadata out;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    switch (**f) {
      case 0: {
        auto v = read_string_list(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.path = std::move(*v);
        break;
      }
      case 1: {
        auto v = read_u64_list(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.shape = std::move(*v);
        break;
      }
      case 2: {
        auto v = read_uint(r, 0xFFFF, "u16");
        if (!v) return std::unexpected(std::move(v.error()));
        out.data_role = static_cast<std::uint16_t>(*v);
        break;
      }
      case 3: {
        auto v = read_optional_uint<std::uint32_t>(r, 0xFFFFFFFF, "u32");
        if (!v) return std::unexpected(std::move(v.error()));
        out.value_divisor = *v;
        break;
      }
      default: {
        auto v = read_optional_uint<std::uint16_t>(r, 0xFFFF, "u16");
        if (!v) return std::unexpected(std::move(v.error()));
        out.validity_role = *v;
        break;
      }
    }
  }
  if (auto e = rec.require(0b111); !e) return std::unexpected(std::move(e.error()));
  return out;
}

Read<std::vector<NumericArrayMetadata>> read_array_entries(PullReader& r) {
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  std::vector<NumericArrayMetadata> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto entry = read_array_entry(r);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
}

// Members shared by the records: each reader is handed the field's slot.
template <class T>
std::expected<void, Error> assign(Read<T> v, T& slot) {
  if (!v) return std::unexpected(std::move(v.error()));
  slot = std::move(*v);
  return {};
}

}  // namespace

std::expected<GridMetadata, Error> read_grid(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kFields = {"schemaVersion", "shape",      "root",
                                                              "valueDivisor",  "attributes", "arrays"};
  PullReader r(text);
  json::RecordReader rec(r, kFields);
  if (auto e = rec.begin("struct GridMetadata"); !e) return std::unexpected(std::move(e.error()));
  GridMetadata out;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    std::expected<void, Error> done;
    switch (**f) {
      case 0: {
        auto v = read_uint(r, 0xFF, "u8");
        if (v) out.schema_version = static_cast<std::uint8_t>(*v);
        else done = std::unexpected(std::move(v.error()));
        break;
      }
      case 1: {
        auto v = read_shape2(r);
        if (v) out.rows = (*v)[0], out.columns = (*v)[1];
        else done = std::unexpected(std::move(v.error()));
        break;
      }
      case 2: done = assign(read_root(r), out.root); break;
      case 3: done = assign(read_optional_uint<std::uint32_t>(r, 0xFFFFFFFF, "u32"), out.value_divisor); break;
      case 4: done = assign(read_attributes(r), out.attributes); break;
      default: done = assign(read_array_entries(r), out.arrays); break;
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }
  if (auto e = rec.require(0b111); !e) return std::unexpected(std::move(e.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

std::expected<VectorMetadata, Error> read_vector(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kFields = {"schemaVersion", "length", "root", "valueDivisor",
                                                              "attributes"};
  PullReader r(text);
  json::RecordReader rec(r, kFields);
  if (auto e = rec.begin("struct VectorMetadata"); !e) return std::unexpected(std::move(e.error()));
  VectorMetadata out;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    std::expected<void, Error> done;
    switch (**f) {
      case 0: {
        auto v = read_uint(r, 0xFF, "u8");
        if (v) out.schema_version = static_cast<std::uint8_t>(*v);
        else done = std::unexpected(std::move(v.error()));
        break;
      }
      case 1: done = assign(json::read_u64(r), out.length); break;
      case 2: done = assign(read_root(r), out.root); break;
      case 3: done = assign(read_optional_uint<std::uint32_t>(r, 0xFFFFFFFF, "u32"), out.value_divisor); break;
      default: done = assign(read_attributes(r), out.attributes); break;
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }
  if (auto e = rec.require(0b111); !e) return std::unexpected(std::move(e.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

std::expected<CategoricalGridMetadata, Error> read_categorical(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kFields = {"schemaVersion", "shape", "root", "dictionary",
                                                              "attributes"};
  PullReader r(text);
  CategoricalGridMetadata out;
  auto member = [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: {
        auto v = read_uint(r, 0xFF, "u8");
        if (!v) return std::unexpected(std::move(v.error()));
        out.schema_version = static_cast<std::uint8_t>(*v);
        return {};
      }
      case 1: {
        auto v = read_shape2(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.rows = (*v)[0];
        out.columns = (*v)[1];
        return {};
      }
      case 2: return assign(read_root(r), out.root);
      case 3: return assign(read_string_list(r), out.dictionary);
      default: return assign(read_attributes(r), out.attributes);
    }
  };
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, "struct CategoricalGridMetadata with 5 elements");
    if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t k = 0; k < 4; ++k) {
      if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
      if (auto e = member(k); !e) return std::unexpected(std::move(e.error()));
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      if (auto e = member(4); !e) return std::unexpected(std::move(e.error()));
      if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
    }
  } else {
    json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Refuse});
    if (auto e = rec.begin("struct CategoricalGridMetadata"); !e) return std::unexpected(std::move(e.error()));
    for (;;) {
      auto f = rec.next();
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) break;
      if (auto e = member(**f); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = rec.require(0b1111); !e) return std::unexpected(std::move(e.error()));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace ql_geo::binary_result::metadata
