/*
 * Turns a FlatGeobuf-style buffer into the text of a JSON array of features. It yields either
 * every record in file order or only those whose index leaves meet a box. to_features reads the
 * header, finds where the feature section starts past the index, and passes each size-prefixed
 * record through a FeatureWriter into TextPieces. select walks the packed R-tree breadth-first
 * from the root level down, bounding the total node reads.
 */
#include "ql_geodata/fgb/drain.hpp"

#include <string>
#include <vector>

#include "ql_base/le/le.hpp"
#include "ql_geodata/fgb/index.hpp"

namespace ql_geodata::fgb {

// Reported when the header declares features with an index node size of 1, before any index size
// is computed.
FgbError node_size_one() { return FgbError("index node size 1 cannot describe a packed R-tree"); }

namespace {

FgbError corrupt(std::string what) { return FgbError("corrupt packed R-tree: " + what); }
FgbError short_read() { return FgbError("failed to fill whole buffer"); }

// The record at `pos`: its size-prefixed bytes, none at a clean end, or the I/O failure.
std::expected<std::optional<std::span<const std::uint8_t>>, FgbError> record_at(std::span<const std::uint8_t> data,
                                                                                std::uint64_t pos) {
  // Fewer than four bytes left, or a position past the end, is a clean end: with 10 bytes and pos
  // 8, only 2 remain, so no record.
  if (pos > data.size() || data.size() - pos < 4) return std::nullopt;
  const std::uint64_t len = ql_base::le::load<std::uint32_t>(data.data() + pos);
  // The declared size is checked against what remains before anything is sized by it.
  if (data.size() - pos - 4 < len) return std::unexpected(short_read());
  // The span includes the 4-byte prefix, so a caller advances by its size to reach the next
  // record.
  return data.subspan(pos, 4 + len);
}

// The features the index selects for the box, as offsets from the start of the features, in
// leaf order. Child offsets are trusted only inside their child level, and every node is read at
// most once (children of distinct parents never overlap in a valid tree).
std::expected<std::vector<std::uint64_t>, FgbError> select(std::span<const std::uint8_t> file, std::uint64_t index_at,
                                                           std::uint64_t count, std::uint16_t s,
                                                           const std::array<double, 4>& box) {
  auto lv = levels(count, s);
  if (!lv) return std::unexpected(std::move(lv.error()));
  struct Entry {
    std::uint64_t first;
    std::size_t level;
  };
  // The vector serves as a FIFO through `head`, giving level-by-level order; the root entry starts
  // at node 0 on the top level.
  std::vector<Entry> queue{{0, lv->start.size() - 1}};
  std::vector<std::uint64_t> selected;
  std::uint64_t reads = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Entry e = queue[head];
    // An entry covers up to `s` sibling nodes clipped to its level: with s = 16 and a level ending
    // at 20, an entry at 16 reads nodes 16–19.
    const std::uint64_t end = std::min(e.first + s, lv->end[e.level]);
    reads += end - e.first;
    // Once more nodes are read than the tree holds, some node has been reached twice, which a
    // valid tree never does.
    if (reads > lv->total) return std::unexpected(corrupt("nodes are read more than once"));
    for (std::uint64_t i = e.first; i < end; ++i) {
      const std::uint64_t at = index_at + kNodeBytes * i;
      // Written as a subtraction so that a large `at` cannot overflow the bound.
      if (at > file.size() || file.size() - at < kNodeBytes) return std::unexpected(short_read());
      const Node node = read_node(file.data() + at);
      // A node that misses the box prunes its whole subtree.
      if (!meets(node, box[0], box[1], box[2], box[3])) continue;
      if (e.level == 0) {
        selected.push_back(node.offset);
        continue;
      }
      const std::size_t child = e.level - 1;
      if (node.offset < lv->start[child] || node.offset >= lv->end[child])
        return std::unexpected(corrupt("child node " + std::to_string(node.offset) + " outside level [" +
                                       std::to_string(lv->start[child]) + ", " + std::to_string(lv->end[child]) +
                                       ")"));
      queue.push_back({node.offset, child});
    }
  }
  return selected;
}

}  // namespace

std::expected<std::vector<std::string>, DecodeError> to_features(std::span<const std::uint8_t> file,
                                                     const std::optional<std::array<double, 4>>& bbox,
                                                     const DecodeLimits& limits) {
  Verifier header_verifier;
  auto header = read_header(file, header_verifier);
  if (!header) return std::unexpected(DecodeError(std::move(header.error())));
  const std::uint64_t count = header->features_count;
  const std::uint16_t s = header->index_node_size;
  // Node size 0 with features is allowed and means no index, so index_len stays 0.
  if (count != 0 && s == 1) return std::unexpected(DecodeError(node_size_one()));
  std::uint64_t index_len = 0;
  if (count != 0 && s != 0) {
    auto size = index_size(count, s);
    if (!size) return std::unexpected(DecodeError(std::move(size.error())));
    index_len = *size;
  }
  // Guards header->end + index_len against wrapping before it is used as a position.
  if (index_len > UINT64_MAX - header->end) return std::unexpected(DecodeError(index_overflow(count, s)));
  const std::uint64_t features_at = header->end + index_len;

  FeatureWriter writer(*header, limits);
  TextPieces out;
  out.append('[');
  bool first = true;
  // Every record goes through the same writer; only the first is placed without a leading comma.
  auto emit = [&](std::span<const std::uint8_t> record) -> std::expected<void, DecodeError> {
    auto ok = writer.read(record);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (auto placed = writer.write(out, first ? "" : ","); !placed) return placed;
    first = false;
    return {};
  };

  if (!bbox) {
    std::uint64_t pos = features_at;
    // A count of 0 reads records until the data runs out; otherwise at most `count` are read,
    // stopping early at a clean end.
    for (std::uint64_t n = 0; count == 0 || n < count; ++n) {
      auto rec = record_at(file, pos);
      if (!rec) return std::unexpected(DecodeError(std::move(rec.error())));
      if (!*rec) break;
      if (auto ok = emit(**rec); !ok) return std::unexpected(std::move(ok.error()));
      pos += (*rec)->size();
    }
  } else {
    // A box query needs the index, so with no nodes or no features it fails instead of scanning.
    if (s == 0 || count == 0) return std::unexpected(DecodeError(FgbError("Index missing")));
    auto selected = select(file, header->end, count, s, *bbox);
    if (!selected) return std::unexpected(DecodeError(std::move(selected.error())));
    for (const std::uint64_t offset : *selected) {
      // An offset that would wrap past features_at lies beyond any data and ends the output as if
      // the file ended.
      if (offset > UINT64_MAX - features_at) break;  // beyond any data: a clean end
      auto rec = record_at(file, features_at + offset);
      if (!rec) return std::unexpected(DecodeError(std::move(rec.error())));
      if (!*rec) break;
      if (auto ok = emit(**rec); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  out.append(']');
  return out.take();
}

}  // namespace ql_geodata::fgb
