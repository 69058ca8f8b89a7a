/*
 * Finds the byte ranges of the features whose boxes meet a query box in a file whose packed R-tree
 * is read piece by piece, one call at a time. step resolves the header layout and the node ranges
 * of each tree level, then walks breadth-first from the root through whatever fetched bytes cover
 * each queued run of nodes. Runs not yet covered become requests in `need`; once none are missing,
 * the leaf hits become feature ranges. Both lists pass through sort_ranges and then merge_sorted,
 * the same pair that merge offers callers. A thread-local Scratch keeps the walk's buffers between
 * calls and is trimmed on every exit.
 */
#include "ql_geodata/fgb_ranges/search.hpp"

#include <algorithm>
#include <string>

#include "ql_geodata/fgb/index.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"

namespace ql_geodata::fgb_ranges::search {

namespace {

using fgb::kNodeBytes;

// A run of consecutive nodes [start, end) on one level, as node indices counted from the start of
// the index; level 0 holds the leaves and the highest level the root.
struct NodeRange {
  std::size_t level;
  std::uint64_t start;
  std::uint64_t end;
};

// Every structural refusal of the walk carries this prefix, followed by the detail passed in.
FgbError corrupt(std::string what) { return FgbError("corrupt packed R-tree: " + what); }

// Coalesces ranges already sorted by start into the front of the same vector.
void merge_sorted(std::vector<ByteRange>& ranges, std::uint64_t gap) {
  // An empty list stays empty; any other list keeps at least one range.
  if (ranges.empty()) return;
  // An end past 2^64 - 1 is clamped there, so a range near the top of the offset space compares
  // and merges without wrapping.
  auto end_of = [](const ByteRange& r) {
    return r.length > UINT64_MAX - r.offset ? UINT64_MAX : r.offset + r.length;
  };
  // Write index of the next merged range; it never passes the read index i, so merging in place
  // overwrites only ranges already read.
  std::size_t out = 0;
  std::uint64_t start = ranges[0].offset, end = end_of(ranges[0]);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const ByteRange r = ranges[i];
    // With end 100 and gap 10, a range at offset 110 joins the current run and one at 111 starts a
    // new run.
    const std::uint64_t reach = end > UINT64_MAX - gap ? UINT64_MAX : end + gap;
    if (r.offset <= reach) {
      // The max keeps a range that lies inside the current run from shortening it: [0,100) then
      // [10,20) still ends at 100.
      end = std::max(end, end_of(r));
    } else {
      ranges[out++] = {start, end - start};
      start = r.offset;
      end = end_of(r);
    }
  }
  // The last open run is flushed after the loop.
  ranges[out++] = {start, end - start};
  ranges.resize(out);
}

// Ranges by start, then length. Where two ranges share a start their order cannot change a
// merge (a range starting at a merged range's start always joins it), so no stable sort (and no
// buffer it would allocate) is needed.
void sort_ranges(std::vector<ByteRange>& ranges) {
  auto less = [](const ByteRange& a, const ByteRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  };
  // Input that is already in order costs one linear pass and no sort.
  if (!std::is_sorted(ranges.begin(), ranges.end(), less)) std::sort(ranges.begin(), ranges.end(), less);
}

// The walk's queue and found leaves, kept per thread between steps so that a step does not
// fault in fresh pages for them; given back once they grew past a small bound.
struct Scratch {
  std::vector<NodeRange> queue;
  std::vector<ByteRange> found;
  void trim() {
    // A bound of 4 MiB per buffer: a larger capacity is released by swapping with an empty vector,
    // and a smaller one is kept for the next step on this thread.
    constexpr std::size_t kKeep = std::size_t{4} << 20;
    if (queue.capacity() * sizeof(NodeRange) > kKeep) std::vector<NodeRange>().swap(queue);
    if (found.capacity() * sizeof(ByteRange) > kKeep) std::vector<ByteRange>().swap(found);
  }
};

}  // namespace

// Takes the list by value, so the caller's vector is left untouched; the result is sorted, then
// coalesced in place.
std::vector<ByteRange> merge(std::vector<ByteRange> ranges, std::uint64_t gap) {
  sort_ranges(ranges);
  merge_sorted(ranges, gap);
  return ranges;
}

