// What the streaming read of a surface JSON result records per surface entry, for the checks
// and the column assembly that follow it. The numbers of all entries go into a few shared
// buffers filled in document order; an entry holds positions into those buffers and into the
// source text, never pointers, so a buffer may move while it grows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geo::surface_archive_entry {

// The nine scalar keys, in the order the checks read them.
enum class Scalar : std::uint8_t { Origin, UAxis, VAxis, GridSize, Nu, Nv, Area, Mean, Peak };
inline constexpr std::size_t kScalarCount = 9;
inline constexpr std::array<std::string_view, kScalarCount> kScalarNames = {
    "origin", "u-axis", "v-axis", "grid-size", "nu", "nv", "area", "mean", "peak"};

enum class KeyClass : std::uint8_t { Scalar, Values, CellArea, CellTris, Other };

// The class of an entry key; `scalar` is set for the Scalar class, `text` (a view of the given
// key) for the Other class.
struct FieldKey {
  KeyClass cls = KeyClass::Other;
  Scalar scalar = Scalar::Origin;
  std::string_view text;
};

// Classified by length first, then by bytes.
FieldKey field_key(std::string_view key) noexcept;

// The eight retired bulk forms of an entry, in bit order (bit 0 first).
inline constexpr std::array<std::string_view, 8> kRetiredEntryKeys = {
    "values_bin",    "values_bin_dtype",      "values_bin_encoding",    "cell-tris_bin",
    "cell-tris_bin_dtype", "cell-tris_offsets_bin", "cell-tris_bin_encoding", "cell-tris_offsets_bin_encoding"};
// The bit of a retired entry key, or -1.
int retired_entry_bit(std::string_view key) noexcept;

// One "cell-tris" element: its range in the triangle values, mask 1 for an array (also an
// empty one), 0 otherwise.
struct CellRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint8_t mask = 0;
};

// Shared by all entries of one document, filled in document order.
struct Buffers {
  std::vector<double> values;
  std::vector<double> cell_areas;
  std::vector<double> triangle_values;
  std::vector<CellRun> cell_runs;
  std::string fields;
};

// A "values" or "cell-area" array: its elements' range in its buffer (one element each, NaN for
// a null or any non-number) and the index of the first element that is neither a number nor null.
struct NumberRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> first_bad;
};

enum class CellFault : std::uint8_t { Incomplete, NonFinite };

// The first failing cell of a "cell-tris" array.
struct CellFailure {
  std::uint64_t cell = 0;
  CellFault fault = CellFault::Incomplete;
  std::uint64_t element = 0;  // NonFinite: the index within the cell
};

// A "cell-tris" array: its range in the cell runs and its first failing cell.
struct TriangleRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<CellFailure> failure;
};

enum class BulkState : std::uint8_t { Absent, Null, Other, Array };

// The state of one bulk key of one entry; `numbers` is meaningful for an array of "values" or
// "cell-area", `triangles` for an array of "cell-tris".
struct Bulk {
  BulkState state = BulkState::Absent;
  NumberRun numbers;
  TriangleRun triangles;
};

// A range of the source text.
struct TextSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  std::string_view in(std::string_view text) const noexcept { return text.substr(offset, size); }
};

struct Entry {
  bool is_object = false;
  Bulk values;
  Bulk cell_area;
  Bulk cell_tris;
  std::array<std::optional<TextSpan>, kScalarCount> scalars;
  bool extra = false;
  std::uint8_t retired = 0;  // bit k: kRetiredEntryKeys[k] occurred
  std::uint64_t fields_start = 0;
  std::uint64_t fields_end = 0;
};

}  // namespace ql_geo::surface_archive_entry
