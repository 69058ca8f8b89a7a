#include "ql_geo/decode_grid/plain_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "ql_base/json/pull.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::decode_grid {

namespace json = ql_base::json;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
inline bool blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bit i set when byte i of the sixteen at p is '"', '{' or '}'.
inline unsigned stop_bits(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('{'))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('}')));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

inline bool is_stop(char c) noexcept { return c == '"' || c == '{' || c == '}'; }

// The first stop byte of [from, to), or kNone.
std::size_t first_stop(const char* p, std::size_t from, std::size_t to) noexcept {
  std::size_t i = from;
  for (; i + 16 <= to; i += 16)
    if (const unsigned bits = stop_bits(p + i)) return i + static_cast<std::size_t>(std::countr_zero(bits));
  for (; i < to; ++i)
    if (is_stop(p[i])) return i;
  return kNone;
}

// What one stretch of an arm's region says before any number is read.
struct Span {
  std::size_t cut = kNone;        // a row's opening bracket right after a row separator
  std::uint64_t rows_to_cut = 0;  // opening brackets from the stretch's start to the cut
  std::uint64_t brackets = 0;     // opening brackets of the stretch
  std::uint64_t commas = 0;       // commas of the stretch
};

// Scans [from, to): the counts, then (when asked) the first row separator whose closing bracket
// lies in the stretch and whose next row opens before `end`, or the first comma of the stretch
// (between two cells of a flat arm). Opening brackets and commas bound the rows and cells to come.
enum class Cut : std::uint8_t { None, Row, Cell };

Span scan_span(std::string_view text, std::size_t from, std::size_t to, std::size_t end, Cut find_cut) {
  Span s;
  const char* const p = text.data();
  std::size_t i = from;
  // Sixteen bytes at a time; the byte counters of a round cannot wrap within 255 blocks.
  const __m128i open = _mm_set1_epi8('['), comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_setzero_si128();
  auto sum = [&](__m128i counts) {
    const __m128i halves = _mm_sad_epu8(counts, zero);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  };
  while (i + 16 <= to) {
    const std::size_t round_end = i + std::min<std::size_t>((to - i) / 16, 255) * 16;
    __m128i opens = zero, commas = zero;
    for (; i < round_end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      opens = _mm_sub_epi8(opens, _mm_cmpeq_epi8(v, open));
      commas = _mm_sub_epi8(commas, _mm_cmpeq_epi8(v, comma));
    }
    s.brackets += sum(opens);
    s.commas += sum(commas);
  }
  for (; i < to; ++i) {
    s.brackets += p[i] == '[';
    s.commas += p[i] == ',';
  }
  if (find_cut == Cut::None) return s;
  if (find_cut == Cut::Cell) {
    // The first comma of the stretch: the next cell starts after it.
    if (const void* found = std::memchr(p + from, ',', to - from))
      s.cut = static_cast<std::size_t>(static_cast<const char*>(found) - p);
    return s;
  }
  for (std::size_t at = from; at < to;) {
    const void* found = std::memchr(p + at, ']', to - at);
    if (!found) break;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(found) - p) + 1;
    at = q;
    while (q < end && blank(p[q])) ++q;
    if (q >= end || p[q] != ',') continue;
    ++q;
    while (q < end && blank(p[q])) ++q;
    if (q >= end || p[q] != '[') continue;
    s.cut = q;
    s.rows_to_cut = static_cast<std::uint64_t>(std::count(p + from, p + q, '['));
    break;
  }
  return s;
}

enum class PieceEnd : std::uint8_t { Declined, AtCut, AtArmEnd };

struct Piece {
  std::size_t begin = 0;         // a row's opening bracket
  std::size_t next = kNone;      // the next piece's first row, none for the last piece
  std::uint64_t first_row = 0;   // rows before this piece
  std::uint64_t max_rows = 0;    // rows it may hold
  // Results.
  PieceEnd end = PieceEnd::Declined;
  std::uint64_t rows = 0;
  std::size_t after = 0;         // just after its last row
  std::optional<std::uint64_t> first_number;
  bool finite_number = false;
};

