/*
 * Builds a schema-2 surface frame from a decoded surface job. The root JSON is reparsed, and its
 * aggregates and warnings members are moved out into table columns. Each surface's id, counts,
 * presence flags and scalars are packed into further columns, and what remains of the root becomes
 * the attributes in canonical metadata. plan_frame lays out the sections; the copied columns are
 * placed with memcpy, and value and area cells are written in parallel chunks straight into
 * caller-supplied memory. The result is checked with validate_surface_parts before success is
 * returned.
 */
#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/binary_result/surface_table.hpp"

namespace ql_geo::surface_archive_encode {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
namespace br = ql_geo::binary_result;
using binary_frame::Dtype;
using binary_frame::FrameSection;
using sa::SurfaceArchiveError;

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFULL;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // little-endian host, as the frame container requires
  out.append(b, sizeof(T));
}

SurfaceArchiveError invalid(std::string text) { return SurfaceArchiveError::invalid(std::move(text)); }
SurfaceArchiveError bound() { return SurfaceArchiveError::binary(br::BinaryResultError::bound_exceeded()); }

// Takes a member out of an object: the last member takes the removed one's place.
std::optional<json::Value> swap_remove(json::Object& object, std::string_view key) {
  for (std::size_t k = 0; k < object.size(); ++k) {
    if (object[k].key != key) continue;
    json::Value v = std::move(object[k].value);
    if (k + 1 != object.size()) object[k] = std::move(object.back());
    object.pop_back();
    return v;
  }
  return std::nullopt;
}

// Appends a text to a bytes column and its end offset to the offsets column.
std::expected<void, SurfaceArchiveError> push_text(std::string& bytes, std::string& offsets, std::string_view text) {
  // The bound is checked after the append, and an offset is put only when the new end fits in u32.
  // Each text adds one end offset, and no start offset is written.
  bytes.append(text);
  if (bytes.size() > kMaxU32) return std::unexpected(bound());
  put(offsets, static_cast<std::uint32_t>(bytes.size()));
  return {};
}

std::expected<void, SurfaceArchiveError> write_aggregates(json::Object& root, br::surface_table::SurfaceTable& t) {
  // An absent aggregates member writes nothing and leaves t.aggregates false.
  auto aggregates = swap_remove(root, "aggregates");
  if (!aggregates) return {};
  if (!aggregates->is_object()) return std::unexpected(invalid("aggregates must be an object"));
  json::Object& agg = aggregates->as_object();
  auto buildings = swap_remove(agg, "buildings");
  if (!buildings || !buildings->is_object()) return std::unexpected(invalid("aggregates must hold a buildings object"));
  // Once buildings is taken out, any sibling member is refused, naming whichever member is now
  // first.
  if (!agg.empty()) return std::unexpected(invalid("aggregates." + agg.front().key + " has no surface schema 2 column"));
  t.aggregates = true;
  for (const auto& [id, building] : buildings->as_object()) {
    if (!building.is_object()) return std::unexpected(invalid("building " + id + " must be an object"));
    // Each building may hold only area, mean and peak, and must hold all three. Ids go to columns
    // 14 and 15, and three f64 values per building go to column 16.
    for (const auto& m : building.as_object())
      if (m.key != "area" && m.key != "mean" && m.key != "peak")
        return std::unexpected(invalid("building " + id + " field " + m.key + " has no surface schema 2 column"));
    double stats[3];
    constexpr std::string_view names[] = {"area", "mean", "peak"};
    for (int k = 0; k < 3; ++k) {
      const json::Value* v = building.find(names[k]);
      if (!v) return std::unexpected(invalid("building " + id + " has no " + std::string(names[k])));
      // null keeps its slot as a quiet NaN, because the column holds exactly three f64 per
      // building.
      if (v->is_null()) stats[k] = std::numeric_limits<double>::quiet_NaN();
      else if (v->is_number()) stats[k] = v->to_double();
      else return std::unexpected(invalid("building " + id + " " + std::string(names[k]) + " must be a number or null"));
    }
    if (auto e = push_text(t.column(14), t.column(15), id); !e) return e;
    for (double x : stats) put(t.column(16), x);
    ++t.building_count;
  }
  return {};
}

