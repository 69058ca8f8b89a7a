/*
 * Decodes a binary surfaces frame into the same SurfaceJobDecode columns that the JSON route
 * produces. decode_rows decodes the frame and returns NotSurface for any other family. It then
 * builds the per-surface rows from either the schema-1 metadata or the schema-2 table, and fills
 * the triangle column. The cell sections are left in a FrameCells. decode turns those into the
 * value column and an f32 cell-area column, while a caller with its own memory can use FrameCells'
 * write methods instead. Cell loops over large counts are split into byte-aligned chunks on the
 * shared parallel pool.
 */
#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/surface.hpp"
#include "ql_geo/surface_archive_check/surface_archive_check.hpp"

namespace ql_geo::surface_archive_qlbf {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
namespace br = ql_geo::binary_result;
using binary_frame::Dtype;
using ql_base::le::load;
using sa::SurfaceArchiveError;

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFULL;

// Bit i, least significant first within each byte: cell 10 is bit 2 of byte 1. There is no bounds
// check, so the bitmap must cover i.
bool bit(std::string_view bitmap, std::uint64_t i) noexcept {
  return (static_cast<unsigned char>(bitmap[i >> 3]) >> (i & 7)) & 1U;
}

double positive_zero(double x) noexcept { return x == 0.0 ? 0.0 : x; }

// The raw texts of a schema-1 metadata: the root "attributes" and each frame's.
struct RawMetadata {
  std::optional<std::string_view> attributes;
  std::vector<std::optional<std::string_view>> frames;
};

// Finds a frame's raw attributes text without building a tree. In an object frame it is the
// "attributes" member, and in an array frame it is the element at index 5. A repeated match keeps
// the last one, and any other kind of value is skipped and gives no attributes.
std::expected<std::optional<std::string_view>, json::Error> raw_frame_attributes(json::PullReader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::optional<std::string_view> out;
  if (*kind == json::Next::Object) {
    if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == "attributes") {
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        out = *raw;
      } else if (auto e = r.skip_value(); !e) {
        return std::unexpected(std::move(e.error()));
      }
    }
    return out;
  }
  if (*kind == json::Next::Array) {
    if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
    for (int k = 0;; ++k) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (k == 5) {
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        out = *raw;
      } else if (auto e = r.skip_value(); !e) {
        return std::unexpected(std::move(e.error()));
      }
    }
    return out;
  }
  if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// Reads the root "attributes" text and one raw attributes slot per frame; the reader must reach
