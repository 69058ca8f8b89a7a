// libFuzzer target: the packed R-tree search step on a header and fetched index entries cut from
// arbitrary bytes. Every input gives ranges or an error with its text; the walk never reads
// outside an entry, and answered ranges never wrap.
//
// Input: byte 0 chooses the header (odd: the next u16-prefixed bytes as given; even: a header
// built with the feature count and node size of the next 5 bytes); then a box of 4 doubles, a
// gap byte and entries, each a u16 node offset, a u16 length and that many bytes.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] fgb_search_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ql_geodata/fgb/header_generated.h"
#include "ql_geodata/fgb_ranges/layout.hpp"
#include "ql_geodata/fgb_ranges/search.hpp"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool take(void* out, std::size_t k) {
    if (n < k) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace search = ql_geodata::fgb_ranges::search;
  namespace schema = ql_geodata::fgb::schema;
  Reader in{data, size};
  std::uint8_t mode = 0;
  if (!in.take(&mode, 1)) return 0;
  std::vector<std::uint8_t> header;
  if (mode & 1) {
    std::uint16_t len = 0;
    if (!in.take(&len, 2) || in.n < len) return 0;
    header.assign(in.p, in.p + len);
    in.p += len;
    in.n -= len;
  } else {
    std::uint32_t count = 0;
    std::uint8_t node = 0;
    if (!in.take(&count, 4) || !in.take(&node, 1)) return 0;
    flatbuffers::FlatBufferBuilder b;
    auto start = b.StartTable();
    b.AddElement<std::uint64_t>(schema::Header::VT_FEATURES_COUNT, count, 0);
    b.AddElement<std::uint16_t>(schema::Header::VT_INDEX_NODE_SIZE, node, 16);
    b.FinishSizePrefixed(flatbuffers::Offset<schema::Header>(b.EndTable(start)));
    header = {'f', 'g', 'b', 3, 'f', 'g', 'b', 0};
    header.insert(header.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  }
  std::array<double, 4> box{};
  std::uint8_t gap = 0;
  if (!in.take(box.data(), sizeof box) || !in.take(&gap, 1)) return 0;
  auto layout = ql_geodata::fgb_ranges::resolve(header);
  const std::uint64_t base = layout ? layout->header_end : 0;
  std::vector<search::Fetched> fetched;
  while (in.n >= 4) {
    std::uint16_t node = 0, len = 0;
    in.take(&node, 2);
    in.take(&len, 2);
    if (len > in.n) len = static_cast<std::uint16_t>(in.n);
    fetched.push_back({base + 40ull * node, {in.p, len}});
    in.p += len;
    in.n -= len;
  }
  auto r = search::step(header, box, 1 << 20, fetched, gap * 40ull);
  if (!r) {
    (void)r.error().message();
    return 0;
  }
  for (const auto& v : {r->need, r->features})
    for (const search::ByteRange& x : v)
      if (x.length > UINT64_MAX - x.offset) std::abort();
  return 0;
}