std::expected<void, SurfaceArchiveError> write_warnings(json::Object& root, br::surface_table::SurfaceTable& t) {
  auto warnings = swap_remove(root, "warnings");
  if (!warnings) return {};
  if (!warnings->is_array()) return std::unexpected(invalid("warnings must be an array"));
  // Absent warnings leave warning_count at 0, so an empty array is refused rather than written as
  // the same zero count. Each string becomes one text in columns 17 and 18.
  if (warnings->as_array().empty()) return std::unexpected(invalid("an empty warnings array has no surface schema 2 form"));
  for (const auto& w : warnings->as_array()) {
    if (!w.is_string()) return std::unexpected(invalid("warnings must be strings"));
    if (auto e = push_text(t.column(17), t.column(18), w.as_string()); !e) return e;
    ++t.warning_count;
  }
  return {};
}

std::string bitmap_bytes(std::uint64_t entries, auto&& set) {
  // Bit i goes to byte i/8 at bit i%8, least significant first. For example, 10 entries give 2
  // bytes, with entry 9 as bit 1 of byte 1.
  std::string out(entries / 8 + (entries % 8 != 0), '\0');
  for (std::uint64_t i = 0; i < entries; ++i)
    if (set(i)) out[i >> 3] = static_cast<char>(out[i >> 3] | (1 << (i & 7)));
  return out;
}

// Cells are written in chunks on the pool; a chunk starts on a bitmap byte, so no two chunks
// share one.
constexpr std::uint64_t kChunkCells = std::uint64_t{1} << 16;

template <class T>
void store(std::uint8_t* out, std::uint64_t i, T v) {
  std::memcpy(out + i * sizeof(T), &v, sizeof(T));  // little-endian host, as the frame container requires
}

// One bit per cell of [begin, end) (begin on a bitmap byte): whether `present(i)`.
template <class Present>
void write_bits(std::uint64_t begin, std::uint64_t end, std::uint8_t* bitmap, Present present) {
  // Whole bytes are assembled in a register and stored at once, so each bitmap byte is written by
  // only one chunk. The tail byte, when end is not a multiple of 8, takes end - i bits and leaves
  // its upper bits zero.
  std::uint64_t i = begin;
  for (; i + 8 <= end; i += 8) {
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; ++k) bits |= static_cast<unsigned>(present(i + k)) << k;
    bitmap[i / 8] = static_cast<std::uint8_t>(bits);
  }
  if (i < end) {
    unsigned bits = 0;
    for (std::uint64_t k = i; k < end; ++k) bits |= static_cast<unsigned>(present(k)) << (k - i);
    bitmap[i / 8] = static_cast<std::uint8_t>(bits);
  }
}

// Role 1 in the column's own kind (missing cells as zero bytes) and role 2, cells [begin, end).
void write_values(const surface_values_view::ValueView& column, std::uint64_t begin, std::uint64_t end,
                  std::uint8_t* values, std::uint8_t* bitmap) {
  // The variant index picks the view type: 0 is F16, 1 is F32, 2 is I16, and any other index is
  // F64. A missing cell becomes zero bytes in role 1 and a clear bit in role 2.
  switch (column.cells.index()) {
    case 0: {
      const std::uint16_t* bits = std::get<surface_values_view::F16View>(column.cells).bits.data();
      for (std::uint64_t i = begin; i < end; ++i)
        store(values, i, surface_values::half_has_value(bits[i]) ? bits[i] : std::uint16_t{0});
      write_bits(begin, end, bitmap, [&](std::uint64_t i) { return surface_values::half_has_value(bits[i]); });
      break;
    }
    case 1: {
      const float* v = std::get<surface_values_view::F32View>(column.cells).values.data();
      // v[i] == v[i] is false only for NaN, so NaN marks a missing float cell. For example, a NaN
      // at cell 5 writes 0.0f and clears bit 5 of its bitmap byte.
      for (std::uint64_t i = begin; i < end; ++i) store(values, i, v[i] == v[i] ? v[i] : 0.0f);
      write_bits(begin, end, bitmap, [&](std::uint64_t i) { return v[i] == v[i]; });
      break;
    }
    case 2: {
      const auto& c = std::get<surface_values_view::I16View>(column.cells);
      const std::int16_t* v = c.values.data();
      const std::uint8_t* valid = c.valid.data();
      // I16 cells carry their own validity bitmap in the same bit order, and the same test feeds
      // both the zeroing and role 2.
      auto present = [&](std::uint64_t i) { return ((valid[i >> 3] >> (i & 7)) & 1U) != 0; };
      for (std::uint64_t i = begin; i < end; ++i) store(values, i, present(i) ? v[i] : std::int16_t{0});
      write_bits(begin, end, bitmap, present);
      break;
    }
    default: {
      const double* v = std::get<surface_values_view::F64View>(column.cells).values.data();
      for (std::uint64_t i = begin; i < end; ++i) store(values, i, v[i] == v[i] ? v[i] : 0.0);
      write_bits(begin, end, bitmap, [&](std::uint64_t i) { return v[i] == v[i]; });
      break;
    }
  }
}

