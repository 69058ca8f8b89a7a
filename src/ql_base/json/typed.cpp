/*
 * Produces the typed fault texts and the typed readers built on PullReader. The text builders
 * assemble fixed phrases through cat(), with Unexpected naming what was found and float_text
 * giving its number form. The integer readers take the reader's Number and choose an invalid-type
 * or an invalid-value fault by its kind and range, positioned with error_here. RecordReader walks
 * an object's keys against a field list, tracking seen fields in a 64-bit mask. PositionalReader
 * checks an array's length element by element, and its end() turns any further element into
 * trailing characters.
 */
#include "ql_base/json/typed.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ql_base/debug_quote/quote.hpp"

namespace ql_base::json {

namespace {
// Concatenation by appends (operator+ on a literal trips a false GCC 12 -Wrestrict warning).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}
}  // namespace

Unexpected Unexpected::unsigned_integer(std::uint64_t u) {
  return {cat("integer `", std::to_string(u), "`")};
}
Unexpected Unexpected::signed_integer(std::int64_t i) {
  return {cat("integer `", std::to_string(i), "`")};
}
Unexpected Unexpected::floating(double d) { return {cat("floating point `", float_text(d), "`")}; }
Unexpected Unexpected::number(const Number& n) {
  switch (n.kind) {
    case NumberKind::U64: return unsigned_integer(n.u);
    case NumberKind::I64: return signed_integer(n.i);
    case NumberKind::F64: return floating(n.f);
  }
  // Fallback for a kind value outside the enum.
  return floating(n.f);
}
Unexpected Unexpected::string(std::string_view s) {
  return {cat("string ", ql_base::debug_quote::quoted(s))};
}
Unexpected Unexpected::of(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::U64: return unsigned_integer(v.as_u64());
    case Kind::I64: return signed_integer(v.as_i64());
    case Kind::F64: return floating(v.as_f64());
    case Kind::String: return string(v.as_string());
    case Kind::Array: return sequence();
    case Kind::Object: return map();
  }
  return null();
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // Zero returns here, keeping any sign already written: "0.0" or "-0.0".
  if (d == 0.0) return cat(out, "0.0");
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip, e.g. 1.5 as
  // "1.5e+00" and 0.00012 as "1.2e-04".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e10 = 0;
  // A leading '+' is skipped while a '-' stays for from_chars to read; "-04" gives -4.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e10);
  const int len = static_cast<int>(digits.size());
  const int kk = e10 + 1;  // position of the decimal point after the first kk digits
  // E.g. 100 (digits "1", kk 3) is padded to "100.0".
  if (kk >= len && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // One and two names get their own forms; three or more are comma-separated after "one of ". The
  // callers in this file test for an empty list before calling.
  if (names.size() == 1) return cat("`", names[0], "`");
  if (names.size() == 2) return cat("`", names[0], "` or `", names[1], "`");
  out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += "`";
    out += names[k];
    out += "`";
  }
  return out;
}

std::string missing_field_text(std::string_view field) { return cat("missing field `", field, "`"); }

std::string unknown_field_text(std::string_view field, std::span<const std::string_view> fields) {
  std::string out = cat("unknown field `", field, "`");
  if (fields.empty()) return cat(out, ", there are no fields");
  return cat(out, ", expected ", one_of(fields));
}

std::string duplicate_field_text(std::string_view field) { return cat("duplicate field `", field, "`"); }

std::string invalid_type_text(const Unexpected& found, std::string_view expected) {
  return cat("invalid type: ", found.text, ", expected ", expected);
}

std::string invalid_value_text(const Unexpected& found, std::string_view expected) {
  return cat("invalid value: ", found.text, ", expected ", expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return cat("invalid length ", std::to_string(length), ", expected ", expected);
}

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> variants) {
  std::string out = cat("unknown variant `", variant, "`");
  if (variants.empty()) return cat(out, ", there are no variants");
  return cat(out, ", expected ", one_of(variants));
}

std::expected<std::uint64_t, Error> read_u64(PullReader& r, std::string_view expected) {
  auto n = r.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    // Only the U64 kind is accepted; an I64 is reported as an invalid value and a floating number
    // as an invalid type.
    case NumberKind::U64: return n->u;
    case NumberKind::I64:
      return std::unexpected(r.error_here(invalid_value_text(Unexpected::signed_integer(n->i), expected)));
    case NumberKind::F64: break;
  }
  return std::unexpected(r.error_here(invalid_type_text(Unexpected::floating(n->f), expected)));
}

