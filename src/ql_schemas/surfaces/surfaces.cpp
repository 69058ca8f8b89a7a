#include "ql_schemas/surfaces/surfaces.hpp"

#include <optional>
#include <span>
#include <utility>

#include "ql_base/json/typed.hpp"

namespace ql_schemas::surfaces {

namespace json = ql_base::json;
using json::Error;
using json::Next;
using json::PullReader;

namespace {

using Status = std::expected<void, Error>;

Status fail(Error e) { return std::unexpected(std::move(e)); }

// ---------------------------------------------------------------------------------------------
// Stand-alone aggregates: read from the document, the first fault ends the read where it stands.

// True (and the null consumed) when the next value is null: optional fields take null as absent.
std::expected<bool, Error> take_null(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Null) return false;
  if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
  return true;
}

Status read_f64(PullReader& r, double& out) {
  auto v = json::read_f64(r, "f64");
  if (!v) return fail(std::move(v.error()));
  out = *v;
  return {};
}

// Exactly five numbers; a sixth item is the reader's "trailing characters".
Status read_percentiles(PullReader& r, std::array<double, 5>& out) {
  static constexpr std::string_view kExpected = "an array of length 5";
  json::PositionalReader pos(r, kExpected);
  if (auto e = pos.begin(); !e) return e;
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto e = pos.element(i); !e) return e;
    if (auto e = read_f64(r, out[i]); !e) return e;
  }
  return pos.end();
}

constexpr std::string_view kAggregateFields[] = {"area", "mean", "peak", "total", "percentiles"};
constexpr std::uint32_t kAggregateRequired = 0b111;

Status read_aggregate_field(PullReader& r, std::size_t f, SurfaceAggregates& a) {
  if (f < 3) return read_f64(r, f == 0 ? a.area : f == 1 ? a.mean : a.peak);
  auto null = take_null(r);
  if (!null) return fail(std::move(null.error()));
  if (f == 3) {
    a.total.reset();
    if (*null) return {};
    double t;
    if (auto e = read_f64(r, t); !e) return e;
    a.total = t;
    return {};
  }
  a.percentiles.reset();
  if (*null) return {};
  std::array<double, 5> p{};
  if (auto e = read_percentiles(r, p); !e) return e;
  a.percentiles = p;
  return {};
}

std::expected<SurfaceAggregates, Error> aggregates_object(PullReader& r) {
  json::RecordReader rec(r, kAggregateFields,
                         {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  SurfaceAggregates a;
  auto read = json::read_record(rec, "struct SurfaceAggregates", kAggregateRequired,
                                [&](std::size_t field) { return read_aggregate_field(r, field, a); });
  if (!read) return std::unexpected(std::move(read.error()));
  return a;
}

// [area, mean, peak] followed by total and percentiles when given.
std::expected<SurfaceAggregates, Error> aggregates_array(PullReader& r) {
  json::PositionalReader pos(r, "struct SurfaceAggregates with 5 elements");
  if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
  SurfaceAggregates a;
  for (std::size_t f = 0; f < 5; ++f) {
    if (f < 3) {
      if (auto e = pos.element(f); !e) return std::unexpected(std::move(e.error()));
    } else {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return a;  // the closing bracket is consumed
    }
    if (auto e = read_aggregate_field(r, f, a); !e) return std::unexpected(std::move(e.error()));
  }
  if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
  return a;
}

// ---------------------------------------------------------------------------------------------
// Surface entries. An entry counts as gathered whole before its two parts are read: faults of
// the text (syntax, a number beyond the double range, nesting) anywhere in it come first, and a
// key given twice counts with its last value. So the entry is read in one pass where every value
// is consumed whole, text faults end the read at once (in document order), and a shape fault is
// only noted against its key, to be reported after the entry closes.

using Shape = std::optional<std::string>;  // the first shape fault of a value, if any
using Read = std::expected<Shape, Error>;  // an Error is a fault of the text

Read fatal(Error e) { return std::unexpected(std::move(e)); }
Read fine() { return Shape{}; }
Read shape(std::string text) { return Shape{std::move(text)}; }

// Consumes the next value whole, converting its numbers whatever the reader's options.
Status consume(PullReader& r) {
  auto k = r.peek();
  if (!k) return fail(std::move(k.error()));
  switch (*k) {
    case Next::Null: return r.read_null();
    case Next::Bool: {
      auto b = r.read_bool();
      return b ? Status{} : fail(std::move(b.error()));
    }
    case Next::Number: {
      auto n = r.read_number();
      return n ? Status{} : fail(std::move(n.error()));
    }
    case Next::String: {
      auto s = r.read_string();
      return s ? Status{} : fail(std::move(s.error()));
    }
    case Next::Array: {
      if (auto e = r.begin_array(); !e) return e;
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto e = consume(r); !e) return e;
      }
    }
    case Next::Object: {
      if (auto e = r.begin_object(); !e) return e;
      for (;;) {
        auto key = r.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) return {};
        if (auto e = consume(r); !e) return e;
      }
    }
  }
  return {};
}

