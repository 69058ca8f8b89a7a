/*
 * Turns one feature's property buffer into a JSON object. `read` walks the buffer, checks that
 * each value's bytes are present, decodes the value by its header column type and hands it to
 * `property`. `property` renders the value as JSON text appended to `values_` and records or
 * updates an entry for its name. `write` joins the entries in first-seen order. The caller calls
 * `clear` between features; it empties entries and values and resets only the slots that were
 * used, so the `first_of_name_` table built once by the constructor serves every feature.
 */
#include "ql_geodata/fgb_props/property_collector.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::fgb_props {

namespace {

using fgb::schema::ColumnType;

// Infinity and NaN have no JSON number form, so they are written as null; finite values go to the
// shared number renderer.
void push_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  ql_base::numtext::push_rendered(out, v);
}

// The shortest text that reads back to the same 32-bit value, read as a 64-bit number: the
// value as a person wrote it (0.1f is 0.1, not 0.10000000149011612).
double widen_shortest(float f) {
  // Example: 0.1f renders as "0.1", which reads back as the double 0.1, so the output shows 0.1.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Message shape: name `pop` and what `text is not UTF-8` give "processing feature property: `pop:
// text is not UTF-8`".
FgbError bad_value(std::string_view name, std::string_view what) {
  return FgbError("processing feature property: `" + std::string(name) + ": " + std::string(what) + "`");
}

}  // namespace

PropertyCollector::PropertyCollector(const flatbuffers::Vector<flatbuffers::Offset<fgb::schema::Column>>* columns)
    : columns_(columns) {
  // A null column vector gives empty tables, so every index later falls to the name scan in
  // `property`.
  const std::uint32_t n = columns ? columns->size() : 0;
  first_of_name_.resize(n);
  slot_.assign(n, 0);
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto* c = columns->Get(i);
    std::string_view name(c->name()->c_str(), c->name()->size());
    // emplace keeps an existing key, so the returned iterator holds the earliest index; columns a,
    // b, a give first_of_name_ = {0, 1, 0}.
    first_of_name_[i] = first.emplace(name, i).first->second;
  }
}

void PropertyCollector::clear() {
  // Only the slots this feature used are reset: the work follows the feature, not the header.
  for (const Entry& e : entries_)
    if (e.slot != UINT32_MAX) slot_[e.slot] = 0;
  entries_.clear();
  values_.clear();
}

std::expected<bool, FgbError> PropertyCollector::property(std::size_t index, std::string_view name,
                                                          const ColumnValue& value) {
  // Binary values are dropped before any text is written, leaving neither an entry nor bytes in
  // `values_`.
  if (std::holds_alternative<Binary>(value)) return false;
  // Entries keep offsets rather than pointers because later appends may move the string's storage.
  const std::size_t begin = values_.size();
  if (auto* v = std::get_if<std::int64_t>(&value)) {
    ql_base::numtext::push_i64(values_, *v);
  } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
    ql_base::numtext::push_u64(values_, *u);
  } else if (auto* b = std::get_if<bool>(&value)) {
    values_ += *b ? "true" : "false";
  } else if (auto* f = std::get_if<float>(&value)) {
    // Finite floats go through their shortest text; non-finite ones become NaN, which push_double
    // writes as null.
    push_double(values_, std::isfinite(*f) ? widen_shortest(*f) : NAN);
  } else if (auto* d = std::get_if<double>(&value)) {
    push_double(values_, *d);
  } else if (auto* s = std::get_if<std::string_view>(&value)) {
    if (!ql_base::json::utf8::valid(*s)) return std::unexpected(bad_value(name, "text is not UTF-8"));
    ql_base::json::push_string(values_, *s);
  } else if (auto* j = std::get_if<JsonText>(&value)) {
    // Json text that parses is re-emitted compactly; text that does not parse is kept as a JSON
    // string under the same UTF-8 rule as String.
    auto parsed = ql_base::json::parse(j->text);
    if (parsed) {
      ql_base::json::write_plain(values_, *parsed);
    } else {
      if (!ql_base::json::utf8::valid(j->text)) return std::unexpected(bad_value(name, "text is not UTF-8"));
      ql_base::json::push_string(values_, j->text);
    }
  }
  const std::size_t end = values_.size();
  // Names are matched through their first column; an index without a column (a caller outside
  // the reader) is matched by name.
  std::uint32_t* slot = nullptr;
  if (index < first_of_name_.size()) slot = &slot_[first_of_name_[index]];
  // A repeated name points its existing entry at the new text, so the entry keeps its place; the
  // old text stays in `values_`, unused, until `clear`.
  if (slot && *slot != 0) {
    Entry& e = entries_[*slot - 1];
    e.begin = begin;
    e.end = end;
    return false;
  }
  if (!slot) {
    // Without a slot, the name is compared against every entry, so this path is linear in the
    // feature's property count.
    for (Entry& e : entries_)
      if (e.name == name) {
        e.begin = begin;
        e.end = end;
        return false;
      }
  }
  // The slot's position is kept in the entry so `clear` can zero it later.
  const auto slot_index = slot ? static_cast<std::uint32_t>(slot - slot_.data()) : UINT32_MAX;
  entries_.push_back({name, begin, end, slot_index});
  // Stores the new entry's index plus one, so 0 still means no entry this feature.
  if (slot) *slot = static_cast<std::uint32_t>(entries_.size());
  return false;
}