std::expected<StepResult, FgbError> step(std::span<const std::uint8_t> header, const std::array<double, 4>& bbox,
                                         std::uint64_t file_size, std::span<const Fetched> fetched,
                                         std::uint64_t merge_gap) {
  auto layout = resolve(header);
  // A header that does not resolve is refused with resolve's own error.
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (layout->index_len == 0 || layout->features_count == 0)
    return std::unexpected(
        FgbError("file has no packed R-tree index \xE2\x80\x94 read it whole and use decode_features_bbox"));
  // A node size below 2 is raised to 2; the same value goes to fgb::levels and sets how many
  // children each node spans below.
  const std::uint16_t s = std::max<std::uint16_t>(layout->index_node_size, 2);
  auto lv = fgb::levels(layout->features_count, s);
  if (!lv) return std::unexpected(std::move(lv.error()));
  const std::uint64_t header_end = layout->header_end;
  const std::uint64_t features_offset = layout->features_offset;
  // Levels are numbered from the leaves (0) up, so the last entry is the root, which sits at node
  // index 0.
  const std::size_t top = lv->start.size() - 1;  // the root level

  StepResult result;
  // With nothing fetched yet there is no tree to walk; only the first request is answered.
  if (fetched.empty()) {
    // The deepest level, counted down from the root, whose end still fits the first request.
    std::uint64_t nodes = 1;
    // With level ends of 1, 17 and 273 nodes counted from the root and a limit of 100 nodes, the
    // loop keeps 17 and stops at 273; nodes starts at 1, so the root is always asked for.
    for (std::size_t l = top + 1; l-- > 0;) {
      if (lv->end[l] > kFirstStepBytes / kNodeBytes) break;
      nodes = lv->end[l];
    }
    // One request starting right after the header, where the index begins.
    result.need.push_back({header_end, nodes * kNodeBytes});
    return result;
  }

  // Entries too short to hold one node can never hold a range.
  std::vector<const Fetched*> entries;
  // The cap on node reads for this step: 2 plus twice the whole nodes in each usable entry, so
  // overlapping entries count once for each entry.
  std::uint64_t budget = 2;
  for (const Fetched& f : fetched) {
    if (f.bytes.size() < kNodeBytes) continue;
    entries.push_back(&f);
    budget += 2 * (f.bytes.size() / kNodeBytes);
  }

  const double min_x = bbox[0], min_y = bbox[1], max_x = bbox[2], max_y = bbox[3];
  // The guard below trims the scratch when step leaves by any return, error returns included.
  thread_local Scratch scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.trim(); }
  } trim{scratch};
  std::vector<NodeRange>& queue = scratch.queue;
  std::vector<ByteRange>& found = scratch.found;
  // The buffers still hold the previous step's contents; the queue restarts with the root alone.
  queue.assign(1, NodeRange{top, 0, 1});
  found.clear();
  // The queue grows while it is read, and entries before head are never removed; the loop ends
  // once no new runs are pushed.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied, not referenced: push_back further down may reallocate the queue.
    const NodeRange r = queue[head];
    const std::uint64_t offset = header_end + kNodeBytes * r.start;
    const std::uint64_t length = kNodeBytes * (r.end - r.start);
    const std::uint8_t* bytes = nullptr;
    // The first entry holding the whole run is used; the tests are written as subtractions so that
    // no sum of offsets can wrap.
    for (const Fetched* f : entries) {
      if (f->offset <= offset && offset - f->offset <= f->bytes.size() &&
          length <= f->bytes.size() - (offset - f->offset)) {
        bytes = f->bytes.data() + (offset - f->offset);
        break;
      }
    }
    // A run held by no entry is requested, and its subtree is left unwalked until a later step
    // brings its bytes.
    if (bytes == nullptr) {
      result.need.push_back({offset, length});
      continue;
    }
    const std::uint64_t count = r.end - r.start;
    // Each node read spends budget; a tree that reaches more nodes than the fetched bytes allow is
    // refused here.
    if (count > budget)
      return std::unexpected(corrupt("node " + std::to_string(r.start) + " reached more often than the " +
                                     "fetched index can hold"));
    budget -= count;
    if (r.level == 0) found.reserve(found.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const fgb::Node node = fgb::read_node(bytes + i * kNodeBytes);
      // A node that fgb::meets rejects for the query box is skipped, along with everything below
      // it.
      if (!fgb::meets(node, min_x, min_y, max_x, max_y)) continue;
      if (r.level == 0) {
        if (node.offset > UINT64_MAX - features_offset)
          return std::unexpected(corrupt("feature offset " + std::to_string(node.offset) + " overflows"));
        const std::uint64_t start = features_offset + node.offset;
        // Only the run's last leaf has no successor to read here and runs to the end of the file.
        std::uint64_t end = file_size;
        if (i + 1 < count) {
          // With features_offset 1000, this leaf at 40 and the next at 90, the range is {1040,
          // 50}.
          const std::uint64_t next = fgb::read_node(bytes + (i + 1) * kNodeBytes).offset;
          if (next > UINT64_MAX - features_offset)
            return std::unexpected(corrupt("feature offset " + std::to_string(next) + " overflows"));
          end = features_offset + next;
        }
        // A next offset at or before this one gives a zero length rather than a wrapped one.
        found.push_back({start, end > start ? end - start : 0});
        continue;
      }
      const std::size_t child = r.level - 1;
      const std::uint64_t cs = lv->start[child], ce = lv->end[child];
      // A child index outside the level below is refused, which keeps every queued run inside its
      // own level.
      if (node.offset < cs || node.offset >= ce)
        return std::unexpected(corrupt("child node " + std::to_string(node.offset) + " outside level [" +
                                       std::to_string(cs) + ", " + std::to_string(ce) + ")"));
      // One extra leaf: the last child's feature ends where its successor's begins.
      const std::uint64_t new_end = std::min(node.offset + s + (child == 0 ? 1 : 0), ce);
      // Only a run still waiting behind head may be widened; one already read would lose what is
      // added to it.
      if (head + 1 < queue.size() && queue.back().level == child) {
        NodeRange& last = queue.back();
        // Joins when the gap between the runs, in bytes, is within merge_gap, or when this child
        // is the extra leaf already at the run's end: [17,34) and a child at 33 become [17,50).
        const bool near = node.offset >= last.end && (node.offset - last.end) * kNodeBytes <= merge_gap;
        if (near || node.offset + 1 == last.end) {
          last.end = std::max(last.end, new_end);
          continue;
        }
      }
      queue.push_back({child, node.offset, new_end});
    }
  }
  // While any index bytes are missing, only the requests are answered and features stays empty.
  if (!result.need.empty()) {
    sort_ranges(result.need);
    merge_sorted(result.need, merge_gap);
    return result;
  }
  sort_ranges(found);
  // After the sort, equal ranges sit side by side, and unique keeps one of each before the
  // coalescing.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  merge_sorted(found, merge_gap);
  // Copied out because found is the thread's scratch and is reused by the next step.
  result.features.assign(found.begin(), found.end());
  return result;
}

}  // namespace ql_geodata::fgb_ranges::search