// Consumes a value of the wrong kind and gives "invalid type: {what it is}, expected {expected}".
Read wrong_kind(PullReader& r, Next kind, std::string_view expected) {
  json::Unexpected found;
  switch (kind) {
    case Next::Null:
      if (auto e = r.read_null(); !e) return fatal(std::move(e.error()));
      found = json::Unexpected::null();
      break;
    case Next::Bool: {
      auto b = r.read_bool();
      if (!b) return fatal(std::move(b.error()));
      found = json::Unexpected::boolean(*b);
      break;
    }
    case Next::Number: {
      auto n = r.read_number();
      if (!n) return fatal(std::move(n.error()));
      found = json::Unexpected::number(*n);
      break;
    }
    case Next::String: {
      auto s = r.read_string();
      if (!s) return fatal(std::move(s.error()));
      found = json::Unexpected::string(*s);
      break;
    }
    case Next::Array:
    case Next::Object:
      if (auto e = consume(r); !e) return fatal(std::move(e.error()));
      found = kind == Next::Array ? json::Unexpected::sequence() : json::Unexpected::map();
      break;
  }
  return shape(json::invalid_type_text(found, expected));
}

Read number_of(PullReader& r, std::string_view expected, json::Number& out) {
  auto k = r.peek();
  if (!k) return fatal(std::move(k.error()));
  if (*k != Next::Number) return wrong_kind(r, *k, expected);
  auto n = r.read_number();
  if (!n) return fatal(std::move(n.error()));
  out = *n;
  return fine();
}

Read f64_value(PullReader& r, double& out) {
  json::Number n;
  auto read = number_of(r, "f64", n);
  if (read && !*read) out = n.to_double();
  return read;
}

// The nearest f32 of the number as read (an integer converts directly, not through a double).
Read f32_value(PullReader& r, float& out) {
  json::Number n;
  auto read = number_of(r, "f32", n);
  if (read && !*read) {
    switch (n.kind) {
      case json::NumberKind::U64: out = static_cast<float>(n.u); break;
      case json::NumberKind::I64: out = static_cast<float>(n.i); break;
      case json::NumberKind::F64: out = static_cast<float>(n.f); break;
    }
  }
  return read;
}

Read u32_value(PullReader& r, std::uint32_t& out) {
  json::Number n;
  auto read = number_of(r, "u32", n);
  if (!read || *read) return read;
  switch (n.kind) {
    case json::NumberKind::U64:
      if (n.u > 0xFFFFFFFFULL) return shape(json::invalid_value_text(json::Unexpected::unsigned_integer(n.u), "u32"));
      out = static_cast<std::uint32_t>(n.u);
      return fine();
    case json::NumberKind::I64: return shape(json::invalid_value_text(json::Unexpected::signed_integer(n.i), "u32"));
    case json::NumberKind::F64: break;
  }
  return shape(json::invalid_type_text(json::Unexpected::floating(n.f), "u32"));
}

// Exactly N numbers. Items are checked in order up to N; then a short array is "invalid length
// {n}, expected an array of length N" and a long one "invalid length {n}, expected N elements in
// sequence" (a gathered array is counted whole).
template <std::size_t N>
Read fixed_value(PullReader& r, std::array<double, N>& out) {
  static_assert(N == 3 || N == 5);
  static constexpr std::string_view kExpected = N == 3 ? "an array of length 3" : "an array of length 5";
  static constexpr std::string_view kInSequence = N == 3 ? "3 elements in sequence" : "5 elements in sequence";
  auto k = r.peek();
  if (!k) return fatal(std::move(k.error()));
  if (*k != Next::Array) return wrong_kind(r, *k, kExpected);
  if (auto e = r.begin_array(); !e) return fatal(std::move(e.error()));
  Shape first;
  std::size_t count = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fatal(std::move(more.error()));
    if (!*more) break;
    if (count < N && !first) {
      auto item = f64_value(r, out[count]);
      if (!item) return item;
      first = std::move(*item);
    } else if (auto e = consume(r); !e) {
      return fatal(std::move(e.error()));
    }
    ++count;
  }
  if (first) return first;
  if (count < N) return shape(json::invalid_length_text(count, kExpected));
  if (count > N) return shape(json::invalid_length_text(count, kInSequence));
  return fine();
}