// Values are copied from their recorded ranges of `values_`, in the order their names first
// appeared.
void PropertyCollector::write(std::string& out) const {
  out += '{';
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ',';
    ql_base::json::push_string(out, entries_[i].name);
    out += ':';
    out.append(values_, entries_[i].begin, entries_[i].end - entries_[i].begin);
  }
  out += '}';
}

std::expected<void, FgbError> PropertyCollector::read(std::span<const std::uint8_t> buf) {
  // Zero or one byte means no properties, not an error.
  if (buf.size() < 2) return {};
  const std::size_t ncols = columns_ ? columns_->size() : 0;
  std::size_t at = 0;
  // Another property needs at least a two-byte index; a single trailing byte is ignored.
  while (buf.size() - at >= 2) {
    const std::uint16_t index = ql_base::le::load<std::uint16_t>(buf.data() + at);
    at += 2;
    // Also taken when `columns_` is null, because ncols is then 0.
    if (index >= ncols) return std::unexpected(FgbError("column not found or null"));
    const auto* column = columns_->Get(index);
    const std::string_view name(column->name()->c_str(), column->name()->size());
    const std::size_t left = buf.size() - at;
    // `left` counts the bytes after the index. Example: a Double with 5 bytes left fails with
    // "value of 8 bytes, 5 left".
    auto need = [&](std::size_t n) -> std::expected<void, FgbError> {
      if (left < n)
        return std::unexpected(FgbError("processing feature property: `" + std::string(name) + ": value of " +
                                        std::to_string(n) + " bytes, " + std::to_string(left) + " left`"));
      return {};
    };
    const std::uint8_t* p = buf.data() + at;
    ColumnValue value;
    std::size_t size = 0;
    // This switch only sizes the fixed part; the variable-length types start with a 4-byte
    // little-endian length.
    switch (column->type()) {
      case ColumnType::Byte:
      case ColumnType::UByte:
      case ColumnType::Bool: size = 1; break;
      case ColumnType::Short: size = 2; break;
      case ColumnType::UShort: size = 2; break;
      case ColumnType::Int: size = 4; break;
      case ColumnType::UInt: size = 4; break;
      case ColumnType::Long: size = 8; break;
      case ColumnType::ULong: size = 8; break;
      case ColumnType::Float: size = 4; break;
      case ColumnType::Double: size = 8; break;
      case ColumnType::String:
      case ColumnType::Json:
      case ColumnType::DateTime:
      case ColumnType::Binary: size = 4; break;
      default:
        return std::unexpected(FgbError("processing feature property: `" + std::string(name) +
                                        ": unknown column type " +
                                        std::to_string(static_cast<unsigned>(column->type())) + "`"));
    }
    // Nothing past the column index is read before the value's bytes are known to be there.
    if (auto ok = need(size); !ok) return std::unexpected(std::move(ok.error()));
    switch (column->type()) {
      // Signed types are sign-extended through their narrow type, so a Byte of 0xFF becomes -1;
      // any nonzero Bool byte is true.
      case ColumnType::Byte: value = std::int64_t{static_cast<std::int8_t>(p[0])}; break;
      case ColumnType::UByte: value = std::uint64_t{p[0]}; break;
      case ColumnType::Bool: value = p[0] != 0; break;
      case ColumnType::Short:
        value = std::int64_t{static_cast<std::int16_t>(ql_base::le::load<std::uint16_t>(p))};
        break;
      case ColumnType::UShort: value = std::uint64_t{ql_base::le::load<std::uint16_t>(p)}; break;
      case ColumnType::Int:
        value = std::int64_t{static_cast<std::int32_t>(ql_base::le::load<std::uint32_t>(p))};
        break;
      case ColumnType::UInt: value = std::uint64_t{ql_base::le::load<std::uint32_t>(p)}; break;
      case ColumnType::Long: value = static_cast<std::int64_t>(ql_base::le::load<std::uint64_t>(p)); break;
      case ColumnType::ULong: value = ql_base::le::load<std::uint64_t>(p); break;
      case ColumnType::Float: value = std::bit_cast<float>(ql_base::le::load<std::uint32_t>(p)); break;
      case ColumnType::Double: value = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(p)); break;
      case ColumnType::String:
      case ColumnType::Json:
      case ColumnType::DateTime:
      case ColumnType::Binary: {
        const std::uint32_t len = ql_base::le::load<std::uint32_t>(p);
        // need(4) passed, so left - 4 cannot wrap. Example: 10 bytes left and len 7 give 6 < 7,
        // failing with "value of 11 bytes, 10 left".
        if (left - 4 < len)
          return std::unexpected(FgbError("processing feature property: `" + std::string(name) + ": value of " +
                                          std::to_string(std::uint64_t{len} + 4) + " bytes, " +
                                          std::to_string(left) + " left`"));
        const std::string_view text(reinterpret_cast<const char*>(p + 4), len);
        size = 4 + std::size_t{len};
        // DateTime takes the plain-text path, so it becomes a JSON string after the UTF-8 check.
        if (column->type() == ColumnType::Json) value = JsonText{text};
        else if (column->type() == ColumnType::Binary) value = Binary{};
        else value = text;
        break;
      }
      default: break;
    }
    // The position moves past the value before it is recorded, and a refused value ends the whole
    // read with its error.
    at += size;
    if (auto r = property(index, name, value); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace ql_geodata::fgb_props