// Roles 3 and 4: cell areas widened to f64 (missing as zero) and their bitmap, cells [begin, end).
void write_areas(std::span<const float> area, std::uint64_t begin, std::uint64_t end, std::uint8_t* values,
                 std::uint8_t* bitmap) {
  const float* a = area.data();
  // Areas held as f32 widen to f64 exactly, and NaN marks a missing area.
  for (std::uint64_t i = begin; i < end; ++i) store(values, i, a[i] == a[i] ? static_cast<double>(a[i]) : 0.0);
  write_bits(begin, end, bitmap, [&](std::uint64_t i) { return a[i] == a[i]; });
}

Dtype value_dtype(surface_values::Kind kind) {
  switch (kind) {
    case surface_values::Kind::F16: return Dtype::F16;
    case surface_values::Kind::F32: return Dtype::F32;
    case surface_values::Kind::I16: return Dtype::I16;
    case surface_values::Kind::F64: return Dtype::F64;
  }
  // Reached only for a kind outside the enum.
  return Dtype::F64;
}

}  // namespace

std::expected<void, SurfaceArchiveError> encode_surface_frame_into(const sa::SurfaceJobDecode& decode,
                                                                   const SurfaceCells& cells,
                                                                   const FrameMemory& memory) {
  // The root is reparsed because what remains of it becomes the attributes. A parse failure keeps
  // the parser's message. A valid root that is not an object is reported through the pull reader's
  // invalid_type text for "a map".
  auto root_value = json::parse(decode.root_json);
  if (!root_value) return std::unexpected(SurfaceArchiveError::json(root_value.error().message()));
  if (!root_value->is_object())
  {
    json::PullReader r(decode.root_json);
    return std::unexpected(SurfaceArchiveError::json(r.invalid_type("a map").message()));
  }
  json::Object& root = root_value->as_object();

  br::surface_table::SurfaceTable t;
  const std::size_t n = decode.ids.size();
  // These reserves follow the per-surface sizes: 8 bytes for nu and nv, 1 flag byte, 72 bytes for
  // nine f64 coordinates and 32 bytes for four f64 scalars.
  t.column(10).reserve(8 * n);
  t.column(11).reserve(n);
  t.column(12).reserve(72 * n);
  t.column(13).reserve(32 * n);
  bool any_area = false;
  bool any_tris = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& id = decode.ids[k];
    // A surface carrying an extra field, or a null cell-area or cell-tris, is refused before any
    // of its own column bytes are written. Schema 2 holds only an array or nothing for each.
    if (decode.extra[k]) return std::unexpected(invalid("surface " + id + " carries a field surface schema 2 has no column for"));
    for (auto [state, key] : {std::pair{decode.cell_area_state[k], "cell-area"}, std::pair{decode.cell_tris_state[k], "cell-tris"}})
      if (state == sa::kStateNull)
        return std::unexpected(invalid("surface " + id + " " + key + " is null; surface schema 2 carries an array or nothing"));
    if (auto e = push_text(t.column(8), t.column(9), id); !e) return std::unexpected(std::move(e.error()));
    const sa::SurfaceGrid& g = decode.grids[k];
    put(t.column(10), g.nu);
    put(t.column(10), g.nv);
    const bool area = decode.cell_area_state[k] == sa::kStateArray;
    const bool tris = decode.cell_tris_state[k] == sa::kStateArray;
    any_area |= area;
    any_tris |= tris;
    // Flag byte: bit 0 means cell-area is present and bit 1 means cell-tris is present. For
    // example, a surface with triangles but no areas writes 2.
    t.column(11).push_back(static_cast<char>((area ? 1 : 0) + (tris ? 2 : 0)));
    for (double x : decode.origins[k]) put(t.column(12), x);
    for (double x : g.u_axis) put(t.column(12), x);
    for (double x : g.v_axis) put(t.column(12), x);
    for (double x : {g.grid_size, g.area, g.mean, g.peak}) put(t.column(13), x);
    ++t.surface_count;
  }
  // Aggregates and warnings run after the surfaces and take their members out of root, so neither
  // reaches the attributes.
  if (auto e = write_aggregates(root, t); !e) return std::unexpected(std::move(e.error()));
  if (auto e = write_warnings(root, t); !e) return std::unexpected(std::move(e.error()));

  const std::uint64_t c = surface_values_view::view_size(cells.values);
  // c is the total cell count of the values column. Every per-cell bitmap has ceil(c/8) bytes; for
  // example, c = 17 gives 3.
  const std::uint64_t bitmap_count = c / 8 + (c % 8 != 0);
  const std::uint64_t areas = cells.cell_area.size();

  // Each section's shape, and the bytes of those not written cell by cell below.
  std::vector<binary_frame::encode::SectionShape> shapes;
  // copied stays index-aligned with shapes. Its first two entries, or four with areas, are empty
  // because those sections are filled cell by cell later.
  std::vector<std::optional<std::string_view>> copied;  // per section; none for roles 1 to 4
  shapes.reserve(18);
  copied.reserve(18);
  shapes.push_back({1, value_dtype(cells.values.kind()), c});
  shapes.push_back({2, Dtype::U8, bitmap_count});
  copied.resize(2);
  // Area sections exist only when some surface has a cell-area array. Roles 3 and 4 then follow
  // roles 1 and 2, so plan offsets 2 and 3 are the area sections used by the workers below.
  if (any_area) {
    shapes.push_back({3, Dtype::F64, areas});
    shapes.push_back({4, Dtype::U8, bitmap_count});
    copied.resize(4);
  }
  std::string offsets, coords, mask;
  // Triangle sections need both a decoded triangle set and at least one surface flagged with
  // cell-tris. Offsets widen from u32 to u64, coordinates stay f64, and the mask is packed one bit
  // per cell.
  if (decode.triangles && any_tris) {
    const auto& tr = *decode.triangles;
    offsets.reserve(8 * tr.offsets.size());
    for (std::uint32_t o : tr.offsets) put(offsets, std::uint64_t{o});
    coords.reserve(8 * tr.values.size());
    for (double x : tr.values) put(coords, x);
    mask = bitmap_bytes(tr.mask.size(), [&](std::uint64_t i) { return tr.mask[i] != 0; });
    shapes.push_back({5, Dtype::U64, tr.offsets.size()});
    shapes.push_back({6, Dtype::F64, tr.values.size()});
    shapes.push_back({7, Dtype::U8, bitmap_count});
    copied.insert(copied.end(), {std::string_view(offsets), std::string_view(coords), std::string_view(mask)});
  }
  // table_dtypes[r - 8] is the element type of table column r for roles 8 to 18. The element count
  // is the column's byte length divided by that type's size.
  const Dtype table_dtypes[] = {Dtype::U8, Dtype::U32, Dtype::U32, Dtype::U8,  Dtype::F64, Dtype::F64,
                                Dtype::U8, Dtype::U32, Dtype::F64, Dtype::U8, Dtype::U32};
  for (std::uint16_t r = 8; r <= 18; ++r) {
    const Dtype d = table_dtypes[r - 8];
    const std::string& bytes = t.column(r);
    shapes.push_back({r, d, bytes.size() / binary_frame::types::dtype_size(d)});
    copied.push_back(std::string_view(bytes));
  }

  json::Object meta;
  meta.push_back({"schemaVersion", json::Value(std::uint64_t{2})});
  meta.push_back({"surfaceCount", json::Value(t.surface_count)});
  meta.push_back({"aggregates", json::Value(t.aggregates)});
  meta.push_back({"buildingCount", json::Value(t.building_count)});
  meta.push_back({"warningCount", json::Value(t.warning_count)});
  // valueDivisor is written only for I16 values, taken from the view's divisor.
  if (cells.values.kind() == surface_values::Kind::I16)
    meta.push_back({"valueDivisor",
                    json::Value(std::uint64_t{std::get<surface_values_view::I16View>(cells.values.cells).divisor})});
  meta.push_back({"attributes", json::Value(std::move(root))});
  auto metadata = binary_frame::canonical::canonical_metadata(json::Value(std::move(meta)), 0xFFFFFFFFU, 64);
  if (!metadata) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::frame(std::move(metadata.error()))));

  // Payloads whose bytes do not match their declared shape are refused as the checks of the
  // parts would refuse them: the copied ones are whole elements by construction, and the area
  // bitmap is one bit per area against one bit per value cell.
  if (metadata->size() > 0xFFFFFFFFU) return std::unexpected(bound());
  // Each copied section must be exactly element_count times its element size, or the frame is
  // refused as a bound error. For example, a triangle mask of 10 cells is 2 bytes, which matches
  // bitmap_count only when c is 9 to 16.
  for (std::size_t i = 0; i < shapes.size(); ++i)
    if (copied[i] && copied[i]->size() != shapes[i].element_count * binary_frame::types::dtype_size(shapes[i].dtype))
      return std::unexpected(bound());
  // The area bitmap is declared with bitmap_count bytes, so the area count must round up to the
  // same byte count as c. For example, c = 20 (3 bytes) allows 17 to 24 areas.
  if (any_area && areas / 8 + (areas % 8 != 0) != bitmap_count) return std::unexpected(bound());

  const std::uint16_t family = static_cast<std::uint16_t>(binary_frame::types::Family::Surfaces);
  auto plan = binary_frame::encode::plan_frame(family, *metadata, shapes,
                                               binary_frame::FrameLimits{kUnbounded, kUnbounded, 0xFFFFFFFFU, 18, 64});
  if (!plan) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::frame(std::move(plan.error()))));
  // memory is called once with the planned total. A span of any other size, including the empty
  // one from a failed allocation, is reported as an OutputAllocation limit.
  const std::span<std::uint8_t> out = memory(static_cast<std::size_t>(plan->total));
  if (out.size() != plan->total)
    return std::unexpected(SurfaceArchiveError::binary(
        br::BinaryResultError::frame(binary_frame::FrameError::limit(binary_frame::FrameLimit::OutputAllocation))));
  binary_frame::encode::write_frame_head(out, *plan, family, *metadata, shapes);
  // Empty copied sections are skipped, and the cell sections have no copied bytes.
  for (std::size_t i = 0; i < shapes.size(); ++i)
    if (copied[i] && !copied[i]->empty()) std::memcpy(out.data() + plan->offsets[i], copied[i]->data(), copied[i]->size());

  // Cells on the pool: value chunks first, then area chunks.
  std::uint8_t* const base = out.data();
  // Ceiling division: c = 100000 with 65536-cell chunks gives 2 value tasks, covering [0,65536)
  // and [65536,100000). Tasks below value_chunks write values and the rest write areas. Every
  // chunk starts on a multiple of 65536, hence of 8.
  const std::uint64_t value_chunks = (c + kChunkCells - 1) / kChunkCells;
  const std::uint64_t area_chunks = any_area ? (areas + kChunkCells - 1) / kChunkCells : 0;
  ql_base::parallel::for_each_index(static_cast<std::size_t>(value_chunks + area_chunks), [&](std::size_t task) {
    const bool value = task < value_chunks;
    const std::uint64_t count = value ? c : areas;
    const std::uint64_t begin = (value ? task : task - value_chunks) * kChunkCells;
    const std::uint64_t end = std::min(count, begin + kChunkCells);
    if (value) write_values(cells.values, begin, end, base + plan->offsets[0], base + plan->offsets[1]);
    else write_areas(cells.cell_area, begin, end, base + plan->offsets[2], base + plan->offsets[3]);
  });

  // What was written is checked with the surface frame rules, so every frame this writer
  // produces is one the readers accept.
  std::vector<FrameSection> sections(shapes.size());
  // Sections are rebuilt over the written output, so validation reads the frame's own bytes rather
  // than the sources.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::uint64_t bytes = shapes[i].element_count * binary_frame::types::dtype_size(shapes[i].dtype);
    sections[i] = {std::string_view(reinterpret_cast<const char*>(base + plan->offsets[i]), bytes),
                   shapes[i].element_count, shapes[i].role, shapes[i].dtype};
  }
  const br::surface::ResultPartLimits limits{kUnbounded, kUnbounded, 0xFFFFFFFFU, 18, 64, kUnbounded, kUnbounded};
  if (auto header = br::surface::validate_surface_parts(*metadata, sections, limits); !header)
    return std::unexpected(SurfaceArchiveError::binary(std::move(header.error())));
  return {};
}

// decode is taken by value, so the views made from decode.values and decode.cell_area stay valid
// for the whole call. The callback sizes the vector and returns it whole. A std::exception from
// resize gives an empty span, which becomes the allocation error.
std::expected<std::vector<std::uint8_t>, SurfaceArchiveError> encode_surface_frame(sa::SurfaceJobDecode decode) {
  std::vector<std::uint8_t> frame;
  const SurfaceCells cells{surface_values_view::view_of(decode.values), decode.cell_area};
  auto done = encode_surface_frame_into(decode, cells, [&](std::size_t size) -> std::span<std::uint8_t> {
    try {
      frame.resize(size);
    } catch (const std::exception&) {
      return {};
    }
    return frame;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return frame;
}

}  // namespace ql_geo::surface_archive_encode