// A row (or cell) of `piece` read, `length` bytes from q: counted, q moved past it and the blanks
// after it, where it ended kept in `after`; true when the arm closes there, which ends the piece.
bool counted_and_passed(std::string_view text, std::size_t length, std::size_t& q, Piece& piece) {
  ++piece.rows;
  q += length;
  piece.after = q;
  while (q < text.size() && blank(text[q])) ++q;
  if (q < text.size() && text[q] == ']') {
    piece.end = PieceEnd::AtArmEnd;
    return true;
  }
  return false;
}

// Reads the rows of one piece: each row with a pull reader of its own (positions are not
// needed: any fault declines), numbers and nulls only, `columns` cells per row.
void read_piece(std::string_view text, std::uint64_t columns, float* column, Piece& piece) {
  const std::size_t n = text.size();
  const char* const p = text.data();
  std::size_t q = piece.begin;
  for (;;) {
    if (piece.rows >= piece.max_rows) return;
    float* const row = column + (piece.first_row + piece.rows) * columns;
    json::PullReader r(text.substr(q));
    if (!r.begin_array()) return;
    std::uint64_t cells = 0;
    bool fits = true;
    auto put = [&](float f) {
      if (cells < columns) row[cells] = f;
      else fits = false;
      ++cells;
    };
    for (;;) {
      auto ended = r.number_values_in_array([&](const json::Number& number) {
        const float f = static_cast<float>(number.to_double());
        if (!piece.first_number) piece.first_number = (piece.first_row + piece.rows) * columns + cells;
        if (std::isinf(f)) {
          put(std::bit_cast<float>(kNanBits));
        } else {
          piece.finite_number = true;
          put(f);
        }
      });
      if (!ended) return;
      if (*ended) break;
      auto kind = r.peek();
      if (!kind || *kind != json::Next::Null || !r.read_null()) return;
      put(std::bit_cast<float>(kNanBits));
    }
    if (!fits || cells != columns) return;
    if (counted_and_passed(text, r.offset(), q, piece)) return;
    if (q >= n || p[q] != ',') return;
    ++q;
    while (q < n && blank(p[q])) ++q;
    if (q == piece.next) {
      piece.end = PieceEnd::AtCut;
      return;
    }
    if (q >= n || p[q] != '[' || (piece.next != kNone && q > piece.next)) return;
  }
}

// Reads the cells of one piece of a flat arm: each cell with a pull reader of its own, numbers
// and nulls only. Piece 0 starts at the first cell, every other at the comma before its first.
void read_cells_piece(std::string_view text, float* column, Piece& piece, bool first) {
  const std::size_t n = text.size();
  const char* const p = text.data();
  std::size_t q = piece.begin + (first ? 0 : 1);
  for (;;) {
    while (q < n && blank(p[q])) ++q;
    if (piece.rows >= piece.max_rows || q >= n) return;
    const std::uint64_t index = piece.first_row + piece.rows;
    json::PullReader r(text.substr(q));
    float f = std::bit_cast<float>(kNanBits);
    if (p[q] == 'n') {
      if (!r.read_null()) return;
    } else {
      auto number = r.read_number();
      if (!number) return;
      const float g = static_cast<float>(number->to_double());
      if (!piece.first_number) piece.first_number = index;
      if (!std::isinf(g)) {
        piece.finite_number = true;
        f = g;
      }
    }
    column[index] = f;
    if (counted_and_passed(text, r.offset(), q, piece)) return;
    if (q == piece.next) {
      piece.end = PieceEnd::AtCut;
      return;
    }
    if (q >= n || p[q] != ',' || (piece.next != kNone && q > piece.next)) return;
    ++q;
  }
}

