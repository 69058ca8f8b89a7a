// libFuzzer target for the colour path of a grid drawn as a PNG: any cells (NaN, infinities,
// subnormals), any range (reversed, equal, infinite, NaN), the default map or a caller's table
// with its no-data colour and alpha, a cap on the long side and flipped rows. The file must be a
// well-formed PNG (signature, chunk CRCs, IHDR, one zlib stream); uncapped, every pixel must be
// the map's colour of its own cell, rows flipped when asked.
//
// Input: byte 0 flags (bit 0 own table, bit 1 reverse rows, bit 2 cap, bits 3-4 the range
// source), byte 1 the width, byte 2 the cap, then 16 bytes of range, then (own table) the entry
// count, 3 bytes per entry, the no-data colour and alpha; the rest are f32 cells.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz grid_png_fuzz
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/grid/f32_view.hpp"
#include "ql_raster/render/render.hpp"

namespace {

namespace cm = ql_raster::colormap;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The image's RGBA rows after the Sub filter is undone; aborts on any malformed part.
std::vector<std::uint8_t> read_png(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h) {
  static const std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) std::abort();
  std::vector<std::uint8_t> z;
  std::size_t at = 8;
  bool ihdr = false, iend = false;
  while (at < png.size()) {
    if (iend || png.size() - at < 12) std::abort();
    const std::uint32_t len = be32(&png[at]);
    if (png.size() - at - 12 < len) std::abort();
    const std::uint8_t* type = &png[at + 4];
    const std::uint8_t* body = &png[at + 8];
    if (crc32(crc32(0, nullptr, 0), type, len + 4) != be32(body + len)) std::abort();
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (ihdr || len != 13 || body[8] != 8 || body[9] != 6 || body[10] || body[11] || body[12]) std::abort();
      w = be32(body);
      h = be32(body + 4);
      ihdr = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!ihdr) std::abort();
      z.insert(z.end(), body, body + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      if (len != 0) std::abort();
      iend = true;
    } else {
      std::abort();
    }
    at += 12 + len;
  }
  if (!ihdr || !iend || w == 0 || h == 0) std::abort();
  const std::size_t line = std::size_t{w} * 4 + 1;
  std::vector<std::uint8_t> raw(line * h);
  uLongf got = raw.size();
  if (uncompress(raw.data(), &got, z.data(), z.size()) != Z_OK || got != raw.size()) std::abort();
  std::vector<std::uint8_t> rgba(std::size_t{w} * 4 * h);
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint8_t* s = &raw[r * line];
    if (s[0] > 4) std::abort();
    std::uint8_t* d = &rgba[r * w * 4];
    for (std::size_t i = 0; i < std::size_t{w} * 4; ++i) {
      std::uint8_t v = s[1 + i];
      if (s[0] == 1 && i >= 4) v = static_cast<std::uint8_t>(v + d[i - 4]);
      else if (s[0] != 0 && s[0] != 1) std::abort();  // the writer uses None or Sub only
      d[i] = v;
    }
  }
  return rgba;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return 0;
  const unsigned flags = data[0];
  const std::uint64_t width = data[1];
  const std::uint32_t cap_px = data[2];
  double lo, hi;
  std::memcpy(&lo, data + 3, 8);
  std::memcpy(&hi, data + 11, 8);
  std::size_t at = 19;
  cm::Colormap map = cm::magma_r();
  if (flags & 1) {
    if (at >= size) return 0;
    const std::size_t entries = 1 + data[at++];
    if (size - at < entries * 3 + 5) return 0;
    std::vector<cm::Rgb> table(entries);
    for (auto& c : table) {
      std::memcpy(c.data(), data + at, 3);
      at += 3;
    }
    cm::Rgba bad;
    std::memcpy(bad.data(), data + at, 4);
    map = cm::continuous(table.data(), table.size(), bad, data[at + 4]);
    at += 5;
  }
  const std::size_t cells = (size - at) / 4;
  const std::uint64_t height = width == 0 ? 0 : cells / width;
  const ql_raster::grid::F32View view(std::span<const std::uint8_t>(data + at, width * height * 4));
  if (view.size() != width * height) std::abort();
  // The range: as given, or the grid's finite extremes as the auto range takes them.
  if ((flags >> 3) % 4 == 1) {
    auto ext = ql_raster::render::finite_extremes(view);
    if (!ext) return 0;
    lo = ext->first;
    hi = ext->second;
  }
  const std::optional<std::uint32_t> cap = flags & 4 ? std::optional(cap_px) : std::nullopt;
  const bool reverse = flags & 2;
  auto png = ql_raster::render::draw(view, width, height, map, lo, hi, cap, reverse);
  if (width == 0 || height == 0) {
    if (png) std::abort();
    return 0;
  }
  if (!png) std::abort();
  std::uint32_t w = 0, h = 0;
  const auto rgba = read_png(png->flat(), w, h);
  const bool capped = cap && *cap != 0 && std::max(width, height) > *cap;
  if (capped) {
    if (std::max(w, h) > *cap || w > width || h > height) std::abort();
    return 0;
  }
  if (w != width || h != height) std::abort();
  std::vector<std::uint32_t> row(width);
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint64_t src = reverse ? height - 1 - r : r;
    ql_raster::render::colour_row(map, lo, hi, view.sub(src * width, width), row.data());
    for (std::uint64_t c = 0; c < width; ++c) {
      float v;
      std::memcpy(&v, data + at + 4 * (src * width + c), 4);
      const std::uint32_t want = map.rgba_for(v, lo, hi);
      if (row[c] != want) std::abort();
      std::uint32_t pixel;
      std::memcpy(&pixel, &rgba[(r * width + c) * 4], 4);  // r, g, b, a: the word's little-endian bytes
      if (pixel != want) std::abort();
    }
  }
  return 0;
}
