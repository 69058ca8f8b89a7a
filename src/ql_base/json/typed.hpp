// Typed-record reading: the reader's typed fault texts and helpers that read object records and
// positional (array) records from a PullReader with those texts and the reader's positions.
//
// Usage, a strict record {"id": u64, "n": u32} read from a pull reader:
//
//   static constexpr std::string_view kFields[] = {"id", "n"};
//   RecordReader rec(r, kFields, {.duplicates = DuplicateKeys::Refuse, .unknown = Unknown::Refuse});
//   Item item;
//   auto read = read_record(rec, "struct Item", 0b10, [&](std::size_t field) {  // `n` required
//     if (field == 0) return assign(read_u64(r), item.id);  // unknown/duplicate fields fail first
//     return assign(read_u32(r, "u32"), item.n);    // "invalid value: integer `-1`, expected u32"
//   });                                             // "missing field `n`" after the `}`
//
// or the loop by hand: rec.begin(…), then rec.next() until nullopt, then rec.require(…) or
// rec.missing(field).
//
// Positional record [x, y]:
//
//   PositionalReader pos(r, "tuple of 2 elements");
//   if (auto e = pos.begin(); !e) ...
//   for (int k = 0; k < 2; ++k) { if (auto e = pos.element(k); !e) ...; read the element; }
//   if (auto e = pos.end(); !e) ...              // a third element: "trailing characters"
//
// Positions follow the reader: a fault in a value just read is placed just after that value; an
// unknown or duplicate field just after its key (and following whitespace); a missing field or a
// short positional record just after the closing bracket; "invalid type" on an array or object
// at its opening bracket. Faults found on a value tree (no text) have no position: build
// Error{text} directly from the text functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/value.hpp"

namespace ql_base::json {

// What was found where something else was expected, in the reader's words:
// "null", "boolean `true`", "integer `5`", "integer `-5`", "floating point `1.5`",
// "string \"x\"" (quoted form), "sequence", "map".
struct Unexpected {
  std::string text;

  static Unexpected null() { return {"null"}; }
  static Unexpected boolean(bool b) { return {b ? "boolean `true`" : "boolean `false`"}; }
  static Unexpected unsigned_integer(std::uint64_t u);
  static Unexpected signed_integer(std::int64_t i);
  static Unexpected floating(double d);
  static Unexpected number(const Number& n);
  static Unexpected string(std::string_view s);
  static Unexpected sequence() { return {"sequence"}; }
  static Unexpected map() { return {"map"}; }
  static Unexpected other(std::string_view what) { return {std::string(what)}; }
  // What a value of the tree is, in the same words.
  static Unexpected of(const Value& v);
};

// The float text of these messages: shortest round-trip digits, ".0" on integral values,
// exponent form ("1e16", "1.5e-7") below 1e-5 and from 1e16 on.
std::string float_text(double d);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field_text(std::string_view field);
// "unknown field `x`, expected {one_of(fields)}" ("…, there are no fields" when empty).
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> fields);
std::string duplicate_field_text(std::string_view field);
std::string invalid_type_text(const Unexpected& found, std::string_view expected);
std::string invalid_value_text(const Unexpected& found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected {one_of(variants)}" ("…, there are no variants" when empty).
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> variants);

// Integers read with the range check of a typed field: a number of the wrong kind is
// "invalid type: floating point `1.5`, expected u32", one out of range
// "invalid value: integer `-1`, expected u32"; positioned just after the number.
std::expected<std::uint64_t, Error> read_u64(PullReader& r, std::string_view expected = "u64");
std::expected<std::uint32_t, Error> read_u32(PullReader& r, std::string_view expected = "u32");
std::expected<std::uint16_t, Error> read_u16(PullReader& r, std::string_view expected = "u16");
std::expected<std::uint8_t, Error> read_u8(PullReader& r, std::string_view expected = "u8");
std::expected<std::int64_t, Error> read_i64(PullReader& r, std::string_view expected = "i64");
// Any number as the nearest double.
std::expected<double, Error> read_f64(PullReader& r, std::string_view expected = "f64");

enum class Unknown : std::uint8_t { Refuse, Skip };

struct RecordOptions {
  DuplicateKeys duplicates = DuplicateKeys::Refuse;  // LastAtFirst/LastWins: the field is read again
  Unknown unknown = Unknown::Refuse;
};

// Reads the members of one object record (at most 64 fields).
class RecordReader {
 public:
  RecordReader(PullReader& r, std::span<const std::string_view> fields, RecordOptions options = {})
      : r_(r), fields_(fields), options_(options) {}

  // Opens the object ("invalid type: …, expected {expected}" for any other value).
  std::expected<void, Error> begin(std::string_view expected);
  // The index of the next member's field (its value comes next), nullopt after the `}`.
  // Unknown members are refused or skipped; a repeated field is refused under Refuse.
  std::expected<std::optional<std::size_t>, Error> next();
  bool seen(std::size_t field) const noexcept { return (seen_ >> field) & 1U; }
  // "missing field `x`", positioned after the record's `}` (call after next() gave nullopt).
  Error missing(std::size_t field) const { return r_.error_here(missing_field_text(fields_[field])); }
  // The first field of `required` (a bit per field) that was not seen, as the missing-field error.
  std::expected<void, Error> require(std::uint64_t required) const;
  // The last key read (valid until the next read).
  std::string_view key() const noexcept { return key_; }

 private:
  PullReader& r_;
  std::span<const std::string_view> fields_;
  RecordOptions options_;
  std::uint64_t seen_ = 0;
  std::string_view key_;
};

// Reads one record with `rec`: `member(field)` reads the value of each known member and returns
// `std::expected<void, Error>`; every field whose bit is set in `required` must appear.
template <class Member>
std::expected<void, Error> read_record(RecordReader& rec, std::string_view expected, std::uint64_t required,
                                       Member&& member) {
  if (auto open = rec.begin(expected); !open) return open;
  for (;;) {
    auto field = rec.next();
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    if (auto read = member(**field); !read) return read;
  }
  return rec.require(required);
}

// Moves a value just read into its slot, or passes the failure on: `return assign(read_u32(r), out.n);`.
template <class T, class Slot>
std::expected<void, Error> assign(std::expected<T, Error> value, Slot& slot) {
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// A JSON array read element by element with `read_one(r)` into `out`, which it replaces (a member
// given twice keeps its last list).
template <class T, class ReadOne>
std::expected<void, Error> read_list(PullReader& r, std::vector<T>& out, ReadOne&& read_one) {
  out.clear();
  if (auto open = r.begin_array(); !open) return open;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto item = read_one(r);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

// Reads an array as a fixed-length positional record.
class PositionalReader {
 public:
  PositionalReader(PullReader& r, std::string_view expected) : r_(r), expected_(expected) {}
  std::expected<void, Error> begin();
  // Before element `index`: "invalid length {index}, expected {expected}" when the array ends.
  std::expected<void, Error> element(std::size_t index);
  // After the last element: the `]` must follow ("trailing characters" at a further element).
  std::expected<void, Error> end();

 private:
  PullReader& r_;
  std::string_view expected_;
};

}  // namespace ql_base::json