// the object's end and finish must succeed, or the reader's error is returned.
std::expected<RawMetadata, json::Error> read_raw(std::string_view metadata) {
  json::PullReader r(metadata);
  RawMetadata out;
  bool frames = false;
  if (auto e = r.begin_object("struct RawMetadata"); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "attributes") {
      auto raw = r.raw_value();
      if (!raw) return std::unexpected(std::move(raw.error()));
      out.attributes = *raw;
    } else if (**key == "frames") {
      frames = true;
      // Clearing makes a repeated "frames" member replace the earlier list.
      out.frames.clear();
      if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto a = raw_frame_attributes(r);
        if (!a) return std::unexpected(std::move(a.error()));
        out.frames.push_back(*a);
      }
    } else if (auto e = r.skip_value(); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  // The check comes after the loop, so "frames" may appear anywhere among the root members.
  if (!frames) return std::unexpected(r.error_here("missing field `frames`"));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

bool blank(std::string_view s) noexcept {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

sa::Triple triple(const std::array<double, 9>& p, std::size_t at) { return {p[at], p[at + 1], p[at + 2]}; }

// Cells [0, count) in chunks on the shared pool when there are many; each chunk begins on a
// bitmap byte.
template <class Run>
void in_chunks(std::uint64_t count, Run&& run) {
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
  // kChunk is 65536, a multiple of 8, so every chunk starts on a bitmap byte. Up to 131072 cells
  // run in one call on this thread. 200000 cells become 4 chunks, and the last is [196608,
  // 200000).
  if (count <= 2 * kChunk) {
    run(std::uint64_t{0}, count);
    return;
  }
  ql_base::parallel::for_each_index((count + kChunk - 1) / kChunk, [&](std::size_t c) {
    run(c * kChunk, std::min(count, (c + 1) * kChunk));
  });
}

// Rendered compact JSON of an attribute value, or absent.
std::optional<std::string> attribute_text(const json::Object& attributes, std::string_view key) {
  // The first member with the key wins; its value is re-rendered as compact JSON, not kept as
  // source text.
  for (const auto& m : attributes)
    if (m.key == key) return json::to_plain(m.value);
  return std::nullopt;
}

constexpr std::string_view kScalarAttributes[] = {"origin", "u-axis", "v-axis", "grid-size", "area", "mean", "peak"};

// For each frame, renders the seven scalar attributes and the shape's two dimensions as texts and
// runs the same check_scalars as the JSON route. It then appends the frame's `[id,{...}]` entry
// and pushes one row into every column. The first failing frame returns its error, leaving d
// partly filled.
std::expected<void, SurfaceArchiveError> schema_one(const br::surface::SurfaceMetadata& meta, std::string_view metadata,
                                                    bool has_area, bool has_tris, sa::SurfaceJobDecode& d) {
  auto raw = read_raw(metadata);
  if (!raw) return std::unexpected(SurfaceArchiveError::json(raw.error().message()));
  // A metadata text without root attributes stores "{}".
  d.root_json = raw->attributes ? std::string(*raw->attributes) : std::string("{}");
  std::string fields = "[";
  std::uint64_t total = 0;
  const std::size_t w = meta.frames.size();
  d.ids.reserve(w);
  d.origins.reserve(w);
  d.grids.reserve(w);
  for (std::size_t k = 0; k < w; ++k) {
    const auto& f = meta.frames[k];
    std::array<std::optional<std::string>, 9> rendered;
    using S = surface_archive_entry::Scalar;
    auto slot = [&](S s) -> std::optional<std::string>& { return rendered[static_cast<std::size_t>(s)]; };
    slot(S::Origin) = attribute_text(f.attributes.members, "origin");
    slot(S::UAxis) = attribute_text(f.attributes.members, "u-axis");
    slot(S::VAxis) = attribute_text(f.attributes.members, "v-axis");
    slot(S::GridSize) = attribute_text(f.attributes.members, "grid-size");
    slot(S::Area) = attribute_text(f.attributes.members, "area");
    slot(S::Mean) = attribute_text(f.attributes.members, "mean");
    slot(S::Peak) = attribute_text(f.attributes.members, "peak");
    // The dimensions are rendered as text so the check parses them just like document text.
    slot(S::Nu) = std::to_string(f.shape[0]);
    slot(S::Nv) = std::to_string(f.shape[1]);
    surface_archive_check::Texts texts;
    for (std::size_t s = 0; s < texts.size(); ++s)
      if (rendered[s]) texts[s] = *rendered[s];
    auto scalars = surface_archive_check::check_scalars(f.id, texts);
    if (!scalars) return std::unexpected(SurfaceArchiveError::invalid(std::move(scalars.error())));

    // A cell-area array needs both the frame's own flag and a cell-area section in the frame; the
    // same holds for triangles.
    const std::uint8_t area_state = f.has_cell_area && has_area ? sa::kStateArray : sa::kStateAbsent;
    const std::uint8_t tris_state = f.has_cell_tris && has_tris ? sa::kStateArray : sa::kStateAbsent;
    if (k) fields += ',';
    fields += '[';
    json::push_string(fields, f.id);
    fields += ",{";
    std::string_view inner;
    // The trimmed raw text supplies the object body only when it is braced. For example, `{"a":1}`
    // gives `"a":1`, and the entry becomes `["s1",{"a":1,"nu":3,"nv":2}]`. A frame past the raw
    // list, or one without attributes, gets an empty body.
    if (k < raw->frames.size() && raw->frames[k]) {
      std::string_view t = trim(*raw->frames[k]);
      if (t.size() >= 2 && t.front() == '{' && t.back() == '}') inner = t.substr(1, t.size() - 2);
    }
    fields += inner;
    // A comma only follows a body with content, so an empty body yields `{"nu":...`.
    if (!blank(inner)) fields += ',';
    fields += "\"nu\":";
    ql_base::numtext::push_u64(fields, scalars->nu);
    fields += ",\"nv\":";
    ql_base::numtext::push_u64(fields, scalars->nv);
    if (area_state == sa::kStateArray) fields += ",\"cell-area\":0";
    fields += "}]";

    total += scalars->cells;
    d.value_offsets.push_back(static_cast<std::uint32_t>(total));
    d.ids.push_back(f.id);
    d.origins.push_back({positive_zero(scalars->origin[0]), positive_zero(scalars->origin[1]),
                         positive_zero(scalars->origin[2])});
    d.grids.push_back({scalars->u_axis, scalars->v_axis, scalars->grid_size, scalars->area, scalars->mean,
                       scalars->peak, scalars->nu, scalars->nv});
    bool extra = false;
    // A frame counts as extra when any attribute key is outside the seven scalar names.
    for (const auto& m : f.attributes.members) {
      bool known = false;
      for (auto name : kScalarAttributes) known = known || m.key == name;
      extra = extra || !known;
    }
    d.extra.push_back(extra ? 1 : 0);
    d.cell_area_state.push_back(area_state);
    d.cell_tris_state.push_back(tris_state);
  }
  fields += ']';
  d.stored_fields_json = std::move(fields);
  return {};
}

// Reads each surface's id, placement, stats and dimensions from the table. Grid-size must be
// finite and positive, and area, mean and peak must be finite. The first failing surface returns
// its error. Offsets come straight from the table's starts, extra is always 0, and flag bit 0 or
// bit 1 marks a cell-area or triangle array.
std::expected<void, SurfaceArchiveError> schema_two(const br::surface_v2::SurfaceTableView& table, bool has_area,
                                                    bool has_tris, sa::SurfaceJobDecode& d) {
  d.root_json = json::to_plain(json::Value(table.root_attributes()));
  const std::size_t n = table.surface_count();
  d.ids.reserve(n);
  d.origins.reserve(n);
  d.grids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id(table.surface_ids[i]);
    const auto p = table.placement(i);
    const auto s = table.stats(i);
    const auto [nu, nv] = table.dimensions(i);
    if (!std::isfinite(s[0])) return std::unexpected(SurfaceArchiveError::invalid("surface " + id + " grid-size must be a finite number"));
    // Written as `!(x > 0.0)`, so zero and negative values fail.
    if (!(s[0] > 0.0)) return std::unexpected(SurfaceArchiveError::invalid("surface " + id + " grid-size must be positive"));
    constexpr std::string_view names[] = {"area", "mean", "peak"};
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(s[1 + k]))
        return std::unexpected(
            SurfaceArchiveError::invalid("surface " + id + " " + std::string(names[k]) + " must be a finite number"));
    d.value_offsets.push_back(static_cast<std::uint32_t>(table.starts[i + 1]));
    d.ids.push_back(id);
    d.origins.push_back({positive_zero(p[0]), positive_zero(p[1]), positive_zero(p[2])});
    // The placement holds the origin at 0..2, the u-axis at 3..5 and the v-axis at 6..8.
    d.grids.push_back({triple(p, 3), triple(p, 6), s[0], s[1], s[2], s[3], nu, nv});
    d.extra.push_back(0);
    const std::uint8_t flags = table.flags(i);
    d.cell_area_state.push_back((flags & 1U) && has_area ? sa::kStateArray : sa::kStateAbsent);
    d.cell_tris_state.push_back((flags & 2U) && has_tris ? sa::kStateArray : sa::kStateAbsent);
  }
  return {};
}

}  // namespace

