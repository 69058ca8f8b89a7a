// The canonical text of a large JSON text, written in pieces on the shared pool.
//
// One pass over the text by its quotes and brackets alone (sixteen bytes at a time where there
// are none) finds, for every object and array of at least a piece's size, the runs of its members
// or elements to cut it into: a run ends at one of the container's own commas once it has grown
// past the piece size, and a member or element that is itself that large is cut in turn. Every
// run is then wrapped in its container's brackets and read in full by the canonical writer on the
// pool; the text between the runs (brackets, commas, a large member's key) is checked here. So
// the pieces read exactly when the whole text reads, and anything unexpected gives up the split
// rather than judging the text: the whole-text route then reports the reader's own error.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>

#include "ql_base/json/structure.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "ql_geo/geo_hash_config/text_canonicaliser.hpp"

namespace ql_geo::geo_hash_config {

namespace {

namespace st = ql_base::json::structure;
using detail::Segment;
constexpr std::size_t npos = st::npos;

// A part of a container being cut: a run of its members or elements (the text between two of
// its commas, brackets excluded), or one member or element that is cut in turn.
struct Part {
  bool child = false;
  std::size_t index = 0;  // a run: its number among the runs; a child: its node
  std::string key;        // a child of an object: its key, decoded
};

struct Node {
  bool object = false;
  std::vector<Part> parts;
};

// An open container during the pass.
struct Frame {
  bool object;
  std::size_t open;          // its opening bracket
  std::size_t chunk_start;   // where the current run begins; npos once only the closing bracket may follow
  std::size_t member_start;  // just after the last comma (or the opening bracket)
  std::vector<Part> parts;
};

bool blank(std::string_view t, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i)
    if (!st::is_ws(t[i])) return false;
  return true;
}

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && st::is_ws(t[i])) ++i;
  return i;
}

// What one run wrote: its canonical text in its container's brackets and, for an object, its
// members in source order.
struct RunText {
  std::string text;
  std::vector<Segment> members;
  std::string keys;
};

// Kept by each pool thread between calls, while small.
constexpr std::size_t kKeptWrap = 1u << 20;

bool write_run(std::string_view run, bool object, bool buildings, RunText& out) {
  thread_local std::string wrapped;
  wrapped.clear();
  wrapped.reserve(run.size() + 2);
  wrapped += object ? '{' : '[';
  wrapped += run;
  wrapped += object ? '}' : ']';
  out.text.reserve(run.size() + run.size() / 4 + 16);
  NumberMemo memo;
  detail::TextCanonicaliser writer(wrapped, out.text, memo, buildings);
  const bool ok = object ? writer.run_members(out.members, out.keys).has_value() : writer.run().has_value();
  if (wrapped.capacity() > kKeptWrap) std::string().swap(wrapped);
  return ok;
}

// Writes the runs the pass finds, each started on the pool as soon as it is found, so that the
// pass and the writing overlap. Inside a task of the pool, or where parallel work must stay on
// the calling thread, the runs are written after the pass instead.
class RunWriter {
 public:
  struct Slot {
    std::string_view run;
    bool object = false;
    bool ok = false;
    RunText out;
  };

  explicit RunWriter(bool buildings) : buildings_(buildings) {
    if (!ql_base::parallel::serial_active() && !ql_base::parallel::in_task()) group_.emplace();
  }

  // The number of the run.
  std::size_t add(std::string_view run, bool object) {
    Slot& slot = slots_.emplace_back();  // a deque: slots already handed out stay in place
    slot.run = run;
    slot.object = object;
    if (group_) group_->spawn([this, &slot] { write(slot); });
    return slots_.size() - 1;
  }

  // Waits for every run; false when one did not read.
  bool finish() {
    if (group_) {
      group_->wait();
    } else {
      ql_base::parallel::for_each_index(slots_.size(), [&](std::size_t i) { write(slots_[i]); });
    }
    for (const Slot& slot : slots_)
      if (!slot.ok) return false;
    return true;
  }

  std::deque<Slot>& slots() { return slots_; }

  // Stops writing further runs once the result can no longer be used.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  void write(Slot& slot) {
    if (abandoned_.load(std::memory_order_relaxed)) return;
    slot.ok = write_run(slot.run, slot.object, buildings_, slot.out);
    if (!slot.ok) abandon();
  }

  bool buildings_;
  std::atomic<bool> abandoned_{false};
  std::deque<Slot> slots_;
  std::optional<ql_base::parallel::TaskGroup> group_;  // after the slots: it waits before they go
};