// The pieces' verdicts in order: the first piece that reaches the arm's end closes a chain of
// pieces that each ended exactly where the next began, or the arm declines.
std::optional<PlainRows> gather(const std::vector<Piece>& pieces, std::uint64_t columns, std::uint64_t cells,
                                float* column, bool stored, std::vector<float>& values) {
  PlainRows out;
  out.columns = columns;
  for (const Piece& piece : pieces) {
    if (piece.end == PieceEnd::Declined) return std::nullopt;
    if (!out.first_number && piece.first_number) out.first_number = piece.first_number;
    out.finite_number |= piece.finite_number;
    if (piece.end == PieceEnd::AtArmEnd) {
      out.rows = piece.first_row + piece.rows;
      out.end = piece.after;
      if (!stored) {
        values.resize(out.rows * columns);
      } else if (out.rows * columns == cells) {
        out.stored = column;
      } else {
        // Fewer cells than the text's counts promised: the store's storage is the wrong size,
        // so the column moves to the vector.
        values.assign(column, column + out.rows * columns);
      }
      return out;
    }
    if (piece.rows != piece.max_rows) return std::nullopt;
  }
  return std::nullopt;
}

struct Column {
  float* cells;
  bool stored;  // in the caller's store
};

// A column of `cells` where it will be written: the caller's store, or else `values`.
Column column_for(std::uint64_t cells, std::vector<float>& values, ColumnStore* store) {
  float* column = store ? store->column(cells) : nullptr;
  values.clear();
  if (column) {
    // Every cell is written by exactly one piece, so the caller's storage needs no filling first.
    ql_base::parallel::prefault(column, cells * sizeof(float));
    return {column, true};
  }
  values.reserve(cells);
  ql_base::parallel::prefault(values.data(), cells * sizeof(float));
  values.resize(cells);
  return {values.data(), false};
}

}  // namespace

RowsEnd::RowsEnd(std::string_view text) : text_(text) {
  const std::size_t blocks = (text.size() + kBlock - 1) / kBlock;
  first_.assign(blocks, kNone);
  ql_base::parallel::for_each_index(blocks, [&](std::size_t b) {
    first_[b] = first_stop(text.data(), b * kBlock, std::min(text.size(), (b + 1) * kBlock));
  });
  later_.assign(blocks, text.size());
  for (std::size_t b = blocks; b-- > 1;) later_[b - 1] = first_[b] != kNone ? first_[b] : later_[b];
}

std::size_t RowsEnd::from(std::size_t offset) const {
  if (offset >= text_.size()) return text_.size();
  const std::size_t b = offset / kBlock;
  if (first_[b] == kNone) return later_[b];
  if (first_[b] >= offset) return first_[b];
  const std::size_t found = first_stop(text_.data(), offset, std::min(text_.size(), (b + 1) * kBlock));
  return found != kNone ? found : later_[b];
}

namespace {

// The text [start, end) cut into even stretches of about `sizes.piece` bytes, each scanned on the
// pool for its brackets, commas and first place a piece may start (`cut`, none in the first
// stretch); empty when the text is too short to be worth reading in pieces.
std::vector<Span> scan_stretches(std::string_view text, std::size_t start, std::size_t end, const PieceSizes& sizes,
                                 Cut cut) {
  const std::size_t length = end - start;
  const std::size_t piece_bytes = std::max<std::size_t>(sizes.piece, 1);
  const std::size_t stretches =
      std::clamp<std::size_t>(length / piece_bytes, 1, std::max<std::size_t>(sizes.max_pieces, 1));
  if (length < sizes.min_text || stretches < 2) return {};
  auto bound = [&](std::size_t k) { return start + length / stretches * k + std::min(k, length % stretches); };
  std::vector<Span> spans(stretches);
  ql_base::parallel::for_each_index(stretches, [&](std::size_t k) {
    spans[k] = scan_span(text, bound(k), bound(k + 1), end, k > 0 ? cut : Cut::None);
  });
  return spans;
}

}  // namespace