namespace {

template <class U>
std::expected<U, Error> read_narrow(PullReader& r, std::string_view expected) {
  auto u = read_u64(r, expected);
  if (!u) return std::unexpected(std::move(u.error()));
  // E.g. 300 read as u8 passes read_u64, then fails here with "invalid value: integer `300`,
  // expected u8".
  if (*u > std::numeric_limits<U>::max())
    return std::unexpected(r.error_here(invalid_value_text(Unexpected::unsigned_integer(*u), expected)));
  return static_cast<U>(*u);
}

}  // namespace

std::expected<std::uint32_t, Error> read_u32(PullReader& r, std::string_view expected) {
  return read_narrow<std::uint32_t>(r, expected);
}

std::expected<std::uint16_t, Error> read_u16(PullReader& r, std::string_view expected) {
  return read_narrow<std::uint16_t>(r, expected);
}

std::expected<std::uint8_t, Error> read_u8(PullReader& r, std::string_view expected) {
  return read_narrow<std::uint8_t>(r, expected);
}

std::expected<std::int64_t, Error> read_i64(PullReader& r, std::string_view expected) {
  auto n = r.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case NumberKind::I64: return n->i;
    case NumberKind::U64:
      // A U64 above INT64_MAX, e.g. 9223372036854775808, has no i64 form and is an invalid value.
      if (n->u > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(r.error_here(invalid_value_text(Unexpected::unsigned_integer(n->u), expected)));
      return static_cast<std::int64_t>(n->u);
    case NumberKind::F64: break;
  }
  return std::unexpected(r.error_here(invalid_type_text(Unexpected::floating(n->f), expected)));
}

std::expected<double, Error> read_f64(PullReader& r, std::string_view expected) {
  auto n = r.read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  // Every number kind is accepted and converted; only the reader's own errors fail.
  return n->to_double();
}

std::expected<void, Error> RecordReader::begin(std::string_view expected) { return r_.begin_object(expected); }

std::expected<std::optional<std::size_t>, Error> RecordReader::next() {
  for (;;) {
    auto k = r_.next_key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) return std::optional<std::size_t>{};
    // The key view is kept for key() and is valid only until the next read.
    key_ = **k;
    std::size_t field = fields_.size();
    // A linear search over the field list; field stays at fields_.size() when no name matches.
    for (std::size_t f = 0; f < fields_.size(); ++f)
      if (fields_[f] == key_) {
        field = f;
        break;
      }
    if (field == fields_.size()) {
      // Refused before the value is read, so the position is just after the key.
      if (options_.unknown == Unknown::Refuse)
        return std::unexpected(r_.error_in_container(unknown_field_text(key_, fields_)));
      // A skipped member's value is consumed whole, and the loop moves on to the next key.
      if (auto e = r_.skip_value(); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    // Under LastAtFirst or LastWins a repeated field is returned again, and the caller reads its
    // value again.
    if (seen(field) && options_.duplicates == DuplicateKeys::Refuse)
      return std::unexpected(r_.error_in_container(duplicate_field_text(fields_[field])));
    // One bit per field index, which limits a record to 64 fields.
    seen_ |= std::uint64_t{1} << field;
    return std::optional<std::size_t>{field};
  }
}

std::expected<void, Error> RecordReader::require(std::uint64_t required) const {
  // Fields are checked in list order, so the first missing one in that order is reported.
  for (std::size_t f = 0; f < fields_.size(); ++f)
    if (((required >> f) & 1U) && !seen(f)) return std::unexpected(missing(f));
  return {};
}

std::expected<void, Error> PositionalReader::begin() { return r_.begin_array(expected_); }

std::expected<void, Error> PositionalReader::element(std::size_t index) {
  auto more = r_.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // E.g. with expected "tuple of 2 elements" and the text [1], element(1) finds the end and gives
  // "invalid length 1, expected tuple of 2 elements".
  if (!*more) return std::unexpected(r_.error_here(invalid_length_text(index, expected_)));
  return {};
}

std::expected<void, Error> PositionalReader::end() {
  auto more = r_.next_element();
  if (!more) {
    Error e = std::move(more.error());
    // A comma followed by the end of the text: there is more than the record holds.
    if (e.description == text::eof_value) e.description = std::string(text::trailing_characters);
    return std::unexpected(std::move(e));
  }
  // A further element stands where `]` was required; the error is placed one byte past the
  // reader's offset.
  if (*more) {
    std::size_t at = r_.offset() + 1;
    return std::unexpected(error_at(r_.text(), at, std::string(text::trailing_characters)));
  }
  return {};
}

}  // namespace ql_base::json