// The nodes of the text in the order they close (the top-level object last), or nothing.
std::optional<std::vector<Node>> plan(std::string_view t, bool buildings, std::size_t piece, RunWriter& runs) {
  std::vector<Node> nodes;
  std::vector<Frame> stack;
  std::size_t pos = skip_ws(t, 0);
  if (pos >= t.size() || t[pos] != '{') return std::nullopt;
  stack.push_back(Frame{true, pos, pos + 1, pos + 1, {}});
  ++pos;
  for (;;) {
    const std::size_t s = st::next_structural(t, pos);
    if (s >= t.size()) return std::nullopt;
    Frame& f = stack.back();
    // [pos, s) lies directly inside f: its commas separate f's members or elements.
    if (f.chunk_start != npos && s > f.chunk_start + piece) {
      for (std::size_t from = std::max(pos, f.chunk_start + piece); from < s;) {
        const void* c = std::memchr(t.data() + from, ',', s - from);
        if (!c) break;
        const std::size_t comma = static_cast<std::size_t>(static_cast<const char*>(c) - t.data());
        if (blank(t, f.chunk_start, comma)) return std::nullopt;
        f.parts.push_back(Part{false, runs.add(t.substr(f.chunk_start, comma - f.chunk_start), f.object), {}});
        f.chunk_start = f.member_start = comma + 1;
        from = comma + 1 + piece;
      }
    }
    const char c = t[s];
    if (c == '"' || c == '[' || c == '{') {
      if (s > pos)
        if (const void* q = memrchr(t.data() + pos, ',', s - pos))
          f.member_start = static_cast<std::size_t>(static_cast<const char*>(q) - t.data()) + 1;
      if (c == '"') {
        pos = st::string_end(t, s);
        if (pos == npos) return std::nullopt;
        continue;
      }
      if (buildings) {
        // A building is never cut: its members' rules depend on where they stand.
        pos = st::container_end(t, s, ql_base::json::kMaxDepth - 1);
        if (pos == npos) return std::nullopt;
        continue;
      }
      if (stack.size() >= static_cast<std::size_t>(ql_base::json::kMaxDepth)) return std::nullopt;
      stack.push_back(Frame{c == '{', s, s + 1, s + 1, {}});
      pos = s + 1;
      continue;
    }
    // A closing bracket: f ends.
    if ((c == '}') != f.object) return std::nullopt;
    Frame done = std::move(f);
    stack.pop_back();
    const bool root = stack.empty();
    pos = s + 1;
    if (!root && s + 1 - done.open < piece) continue;  // small: read whole within its parent's run
    if (done.chunk_start != npos) {
      if (!blank(t, done.chunk_start, s))
        done.parts.push_back(Part{false, runs.add(t.substr(done.chunk_start, s - done.chunk_start), done.object), {}});
      else if (done.chunk_start != done.open + 1)
        return std::nullopt;  // a comma before the bracket
      // else an empty container (of blanks): no run
    }
    nodes.push_back(Node{done.object, std::move(done.parts)});
    if (root) {
      if (!blank(t, pos, t.size())) return std::nullopt;
      return nodes;
    }
    Frame& p = stack.back();
    if (p.chunk_start == npos) return std::nullopt;
    if (p.member_start > p.chunk_start) {
      // The run before this member ends at the comma just before it.
      if (blank(t, p.chunk_start, p.member_start - 1)) return std::nullopt;
      p.parts.push_back(
          Part{false, runs.add(t.substr(p.chunk_start, p.member_start - 1 - p.chunk_start), p.object), {}});
    }
    Part child{true, nodes.size() - 1, {}};
    if (p.object) {
      std::size_t i = skip_ws(t, p.member_start);
      if (i >= done.open || t[i] != '"') return std::nullopt;
      const std::size_t key_end = st::string_end(t, i);
      if (key_end == npos || key_end > done.open) return std::nullopt;
      // Read here, whether or not a later equal key will replace the member.
      ql_base::json::PullReader key(t.substr(i, key_end - i));
      auto read = key.read_string();
      if (!read) return std::nullopt;
      child.key = *read;
      if (!key.finish()) return std::nullopt;
      i = skip_ws(t, key_end);
      if (i >= done.open || t[i] != ':') return std::nullopt;
      if (skip_ws(t, i + 1) != done.open) return std::nullopt;
    } else if (!blank(t, p.member_start, done.open)) {
      return std::nullopt;
    }
    p.parts.push_back(std::move(child));
    pos = skip_ws(t, pos);
    if (pos < t.size() && t[pos] == ',') {
      p.chunk_start = p.member_start = ++pos;
    } else if (pos < t.size() && t[pos] == (p.object ? '}' : ']')) {
      p.chunk_start = npos;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

// Joins the written runs into the canonical text, node by node.
class RunsBuilder {
 public:
  RunsBuilder(const std::vector<Node>& nodes, std::deque<RunWriter::Slot>& runs) : nodes_(nodes) {
    out_.buffers_.reserve(runs.size());
    for (RunWriter::Slot& r : runs) {
      out_.buffers_.push_back(std::move(r.out.text));
      members_.push_back(std::move(r.out.members));
      keys_.push_back(std::move(r.out.keys));
    }
  }

  std::optional<CanonicalRuns> build() {
    if (!node(nodes_.size() - 1)) return std::nullopt;
    return std::move(out_);
  }

 private:
  // A run of bytes of the output; one that continues the previous one in the same buffer joins it.
  void emit(std::string_view bytes, int source) {
    if (bytes.empty()) return;
    out_.size_ += bytes.size();
    if (!out_.runs_.empty() && source >= 0 && source == last_source_ &&
        out_.runs_.back().data() + out_.runs_.back().size() == bytes.data()) {
      out_.runs_.back() = std::string_view(out_.runs_.back().data(), out_.runs_.back().size() + bytes.size());
      return;
    }
    out_.runs_.push_back(bytes);
    last_source_ = source;
  }

  bool node(std::size_t index) {
    const Node& n = nodes_[index];
    return n.object ? object(index) : array(index);
  }

  bool array(std::size_t index) {
    const Node& n = nodes_[index];
    emit("[", -1);
    bool first = true;
    for (const Part& part : n.parts) {
      if (!first) emit(",", -1);
      first = false;
      if (part.child) {
        if (!node(part.index)) return false;
        continue;
      }
      const std::string& b = out_.buffers_[part.index];
      emit(std::string_view(b).substr(1, b.size() - 2), static_cast<int>(part.index));
    }
    emit("]", -1);
    return true;
  }

  struct Entry {
    std::string_view key;
    int source;          // the run that wrote the member; -1 for a member cut in turn
    std::size_t start, end;
    std::size_t node;
    std::string_view key_text;  // a member cut in turn: `"key":`
  };

  bool object(std::size_t index) {
    const Node& n = nodes_[index];
    std::vector<Entry> entries;
    for (const Part& part : n.parts) {
      if (part.child) {
        std::string& stored = out_.small_.emplace_back();
        ql_base::json::push_string(stored, part.key);
        const std::size_t quoted = stored.size();
        stored += ':';
        stored += part.key;  // the decoded key itself, after the text
        const std::string_view all(stored);
        entries.push_back(Entry{all.substr(quoted + 1), -1, 0, 0, part.index, all.substr(0, quoted + 1)});
        continue;
      }
      const std::string_view keys(keys_[part.index]);
      for (const Segment& s : members_[part.index])
        entries.push_back(
            Entry{keys.substr(s.key_at, s.key_size), static_cast<int>(part.index), s.start, s.end, 0, {}});
    }
    bool sorted = true;
    for (std::size_t k = 1; k < entries.size() && sorted; ++k) sorted = entries[k - 1].key < entries[k].key;
    if (!sorted)
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    emit("{", -1);
    bool first = true;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // Of equal keys (adjacent after the stable sort) only the last one counts.
      if (!sorted && k + 1 < entries.size() && entries[k].key == entries[k + 1].key) continue;
      const Entry& e = entries[k];
      if (e.source < 0) {
        if (!first) emit(",", -1);
        first = false;
        emit(e.key_text, -1);
        if (!node(e.node)) return false;
        continue;
      }
      const std::string& b = out_.buffers_[static_cast<std::size_t>(e.source)];
      if (!first) {
        // The run's own comma before the member, when it has one, keeps the bytes contiguous.
        if (b[e.start - 1] == ',')
          emit(std::string_view(b).substr(e.start - 1, 1), e.source);
        else
          emit(",", -1);
      }
      first = false;
      emit(std::string_view(b).substr(e.start, e.end - e.start), e.source);
    }
    emit("}", -1);
    return true;
  }

  const std::vector<Node>& nodes_;
  std::vector<std::vector<Segment>> members_;
  std::vector<std::string> keys_;
  CanonicalRuns out_;
  int last_source_ = -1;
};

std::string CanonicalRuns::joined() const {
  std::string out;
  out.reserve(size_);
  for (const std::string_view r : runs_) out += r;
  return out;
}

bool CanonicalRuns::operator==(std::string_view text) const {
  if (text.size() != size_) return false;
  std::size_t at = 0;
  for (const std::string_view r : runs_) {
    if (text.substr(at, r.size()) != r) return false;
    at += r.size();
  }
  return true;
}

std::optional<CanonicalRuns> canonical_runs_split(std::string_view text, bool building_attributes,
                                                  const SplitOptions& options) {
  if (text.size() < options.min_text) return std::nullopt;
  RunWriter runs(building_attributes);
  auto nodes = plan(text, building_attributes, std::max<std::size_t>(options.piece, 1), runs);
  if (!nodes) runs.abandon();
  if (!runs.finish() || !nodes) return std::nullopt;
  return RunsBuilder(*nodes, runs.slots()).build();
}

}  // namespace ql_geo::geo_hash_config
