#include "ql_geo/tiling/merge/merge_json.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/merge/merge.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"

namespace ql_geo::tiling::merge {

namespace base64 = ql_base::base64;

namespace {

// A checked tile: its place and its "data_bin" text (in the document, or in `owned` below).
struct Checked {
  std::uint64_t row;
  std::uint64_t col;
  std::string_view data_bin;
};

// Base64 written in pieces whose byte counts need not be multiples of 3: up to two bytes wait
// for the next piece, so the pieces join into the one padded text of all their bytes.
class StreamEncoder {
 public:
  explicit StreamEncoder(char* out) : out_(out) {}
  void put(const std::uint8_t* p, std::size_t n) {
    if (pending_ > 0) {
      while (pending_ < 3 && n > 0) {
        carry_[pending_++] = *p++;
        --n;
      }
      if (pending_ < 3) return;
      base64::encode_into(std::span<const std::uint8_t>(carry_, 3), out_);
      out_ += 4;
      pending_ = 0;
    }
    const std::size_t whole = n / 3 * 3;
    base64::encode_into(std::span<const std::uint8_t>(p, whole), out_);
    out_ += whole / 3 * 4;
    for (std::size_t i = whole; i < n; ++i) carry_[pending_++] = p[i];
  }
  char* finish() {
    if (pending_ > 0) {
      base64::encode_into(std::span<const std::uint8_t>(carry_, pending_), out_);
      out_ += 4;
      pending_ = 0;
    }
    return out_;
  }

 private:
  char* out_;
  std::uint8_t carry_[3] = {};
  std::size_t pending_ = 0;
};

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Maps the pages of the fresh output text in one call on this thread (the merge uses no
// worker threads), asking for large pages first: one fault per 2 MiB instead of one per page.
// Best effort: without the calls the pages fault in as they are written, with the same result.
void populate_here(char* at, std::size_t n) {
  constexpr std::size_t kLarge = std::size_t{1} << 21;
  if (n < kLarge) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(at + n) & ~(page - 1);
  if (hi <= lo) return;
#ifdef MADV_HUGEPAGE
  (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#endif
}

// Scratch kept by each thread between calls, up to a small bound: a host merging area after
// area reuses its pages instead of faulting in fresh ones for every call.
constexpr std::size_t kKeepBytes = std::size_t{16} << 20;

template <class T>
void release_if_large(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeepBytes) v = std::vector<T>();
}

// Bytes [begin, begin + count) of a tile whose whole text was decoded once already (so no fault
// can arise), decoded from the Base64 quads that hold them alone: a crop smaller than its tile
// reads only the text of its own cells. The result points into `row`.
const std::uint8_t* crop_row(std::string_view text, std::uint64_t begin, std::uint64_t count,
                             std::vector<std::uint8_t>& row) {
  const std::uint64_t first = begin / 3, last = std::min<std::uint64_t>((begin + count + 2) / 3, text.size() / 4);
  const std::size_t need = static_cast<std::size_t>((last - first) * 3 + 8);  // the decoder writes whole words
  if (row.size() < need) row.resize(need);
  (void)base64::decode_into(text.substr(static_cast<std::size_t>(first * 4), static_cast<std::size_t>((last - first) * 4)),
                            row.data());
  return row.data() + (begin - first * 3);
}

std::size_t decimal_size(std::uint64_t v) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

}  // namespace

std::expected<std::string, std::string> merge_tiles_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                         std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                         std::uint64_t step_cells) {
  const std::uint64_t N = inference_size_cells, n = step_cells, m = (N - n) / 2;
  // First pass: every record checked in array order, its Base64 decoded into a reused buffer
  // (so its faults come in order), and only its place and text kept.
  std::vector<Checked> tiles;
  std::deque<std::string> owned;  // texts written with escapes, decoded (a deque never moves them)
  thread_local std::vector<std::uint8_t> scratch;  // one decoded tile at a time
  thread_local std::vector<std::uint32_t> band;     // one tile row of the merged grid
  struct Release {
    ~Release() {
      release_if_large(scratch);
      release_if_large(band);
    }
  } release;
  auto read = read_checked_tiles(tiles_json, num_rows, num_cols, N, scratch, [&](const CheckedTile& t) {
    std::string_view text = t.data_bin;
    const bool in_document = text.data() >= tiles_json.data() && text.data() + text.size() <= tiles_json.data() + tiles_json.size();
    if (!in_document) text = owned.emplace_back(text);
    tiles.push_back({t.row, t.col, text});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (num_rows == 0 || num_cols == 0) return std::unexpected(MergeError::empty_tile_grid(num_rows, num_cols).message());

  // The merged grid exists only as its text: H × W cells as Base64, sized before anything is
  // written.
  std::uint64_t H = 0, W = 0;
  if (__builtin_mul_overflow(num_rows, n, &H) || __builtin_mul_overflow(num_cols, n, &W))
    return std::unexpected(MergeError::size_overflow().message());
  const auto cells = grid::cell_count(H, W, 4);
  if (!cells || *cells > (static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 4 - 64) / 4)
    return std::unexpected(MergeError::size_overflow().message());
  constexpr std::string_view kRows = "{\"rows\":", kCols = ",\"cols\":", kData = ",\"data_bin\":\"", kEnd = "\"}";
  const std::size_t b64 = base64::encoded_size(*cells * 4);
  const std::size_t total =
      kRows.size() + decimal_size(H) + kCols.size() + decimal_size(W) + kData.size() + b64 + kEnd.size();

  // Second pass, one band of n output rows (one tile row) at a time: the band starts as the
  // quiet NaN, the band's tiles in array order lay their crops on it (a cell that is not NaN
  // replaces the one below, bit for bit; only the Base64 of the crop's own cells is decoded
  // again), and the band goes out as Base64.
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tiles[a].row < tiles[b].row; });
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    populate_here(p, total);
    char* q = put(p, kRows);
    q = std::to_chars(q, q + 24, H).ptr;
    q = put(q, kCols);
    q = std::to_chars(q, q + 24, W).ptr;
    q = put(q, kData);
    StreamEncoder enc(q);
    band.resize(static_cast<std::size_t>(n * W));
    std::uint32_t quiet_nan;  // the cell's bytes 00 00 C0 7F, as the band holds them
    std::memcpy(&quiet_nan, "\x00\x00\xc0\x7f", 4);
    std::size_t next = 0;
    for (std::uint64_t r = 0; r < num_rows; ++r) {
      std::fill(band.begin(), band.end(), quiet_nan);
      for (; next < order.size() && tiles[order[next]].row == r; ++next) {
        const Checked& t = tiles[order[next]];
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint8_t* src = crop_row(t.data_bin, ((m + i) * N + m) * 4, n * 4, scratch);
          std::uint32_t* dst = band.data() + i * W + t.col * n;
          // The band holds each cell's little-endian bytes; a branch-free choice keeps the loop
          // in vector registers.
          for (std::uint64_t k = 0; k < n; ++k) {
            std::uint32_t raw;
            std::memcpy(&raw, src + 4 * k, 4);
            const std::uint32_t v = ql_base::le::load<std::uint32_t>(&raw);
            dst[k] = grid::is_nan_bits(v) ? dst[k] : raw;
          }
        }
      }
      enc.put(reinterpret_cast<const std::uint8_t*>(band.data()), band.size() * 4);
    }
    put(enc.finish(), kEnd);
    return total;
  });
  return out;
}

}  // namespace ql_geo::tiling::merge