// Walks each surface's cell range [value_offsets[s], value_offsets[s+1]). A cell whose surface has
// a triangle array and whose mask bit is set copies values[a, b), where a and b are its two
// consecutive little-endian u64 offsets, and gets mask 1. Every other cell adds an empty range
// with mask 0, so t.offsets ends with one entry per cell after the leading 0.
std::expected<sa::DecodedTriangles, SurfaceArchiveError> triangles(const FrameSection& offsets,
                                                                   const FrameSection& values,
                                                                   const FrameSection& mask,
                                                                   std::span<const std::uint32_t> value_offsets,
                                                                   std::span<const std::uint8_t> cell_tris_state) {
  // Empty value_offsets mean zero cells, and the result is just offsets [0].
  const std::uint64_t cells = value_offsets.empty() ? 0 : value_offsets.back();
  sa::DecodedTriangles t;
  t.offsets.reserve(cells + 1);
  t.values.reserve(values.element_count);
  t.mask.reserve(cells);
  t.offsets.push_back(0);
  for (std::size_t s = 0; s + 1 < value_offsets.size(); ++s) {
    const bool array = cell_tris_state[s] == sa::kStateArray;
    for (std::uint64_t c = value_offsets[s]; c < value_offsets[s + 1]; ++c) {
      std::uint8_t m = 0;
      if (array && bit(mask.payload, c)) {
        const std::uint64_t a = load<std::uint64_t>(offsets.payload.data() + 8 * c);
        const std::uint64_t b = load<std::uint64_t>(offsets.payload.data() + 8 * (c + 1));
        // An offset past the 32-bit range fails the whole decode, even if it is the last one.
        if (a > kMaxU32 || b > kMaxU32)
          return std::unexpected(SurfaceArchiveError::invalid("triangle offset exceeds the supported uint32 range"));
        for (std::uint64_t k = a; k < b; ++k) t.values.push_back(scalar(values, k));
        m = 1;
      }
      t.offsets.push_back(static_cast<std::uint32_t>(t.values.size()));
      t.mask.push_back(m);
    }
  }
  return t;
}