// Runs `read` for the value unless it is null (absent): optional fields take null as absent.
template <class Reset, class ReadFn>
Read optional_value(PullReader& r, Reset reset, ReadFn read) {
  auto k = r.peek();
  if (!k) return fatal(std::move(k.error()));
  if (*k == Next::Null) {
    if (auto e = r.read_null(); !e) return fatal(std::move(e.error()));
    reset();
    return fine();
  }
  return read(*k);
}

// A list whose items are each null (absent) or read by `item`; with `keep` false nothing is
// stored (a caller that only proves the shape of a response need not hold its cells).
template <class T, class ItemFn>
Read list_value(PullReader& r, Next kind, bool keep, std::optional<std::vector<std::optional<T>>>& out,
                ItemFn item) {
  if (kind != Next::Array) return wrong_kind(r, kind, "a sequence");
  if (auto e = r.begin_array(); !e) return fatal(std::move(e.error()));
  std::vector<std::optional<T>> items;
  Shape first;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fatal(std::move(more.error()));
    if (!*more) break;
    if (first) {
      if (auto e = consume(r); !e) return fatal(std::move(e.error()));
      continue;
    }
    auto k = r.peek();
    if (!k) return fatal(std::move(k.error()));
    if (*k == Next::Null) {
      if (auto e = r.read_null(); !e) return fatal(std::move(e.error()));
      if (keep) items.emplace_back();
      continue;
    }
    T v{};
    auto read = item(*k, v);
    if (!read) return read;
    first = std::move(*read);
    if (keep && !first) items.emplace_back(std::move(v));
  }
  if (first) return first;
  out = std::move(items);
  return fine();
}

constexpr std::string_view kGridFields[] = {"origin", "u-axis", "v-axis", "grid-size", "nu",
                                            "nv",     "values", "cell-tris", "mask"};
constexpr std::uint32_t kGridRequired = 0b111111;
constexpr std::size_t kGrid = std::size(kGridFields);
constexpr std::size_t kEntryFields = kGrid + std::size(kAggregateFields);

Read entry_field(PullReader& r, std::size_t f, bool keep, SurfaceGridEntry& e) {
  SurfaceGridResult& g = e.grid;
  SurfaceAggregates& a = e.aggregates;
  switch (f) {
    case 0: return fixed_value(r, g.origin);
    case 1: return fixed_value(r, g.u_axis);
    case 2: return fixed_value(r, g.v_axis);
    case 3: return f64_value(r, g.grid_size);
    case 4: return u32_value(r, g.nu);
    case 5: return u32_value(r, g.nv);
    case 6:
      return optional_value(r, [&] { g.values.reset(); }, [&](Next k) {
        return list_value(r, k, keep, g.values, [&](Next, float& v) { return f32_value(r, v); });
      });
    case 7:
      return optional_value(r, [&] { g.cell_tris.reset(); }, [&](Next k) {
        return list_value(r, k, keep, g.cell_tris, [&](Next item_kind, std::vector<float>& tri) -> Read {
          if (item_kind != Next::Array) return wrong_kind(r, item_kind, "a sequence");
          if (auto b = r.begin_array(); !b) return fatal(std::move(b.error()));
          Shape first;
          for (;;) {
            auto more = r.next_element();
            if (!more) return fatal(std::move(more.error()));
            if (!*more) return first;
            if (first) {
              if (auto c = consume(r); !c) return fatal(std::move(c.error()));
              continue;
            }
            float v = 0.0f;
            auto read = f32_value(r, v);
            if (!read) return read;
            first = std::move(*read);
            if (keep) tri.push_back(v);
          }
        });
      });
    case 8:
      return optional_value(r, [&] { g.mask.reset(); }, [&](Next k) -> Read {
        if (k != Next::String) return wrong_kind(r, k, "a string");
        auto s = r.read_string();
        if (!s) return fatal(std::move(s.error()));
        g.mask = std::string(*s);
        return fine();
      });
    case 9: return f64_value(r, a.area);
    case 10: return f64_value(r, a.mean);
    case 11: return f64_value(r, a.peak);
    case 12:
      return optional_value(r, [&] { a.total.reset(); }, [&](Next) {
        double t = 0.0;
        auto read = f64_value(r, t);
        if (read && !*read) a.total = t;
        return read;
      });
    case 13:
      return optional_value(r, [&] { a.percentiles.reset(); }, [&](Next) {
        std::array<double, 5> p{};
        auto read = fixed_value(r, p);
        if (read && !*read) a.percentiles = p;
        return read;
      });
  }
  return fine();
}

