/*
 * Reads the JSON metadata of the grid, vector and categorical result families into their structs
 * with a pull reader. Each reader walks a record of named fields and sends each field index to a
 * small reader that fills one member. Errors keep the JSON reader's text and position. Attributes
 * are taken as raw text and reparsed into an ordered tree, with error positions shifted back into
 * the whole document. Every top-level reader ends with the reader's finish step and returns its
 * failure.
 */
#include "ql_geo/binary_result/metadata.hpp"

#include <array>
#include <type_traits>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_result::metadata {
namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;
using json::assign;

template <class T>
using Read = std::expected<T, Error>;

// An optional u16 or u32: null reads as absent.
template <class T>
Read<std::optional<T>> read_optional_uint(PullReader& r) {
  // Peeking first lets a JSON null be consumed as an empty optional. Any other value must parse at
  // the chosen width: read_u32 for u32 and read_u16 for every other type.
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return std::optional<T>{};
  }
  Read<T> v;
  if constexpr (std::is_same_v<T, std::uint32_t>) v = json::read_u32(r);
  else v = json::read_u16(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{*v};
}

Read<RootKind> read_root(PullReader& r) {
  // Only the exact strings object and array map to RootKind; any other string fails at the
  // reader's position with the known variants listed.
  static constexpr std::array<std::string_view, 2> kVariants = {"object", "array"};
  auto s = r.read_string("enum RootKind");
  if (!s) return std::unexpected(std::move(s.error()));
  if (*s == "object") return RootKind::Object;
  if (*s == "array") return RootKind::Array;
  return std::unexpected(r.error_here(json::unknown_variant_text(*s, kVariants)));
}

// [rows, columns].
Read<std::array<std::uint64_t, 2>> read_shape2(PullReader& r) {
  // The shape must be exactly two u64 elements; fewer or more fail through the positional reader's
  // begin, element or end step.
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

Read<void> read_shape_into(PullReader& r, std::uint64_t& rows, std::uint64_t& columns) {
  auto shape = read_shape2(r);
  if (!shape) return std::unexpected(std::move(shape.error()));
  rows = (*shape)[0];
  columns = (*shape)[1];
  return {};
}

Read<std::vector<std::uint64_t>> read_u64_list(PullReader& r) {
  std::vector<std::uint64_t> out;
  if (auto e = json::read_list(r, out, [](PullReader& in) { return json::read_u64(in); }); !e)
    return std::unexpected(std::move(e.error()));
  return out;
}

Read<std::vector<std::string>> read_string_list(PullReader& r) {
  std::vector<std::string> out;
  auto read_one = [](PullReader& in) -> Read<std::string> {
    auto s = in.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
  };
  if (auto e = json::read_list(r, out, read_one); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// An object member kept as an insertion-ordered tree. The pass over its raw text checks the
// grammar with positions from the document start; the tree is then built from that text, and
// its only possible fault, a repeated key, is placed in the document as well.
Read<json::Object> read_attributes(PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // A non-object value is refused as a type error before its raw text is taken.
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
  NumericArrayMetadata out;
  // The mask 0b111 covers field indexes 0 to 2 (path, shape and dataRole), while valueDivisor and
  // validityRole also accept null.
  auto read = json::read_record(rec, "struct NumericArrayMetadata", 0b111, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return json::assign(read_string_list(r), out.path);
      case 1: return json::assign(read_u64_list(r), out.shape);
      case 2: return json::assign(json::read_u16(r), out.data_role);
      case 3: return json::assign(read_optional_uint<std::uint32_t>(r), out.value_divisor);
      default: return json::assign(read_optional_uint<std::uint16_t>(r), out.validity_role);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Read<std::vector<NumericArrayMetadata>> read_array_entries(PullReader& r) {
  std::vector<NumericArrayMetadata> out;
  if (auto e = json::read_list(r, out, read_array_entry); !e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace

std::expected<GridMetadata, Error> read_grid(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kFields = {"schemaVersion", "shape",      "root",
                                                              "valueDivisor",  "attributes", "arrays"};
  PullReader r(text);
  json::RecordReader rec(r, kFields);
  GridMetadata out;
  auto read = json::read_record(rec, "struct GridMetadata", 0b111, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(json::read_u8(r), out.schema_version);
      // shape sets rows and columns directly rather than through assign, because one JSON member
      // fills two fields.
      case 1: return read_shape_into(r, out.rows, out.columns);
      case 2: return assign(read_root(r), out.root);
      case 3: return assign(read_optional_uint<std::uint32_t>(r), out.value_divisor);
      case 4: return assign(read_attributes(r), out.attributes);
      default: return assign(read_array_entries(r), out.arrays);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

std::expected<VectorMetadata, Error> read_vector(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kFields = {"schemaVersion", "length", "root", "valueDivisor",
                                                              "attributes"};
  PullReader r(text);
  json::RecordReader rec(r, kFields);
  VectorMetadata out;
  auto read = json::read_record(rec, "struct VectorMetadata", 0b111, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(json::read_u8(r), out.schema_version);
      case 1: return assign(json::read_u64(r), out.length);
      case 2: return assign(read_root(r), out.root);
      case 3: return assign(read_optional_uint<std::uint32_t>(r), out.value_divisor);
      default: return assign(read_attributes(r), out.attributes);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

std::expected<CategoricalGridMetadata, Error> read_categorical(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kFields = {"schemaVersion", "shape", "root", "dictionary",
                                                              "attributes"};
  PullReader r(text);
  CategoricalGridMetadata out;
  // One member reader serves both forms, so element k of the array form and field k of the object
  // form fill the same member.
  auto member = [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: return assign(json::read_u8(r), out.schema_version);
      case 1: return read_shape_into(r, out.rows, out.columns);
      case 2: return assign(read_root(r), out.root);
      case 3: return assign(read_string_list(r), out.dictionary);
      default: return assign(read_attributes(r), out.attributes);
    }
  };
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // The array form reads four members by position, and next_element then decides whether
  // attributes follows as a fifth. When no fifth element is reported, attributes keeps its default
  // and pos.end is not called.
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
    // The object form refuses repeated and unknown keys, and its mask 0b1111 covers the same four
    // leading fields that the array form always reads.
    json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Refuse});
    if (auto e = json::read_record(rec, "struct CategoricalGridMetadata", 0b1111, member); !e)
      return std::unexpected(std::move(e.error()));
  }
  // Both forms end with the reader's finish step, whose failure is returned.
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace ql_geo::binary_result::metadata