// Element i widened to double by dtype. An i16 element is its raw integer with no divisor applied,
// and any other dtype gives NaN.
double scalar(const FrameSection& section, std::uint64_t i) noexcept {
  const char* p = section.payload.data();
  switch (section.dtype) {
    case Dtype::F32: return static_cast<double>(std::bit_cast<float>(load<std::uint32_t>(p + 4 * i)));
    case Dtype::F64: return std::bit_cast<double>(load<std::uint64_t>(p + 8 * i));
    case Dtype::I16: return static_cast<double>(static_cast<std::int16_t>(load<std::uint16_t>(p + 2 * i)));
    case Dtype::F16: return surface_values::half_to_f64(load<std::uint16_t>(p + 2 * i));
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

// Reserving and prefaulting before resize means the pages are mapped up front and only then filled
// by cell_f32_into.
std::vector<float> cell_f32(const FrameSection& section, const FrameSection& bitmap, std::uint64_t count) {
  std::vector<float> out;
  out.reserve(count);
  ql_base::parallel::prefault(out.data(), count * sizeof(float));
  out.resize(count);
  cell_f32_into(section, bitmap, count, out.data());
  return out;
}

void cell_f32_into(const FrameSection& section, const FrameSection& bitmap, std::uint64_t count, float* o) {
  const float nan = std::bit_cast<float>(std::uint32_t{0x7FC00000U});
  const char* v = section.payload.data();
  // Cells [begin, end), begin on a bitmap byte; one loop per element kind.
  auto run = [&](std::uint64_t begin, std::uint64_t end) {
    const auto* bits = reinterpret_cast<const unsigned char*>(bitmap.payload.data());
    auto each = [&](auto&& value) {
      std::uint64_t i = begin;
      // Chunks start on multiples of 8, so i / 8 is the bitmap byte. A full byte copies all eight
      // cells without per-bit tests. The cells after the last whole byte are tested one at a time.
      for (; i + 8 <= end; i += 8) {
        const unsigned m = bits[i / 8];
        if (m == 0xFFU) {
          for (unsigned k = 0; k < 8; ++k) o[i + k] = value(i + k);
        } else {
          for (unsigned k = 0; k < 8; ++k) o[i + k] = (m >> k) & 1U ? value(i + k) : nan;
        }
      }
      for (; i < end; ++i) o[i] = bit(bitmap.payload, i) ? value(i) : nan;
    };
    switch (section.dtype) {
      case Dtype::F32: each([&](std::uint64_t i) { return std::bit_cast<float>(load<std::uint32_t>(v + 4 * i)); }); break;
      case Dtype::F64:
        each([&](std::uint64_t i) { return static_cast<float>(std::bit_cast<double>(load<std::uint64_t>(v + 8 * i))); });
        break;
      // Every other dtype goes through scalar and is then narrowed to float.
      default: each([&](std::uint64_t i) { return static_cast<float>(scalar(section, i)); }); break;
    }
  };
  in_chunks(count, run);
}

surface_values::Kind FrameCells::kind() const noexcept {
  switch (values.dtype) {
    case Dtype::F32: return surface_values::Kind::F32;
    case Dtype::F16: return surface_values::Kind::F16;
    case Dtype::I16: return surface_values::Kind::I16;
    default: return surface_values::Kind::F64;
  }
}

// Writes `count` cells in the column's own element kind. F32, F16 and F64 put a fixed pattern in
// invalid cells. I16 copies values and validity verbatim, so valid_out must hold
// bitmap_bytes(count) bytes, and the other kinds leave it untouched.
void FrameCells::write_values(std::uint8_t* out, std::uint8_t* valid_out) const {
  const std::string_view valid = validity.payload;
  switch (kind()) {
    case surface_values::Kind::F32: cell_f32_into(values, validity, count, reinterpret_cast<float*>(out)); return;
    case surface_values::Kind::F16:
      in_chunks(count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
          const std::uint16_t b = bit(valid, i) ? load<std::uint16_t>(values.payload.data() + 2 * i) : std::uint16_t{0x7E00};
          std::memcpy(out + 2 * i, &b, 2);
        }
      });
      return;
    case surface_values::Kind::I16:
      // Invalid i16 cells keep their stored integers; only the copied bitmap marks them.
      if (count) std::memcpy(out, values.payload.data(), 2 * count);
      if (count) std::memcpy(valid_out, valid.data(), surface_values::bitmap_bytes(count));
      return;
    case surface_values::Kind::F64:
      in_chunks(count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
          const double x = bit(valid, i) ? scalar(values, i) : std::bit_cast<double>(std::uint64_t{0x7FF8000000000000ULL});
          std::memcpy(out + 8 * i, &x, 8);
        }
      });
      return;
  }
}

