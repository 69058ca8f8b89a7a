// The rows of a large two-dimensional numeric arm (or the cells of a flat one) read in pieces on
// the shared pool, each number straight into its final cell of a column sized once.
//
// Only the common document is taken: rows of numbers and nulls, all as long as row 0 (or a flat
// list of numbers and nulls). The text is cut at row boundaries ("]" "," "[" with blanks
// between; for a flat arm, at commas), each piece reads its cells with the pull reader's own
// number reading (so every value is the serial reader's), and the pieces must chain exactly
// from the first row (cell) to the arm's closing bracket. Anything else, a fault
// included, declines, and the caller reads the arm with the serial reader, which reports the
// first fault in document order as always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ql_geo::decode_grid {

// The f32 bits written for a null cell: the quiet NaN.
inline constexpr std::uint32_t kNanBits = 0x7FC00000u;

// How a large arm is cut. The defaults serve every caller; tests and fuzzing shrink them so
// that small texts take the parallel route too.
struct PieceSizes {
  std::size_t min_text = std::size_t{128} << 10;  // text from the first row on, below which reading is serial
  std::size_t piece = std::size_t{64} << 10;      // text per piece, at least
  std::size_t max_pieces = 256;
};

// Storage offered by the caller for the column of an arm read in pieces, so that the column is
// written once where the caller keeps it (a binding hands out the buffer of the object it will
// return). Asked on the calling thread, at most once per arm; nullptr keeps the column in the
// decoder's own vector. Storage asked for an arm that does not become the result is the caller's
// to drop.
class ColumnStore {
 public:
  virtual float* column(std::size_t cells) = 0;

 protected:
  ~ColumnStore() = default;
};

struct PlainRows {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::size_t end = 0;                        // just after the last row's closing bracket
  std::optional<std::uint64_t> first_number;  // row-major index of the first number cell
  bool finite_number = false;                 // some number cell is finite as f32
  float* stored = nullptr;                    // the column in the caller's store, when it took it
};

// Where plain rows must end: the first '"', '{' or '}' at or after an offset (rows of numbers
// and nulls hold none, and an arm inside an object is followed by one). Made once per text in
// one parallel pass; a question then reads at most the bytes up to its answer within one block,
// and the regions of the arms of one document do not overlap, so however many arms a document
// gives, finding their regions stays linear in it.
class RowsEnd {
 public:
  explicit RowsEnd(std::string_view text);
  // The offset of the first stop byte at or after `offset`, or the text's size.
  std::size_t from(std::size_t offset) const;

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::string_view text_;
  std::vector<std::size_t> first_;  // per block: its first stop byte, or none
  std::vector<std::size_t> later_;  // per block: the first stop byte of the blocks after it
};

// `start` is the offset of row 0's opening bracket, inside the arm's array, and the rows lie
// before `end` (RowsEnd::from(start), or the text's size). On success the column (`stored`, or
// else `values`) holds rows x columns cells (nulls as NaN 0x7FC00000, overflowing numbers too);
// on nullopt the content of both is unspecified (the vector's storage is kept for the serial
// reader). Regions shorter than `sizes.min_text` decline at once.
std::optional<PlainRows> read_plain_rows(std::string_view text, std::size_t start, std::size_t end,
                                         std::vector<float>& values, const PieceSizes& sizes,
                                         ColumnStore* store = nullptr);

// The same for a flat arm of numbers and nulls: `start` is the offset of its first cell; on
// success `rows` counts the cells and `columns` is 1.
std::optional<PlainRows> read_plain_cells(std::string_view text, std::size_t start, std::size_t end,
                                          std::vector<float>& values, const PieceSizes& sizes,
                                          ColumnStore* store = nullptr);

}  // namespace ql_geo::decode_grid