std::expected<SurfaceGridEntry, Error> grid_entry(PullReader& r, bool keep) {
  if (auto e = r.begin_object("struct SurfaceGridEntry"); !e) return std::unexpected(std::move(e.error()));
  SurfaceGridEntry out;
  std::array<Shape, kEntryFields> fault;  // the shape fault of each key's last value
  std::array<std::uint8_t, kEntryFields> order{};
  std::uint32_t seen = 0;
  std::size_t count = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t field = kEntryFields;
    for (std::size_t f = 0; f < kEntryFields; ++f)
      if (**key == (f < kGrid ? kGridFields[f] : kAggregateFields[f - kGrid])) {
        field = f;
        break;
      }
    if (field == kEntryFields) {
      if (auto e = consume(r); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    if (!((seen >> field) & 1U)) {
      seen |= 1U << field;
      order[count++] = static_cast<std::uint8_t>(field);
    }
    auto read = entry_field(r, field, keep, out);
    if (!read) return std::unexpected(std::move(read.error()));
    fault[field] = std::move(*read);
  }
  // Shape faults are positioned just after the entry's `}`; the grid part is read first, so
  // when both parts are faulty its fault is the one reported. Within a part the first faulty key
  // in order of first appearance wins, then the first missing key in field order.
  const std::size_t end = r.offset();
  auto part_fault = [&](std::size_t first, std::size_t last, std::uint32_t required,
                        std::span<const std::string_view> names) -> std::optional<Error> {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t f = order[k];
      if (f >= first && f < last && fault[f]) return json::error_at(r.text(), end, std::move(*fault[f]));
    }
    for (std::size_t f = first; f < last; ++f)
      if (((required >> (f - first)) & 1U) && !((seen >> f) & 1U))
        return json::error_at(r.text(), end, json::missing_field_text(names[f - first]));
    return std::nullopt;
  };
  if (auto e = part_fault(0, kGrid, kGridRequired, kGridFields)) return std::unexpected(std::move(*e));
  if (auto e = part_fault(kGrid, kEntryFields, kAggregateRequired, kAggregateFields))
    return std::unexpected(std::move(*e));
  return out;
}

std::expected<void, Error> building_map(PullReader& r, const BuildingSink& sink) {
  if (auto e = r.begin_object("a map"); !e) return e;
  std::string id;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) return {};
    id.assign(**key);  // the view dies at the next read
    auto a = read_surface_aggregates(r);
    if (!a) return fail(std::move(a.error()));
    if (sink) sink(id, std::move(*a));
  }
}

}  // namespace

std::expected<SurfaceAggregates, Error> read_surface_aggregates(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Next::Object) return aggregates_object(r);
  if (*k == Next::Array) return aggregates_array(r);
  return std::unexpected(r.invalid_type("struct SurfaceAggregates"));
}

std::expected<SurfaceGridEntry, Error> read_surface_grid_entry(PullReader& r) { return grid_entry(r, true); }

std::expected<void, Error> read_surfaces(PullReader& r, const SurfaceSink& sink) {
  if (auto e = r.begin_object("a map"); !e) return e;
  std::string id;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) return {};
    id.assign(**key);
    auto entry = grid_entry(r, static_cast<bool>(sink));
    if (!entry) return fail(std::move(entry.error()));
    if (sink) sink(id, std::move(*entry));
  }
}

std::expected<void, Error> read_response_aggregates(PullReader& r, const BuildingSink& sink) {
  auto k = r.peek();
  if (!k) return fail(std::move(k.error()));
  if (*k == Next::Object) {
    static constexpr std::string_view kFields[] = {"buildings"};
    json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
    return json::read_record(rec, "struct SurfaceResponseAggregates", 1,
                             [&](std::size_t) { return building_map(r, sink); });
  }
  if (*k == Next::Array) {
    json::PositionalReader pos(r, "struct SurfaceResponseAggregates with 1 element");
    if (auto e = pos.begin(); !e) return e;
    if (auto e = pos.element(0); !e) return e;
    if (auto e = building_map(r, sink); !e) return e;
    return pos.end();
  }
  return fail(r.invalid_type("struct SurfaceResponseAggregates"));
}

}  // namespace ql_schemas::surfaces