void FrameCells::write_cell_area(float* out) const {
  // A cell-area column needs both the values and their validity section; without either, every
  // cell gets the fixed fill pattern.
  if (cell_area && cell_area_validity) {
    cell_f32_into(*cell_area, *cell_area_validity, count, out);
    return;
  }
  std::fill(out, out + count, std::bit_cast<float>(std::uint32_t{0x7FC00000U}));
}

std::expected<sa::SurfaceArchiveOutcome, SurfaceArchiveError> decode_rows(std::string_view bytes,
                                                                          const sa::SurfaceDecodeLimits& limits,
                                                                          FrameCells& cells_out) {
  // Steps run in a fixed order. Frame errors come first, then NotSurface for another family before
  // any surface decoding, then the surface decode, then the 32-bit cell bound, and only then the
  // rows.
  auto frame = binary_frame::decode::decode_frame(bytes, frame_limits(limits));
  if (!frame) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::frame(std::move(frame.error()))));
  if (frame->family != static_cast<std::uint16_t>(binary_frame::types::Family::Surfaces))
    return sa::SurfaceArchiveOutcome{sa::NotSurface{}};
  auto decoded = br::surface::decode_surfaces_frame(*frame, limits.max_cells, limits.max_triangle_values);
  if (!decoded) return std::unexpected(SurfaceArchiveError::binary(std::move(decoded.error())));
  const std::uint64_t cells = decoded->values.element_count;
  // Offsets are 32-bit: a schema-1 frame of 2^32 cells or more is refused as the schema-2 table
  // refuses the same total, before any column is built.
  if (cells > kMaxU32) return std::unexpected(SurfaceArchiveError::binary(br::BinaryResultError::bound_exceeded()));

  const auto* v1 = std::get_if<br::surface::SurfaceMetadata>(&decoded->header);
  const auto* v2 = std::get_if<br::surface_v2::SurfaceTableView>(&decoded->header);
  const std::optional<std::uint32_t> divisor = v1 ? v1->value_divisor : v2->value_divisor;

  sa::SurfaceJobDecode d;
  d.value_offsets.push_back(0);
  const bool has_area = decoded->cell_area.has_value();
  const bool has_tris = decoded->triangle_values.has_value();
  auto rows = v1 ? schema_one(*v1, frame->metadata, has_area, has_tris, d) : schema_two(*v2, has_area, has_tris, d);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Triangles are built only when all three triangle sections are present; otherwise d.triangles
  // stays default.
  if (decoded->triangle_offsets && decoded->triangle_values && decoded->triangle_mask) {
    auto t = triangles(*decoded->triangle_offsets, *decoded->triangle_values, *decoded->triangle_mask, d.value_offsets,
                       d.cell_tris_state);
    if (!t) return std::unexpected(std::move(t.error()));
    d.triangles = std::move(*t);
  }

  cells_out.values = decoded->values;
  cells_out.validity = decoded->validity;
  // Cell area is handed over only as a pair, so write_cell_area sees both sections or neither.
  if (decoded->cell_area && decoded->cell_area_validity) {
    cells_out.cell_area = decoded->cell_area;
    cells_out.cell_area_validity = decoded->cell_area_validity;
  }
  cells_out.divisor = divisor;
  cells_out.count = cells;
  return sa::SurfaceArchiveOutcome{std::move(d)};
}

