// libFuzzer target: map-data feature decoding on arbitrary bytes, both as fetched range bodies
// behind a valid header and as a whole file. Every input gives a document or an error with its
// text, within the output bound.
//
// Input: byte 0 chooses the header's feature count (0-3), node size (0, 1, 2 or 16) and geometry
// type (its high nibble); the rest are the feature bodies. The whole file is that header followed
// by the bodies (an index of zeros when one is declared).
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] fgb_decode_fuzz
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ql_geodata/fgb/drain.hpp"
#include "ql_geodata/fgb/header_generated.h"
#include "ql_geodata/fgb/index.hpp"
#include "ql_geodata/fgb_ranges/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace schema = ql_geodata::fgb::schema;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::uint64_t count = mode & 3;
  const std::uint16_t nodes[] = {0, 1, 2, 16};
  const std::uint16_t node_size = nodes[(mode >> 2) & 3];
  const std::uint8_t type = (mode >> 4) % 8;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<schema::Column>> cols;
  const char* names[] = {"a", "b", "a", "d"};
  for (int i = 0; i < 15; ++i) {
    auto name = b.CreateString(names[i % 4]);
    cols.push_back(schema::CreateColumn(b, name, static_cast<schema::ColumnType>(i)));
  }
  auto colv = b.CreateVector(cols);
  schema::HeaderBuilder hb(b);
  hb.add_columns(colv);
  hb.add_features_count(count);
  hb.add_index_node_size(node_size);
  hb.add_geometry_type(static_cast<schema::GeometryType>(type));
  b.FinishSizePrefixed(hb.Finish());
  std::vector<std::uint8_t> header = {'f', 'g', 'b', 3, 'f', 'g', 'b', 0};
  header.insert(header.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  const std::span<const std::uint8_t> bodies(data + 1, size - 1);
  const auto limits = ql_geodata::fgb::DecodeLimits::for_input(size);
  constexpr std::array<double, 4> box{-10, -10, 10, 10};
  auto doc = ql_geodata::fgb_ranges::decode::decode_range_features(header, bodies, box, limits);
  if (doc) {
    std::uint64_t written = 0;
    for (const std::string& piece : *doc) written += piece.size();
    if (written > limits.max_output_bytes + 64) std::abort();
  }
  if (!doc) (void)ql_geodata::fgb::decode_message(doc.error());

  std::vector<std::uint8_t> file = header;
  if (count != 0 && node_size >= 2) file.resize(file.size() + *ql_geodata::fgb::index_size(count, node_size), 0);
  file.insert(file.end(), bodies.begin(), bodies.end());
  for (const auto& bbox : {std::optional<std::array<double, 4>>{}, std::optional<std::array<double, 4>>{box}}) {
    auto all = ql_geodata::fgb::to_features(file, bbox, limits);
    if (!all) (void)ql_geodata::fgb::decode_message(all.error());
  }
  return 0;
}