std::optional<PlainRows> read_plain_rows(std::string_view text, std::size_t start, std::size_t end,
                                         std::vector<float>& values, const PieceSizes& sizes, ColumnStore* store) {
  namespace parallel = ql_base::parallel;
  end = std::min(end, text.size());
  if (start >= end || text[start] != '[') return std::nullopt;
  // Stretch by stretch: where a piece may start, and what bounds the rows and cells.
  const std::vector<Span> spans = scan_stretches(text, start, end, sizes, Cut::Row);
  if (spans.empty()) return std::nullopt;
  const std::size_t stretches = spans.size();
  std::uint64_t brackets = 0, commas = 0;
  for (const Span& s : spans) {
    brackets += s.brackets;
    commas += s.commas;
  }
  std::vector<Piece> pieces(1);
  pieces[0].begin = start;
  std::uint64_t rows_before = 0;
  for (std::size_t k = 0; k < stretches; ++k) {
    const Span& s = spans[k];
    if (k > 0 && s.cut != kNone && s.cut > pieces.back().begin) {
      Piece next;
      next.begin = s.cut;
      next.first_row = rows_before + s.rows_to_cut;
      pieces.back().next = s.cut;
      pieces.push_back(next);
    }
    rows_before += s.brackets;
  }
  if (pieces.size() < 2) return std::nullopt;

  // Row 0's cells fix the columns; every row of every piece must have as many.
  std::uint64_t columns = 1;
  for (std::size_t q = start + 1;; ++q) {
    if (q >= pieces[1].begin) return std::nullopt;
    if (text[q] == ']') break;
    columns += text[q] == ',';
  }
  // A rectangular grid of R rows holds R x columns - 1 commas (one more after the arm, at most);
  // the column is allocated only when the commas seen can fill it.
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(brackets, columns, &cells) || cells > commas + 1) return std::nullopt;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::uint64_t last = k + 1 < pieces.size() ? pieces[k + 1].first_row : brackets;
    if (last < pieces[k].first_row) return std::nullopt;
    pieces[k].max_rows = last - pieces[k].first_row;
  }

  const Column column = column_for(cells, values, store);
  parallel::for_each_index(pieces.size(), [&](std::size_t k) { read_piece(text, columns, column.cells, pieces[k]); });
  return gather(pieces, columns, cells, column.cells, column.stored, values);
}

std::optional<PlainRows> read_plain_cells(std::string_view text, std::size_t start, std::size_t end,
                                          std::vector<float>& values, const PieceSizes& sizes, ColumnStore* store) {
  namespace parallel = ql_base::parallel;
  end = std::min(end, text.size());
  if (start >= end) return std::nullopt;
  const std::vector<Span> spans = scan_stretches(text, start, end, sizes, Cut::Cell);
  if (spans.empty()) return std::nullopt;
  const std::size_t stretches = spans.size();
  // The arm closes at the region's last ']' (only blanks, a comma and blanks may follow it
  // before the next key); its cells are one more than the commas before that bracket.
  const char* const p = text.data();
  std::size_t close = end;
  while (close > start && p[close - 1] != ']') --close;
  if (close == start) return std::nullopt;
  --close;
  std::uint64_t commas = 0;
  for (const Span& s : spans) commas += s.commas;
  commas -= static_cast<std::uint64_t>(std::count(p + close, p + end, ','));
  const std::uint64_t cells = commas + 1;

  std::vector<Piece> pieces(1);
  pieces[0].begin = start;
  std::uint64_t before = 0;  // commas before the current stretch
  for (std::size_t k = 0; k < stretches; ++k) {
    const Span& s = spans[k];
    if (k > 0 && s.cut != kNone && s.cut < close && s.cut > pieces.back().begin) {
      Piece next;
      next.begin = s.cut;
      next.first_row = before + 1;  // the cut is the stretch's first comma
      pieces.back().next = s.cut;
      pieces.push_back(next);
    }
    before += s.commas;
  }
  if (pieces.size() < 2) return std::nullopt;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::uint64_t last = k + 1 < pieces.size() ? pieces[k + 1].first_row : cells;
    if (last < pieces[k].first_row) return std::nullopt;
    pieces[k].max_rows = last - pieces[k].first_row;
  }

  const Column column = column_for(cells, values, store);
  parallel::for_each_index(pieces.size(), [&](std::size_t k) { read_cells_piece(text, column.cells, pieces[k], k == 0); });
  return gather(pieces, 1, cells, column.cells, column.stored, values);
}

}  // namespace ql_geo::decode_grid