namespace {

// A vector of `count` elements whose pages are faulted in at once, on the pool, before the
// cells are written.
template <class T>
std::vector<T> fresh(std::uint64_t count) {
  std::vector<T> v;
  v.reserve(count);
  ql_base::parallel::prefault(v.data(), count * sizeof(T));
  v.resize(count);
  return v;
}

// Picks the element type by kind. Only I16 also gets a validity bitmap and the divisor, which is 1
// when the frame has none.
surface_values::ValueColumn value_column(const FrameCells& c) {
  auto* valid_none = static_cast<std::uint8_t*>(nullptr);
  switch (c.kind()) {
    case surface_values::Kind::F32: {
      auto v = fresh<float>(c.count);
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), valid_none);
      return surface_values::ValueColumn::f32(std::move(v));
    }
    case surface_values::Kind::F16: {
      auto v = fresh<std::uint16_t>(c.count);
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), valid_none);
      return surface_values::ValueColumn::f16(std::move(v));
    }
    case surface_values::Kind::I16: {
      auto v = fresh<std::int16_t>(c.count);
      std::vector<std::uint8_t> bitmap(surface_values::bitmap_bytes(c.count));
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), bitmap.data());
      return surface_values::ValueColumn::i16(std::move(v), std::move(bitmap), c.divisor.value_or(1));
    }
    case surface_values::Kind::F64: break;
  }
  auto v = fresh<double>(c.count);
  c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), valid_none);
  return surface_values::ValueColumn::f64(std::move(v));
}

}  // namespace

binary_frame::FrameLimits frame_limits(const sa::SurfaceDecodeLimits& limits) noexcept {
  // The caller's total byte limit fills both of the first two frame limits.
  return {limits.max_total_bytes, limits.max_total_bytes, limits.max_metadata_bytes, 64, 32};
}

std::expected<sa::SurfaceArchiveOutcome, SurfaceArchiveError> decode(std::string_view bytes,
                                                                     const sa::SurfaceDecodeLimits& limits) {
  FrameCells cells;
  auto outcome = decode_rows(bytes, limits, cells);
  // Errors and a NotSurface outcome are returned unchanged, before any column is built.
  if (!outcome) return outcome;
  auto* d = std::get_if<sa::SurfaceJobDecode>(&*outcome);
  if (!d) return outcome;
  d->values = value_column(cells);
  // The cell-area column always has one entry per cell, filled with the fixed pattern when the
  // frame carries no area.
  d->cell_area = fresh<float>(cells.count);
  cells.write_cell_area(d->cell_area.data());
  return outcome;
}

}  // namespace ql_geo::surface_archive_qlbf
