#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surface_archive_check/surface_archive_check.hpp"
#include "ql_geo/surface_archive_layout/surface_archive_layout.hpp"

namespace ql_geo::surface_archive_json {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
using json::Error;
using json::Next;
using json::PullReader;
using surface_archive_entry::Buffers;
using surface_archive_entry::Bulk;
using surface_archive_entry::BulkState;
using surface_archive_entry::CellFailure;
using surface_archive_entry::CellFault;
using surface_archive_entry::CellRun;
using surface_archive_entry::Entry;
using surface_archive_entry::KeyClass;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFULL;

template <class T>
std::unexpected<Error> fail(std::expected<T, Error>& e) {
  return std::unexpected(std::move(e.error()));
}

// Doubles the capacity of a full number buffer. A large one moves into fresh memory in large
// pages: faulted in page by page, the new block and the return of the old one cost more than
// reading the numbers that fill it.
[[gnu::noinline]] void grow(std::vector<double>& v) {
  const std::size_t capacity = std::max<std::size_t>(2 * v.capacity(), 1024);
  std::vector<double> bigger;
  bigger.reserve(capacity);
  ql_base::parallel::large_pages(bigger.data(), capacity * sizeof(double));
  bigger.insert(bigger.end(), v.begin(), v.end());
  v.swap(bigger);
}

inline void push(std::vector<double>& v, double x) {
  if (v.size() == v.capacity()) [[unlikely]]
    grow(v);
  v.push_back(x);
}

// Ids to entry positions: an open-addressed table of positions, the ids compared through the
// entry list, so that a repeated id is found in constant time whatever the document holds.
class IdIndex {
 public:
  using Entries = std::vector<std::pair<std::string, Entry>>;

  // The position of `id`, or npos.
  std::size_t find(const Entries& entries, std::string_view id, std::size_t h) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint32_t v = slots_[s];
      if (v == 0) return npos;
      if (entries[v - 1].first == id) return v - 1;
    }
  }
  // Records entries.back() (just appended) under hash h.
  void add(const Entries& entries, std::size_t h) {
    if (entries.size() * 2 > slots_.size()) {
      std::size_t cap = 64;
      while (cap < entries.size() * 2) cap <<= 1;
      slots_.assign(cap, 0);
      for (std::size_t k = 0; k + 1 < entries.size(); ++k)
        insert(std::hash<std::string_view>{}(entries[k].first), static_cast<std::uint32_t>(k + 1));
    }
    insert(h, static_cast<std::uint32_t>(entries.size()));
  }
  void clear() { slots_.clear(); }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  void insert(std::size_t h, std::uint32_t v) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = v;
  }
  std::vector<std::uint32_t> slots_;
};

class DocumentReader {
 public:
  DocumentReader(std::string_view text, Buffers& buffers, IdIndex::Entries&& entries = {})
      : text_(text), r_(text, {json::Numbers::GrammarOnly}), b_(buffers) {
    root_.entries = std::move(entries);
    root_.entries.clear();
  }

  std::expected<Root, Error> read() {
    auto kind = r_.peek();
    if (!kind) return fail(kind);
    if (*kind != Next::Object) {
      if (auto e = r_.skip_value(); !e) return fail(e);
    } else {
      root_.is_object = true;
      if (auto e = read_root(); !e) return fail(e);
    }
    if (auto e = r_.finish(); !e) return fail(e);
    return std::move(root_);
  }

  bool triangle_overflow() const noexcept { return triangle_overflow_; }

 private:
  std::expected<void, Error> read_root() {
    if (auto e = r_.begin_object(); !e) return e;
    std::string& out = root_.root_json;
    out.assign(1, '{');
    bool first = true;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return fail(key);
      if (!*key) break;
      std::string_view k = **key;
      if (k == "surfaces") {
        if (auto e = read_surfaces(); !e) return e;
        continue;
      }
      if (k == "output" || k == "values") root_.grid_shaped = true;
      if (retired_root_key(k)) root_.retired = std::string(k);
      if (!first) out += ',';
      first = false;
      json::push_string(out, k);  // before the value is read: the key's view ends there
      out += ':';
      auto raw = r_.raw_value();
      if (!raw) return fail(raw);
      out.append(*raw);
    }
    out += '}';
    return {};
  }

  std::expected<void, Error> read_surfaces() {
    // A later "surfaces" member replaces an earlier one whole.
    root_.entries.clear();
    index_.clear();
    auto kind = r_.peek();
    if (!kind) return fail(kind);
    if (*kind != Next::Object) {
      root_.surfaces = SurfacesState::NotObject;
      return r_.skip_value();
    }
    root_.surfaces = SurfacesState::Object;
    if (auto e = r_.begin_object(); !e) return e;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return fail(key);
      if (!*key) break;
      std::string id(**key);
      Entry entry;
      auto vkind = r_.peek();
      if (!vkind) return fail(vkind);
      if (*vkind == Next::Object) {
        if (auto e = read_entry(entry); !e) return e;
      } else if (auto e = r_.skip_value(); !e) {
        return e;
      }
      const std::size_t h = std::hash<std::string_view>{}(id);
      const std::size_t at = index_.find(root_.entries, id, h);
      if (at != IdIndex::npos) {
        root_.entries[at].second = entry;
      } else {
        root_.entries.emplace_back(std::move(id), entry);
        index_.add(root_.entries, h);
      }
    }
    return {};
  }

  void member_prefix(std::string& fields, bool& first, std::string_view key) {
    if (!first) fields += ',';
    first = false;
    json::push_string(fields, key);
    fields += ':';
  }

  std::expected<void, Error> read_entry(Entry& entry) {
    entry.is_object = true;
    if (auto e = r_.begin_object(); !e) return e;
    std::string& fields = b_.fields;
    entry.fields_start = fields.size();
    fields += '{';
    bool first = true;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return fail(key);
      if (!*key) break;
      const auto fk = surface_archive_entry::field_key(**key);
      switch (fk.cls) {
        case KeyClass::Scalar: {
          auto raw = r_.raw_value();
          if (!raw) return fail(raw);
          entry.scalars[static_cast<std::size_t>(fk.scalar)] =
              surface_archive_entry::TextSpan{static_cast<std::uint64_t>(raw->data() - text_.data()), raw->size()};
          member_prefix(fields, first, surface_archive_entry::kScalarNames[static_cast<std::size_t>(fk.scalar)]);
          fields.append(*raw);
          break;
        }
        case KeyClass::Values: {
          if (auto e = number_run(b_.values, entry.values); !e) return e;
          break;
        }
        case KeyClass::CellArea: {
          if (auto e = number_run(b_.cell_areas, entry.cell_area); !e) return e;
          member_prefix(fields, first, "cell-area");
          fields += entry.cell_area.state == BulkState::Null ? "null" : "0";
          break;
        }
        case KeyClass::CellTris: {
          if (auto e = triangle_run(entry.cell_tris); !e) return e;
          break;
        }
        case KeyClass::Other: {
          entry.extra = true;
          if (int bit = surface_archive_entry::retired_entry_bit(fk.text); bit >= 0)
            entry.retired |= static_cast<std::uint8_t>(1U << bit);
          member_prefix(fields, first, fk.text);
          auto raw = r_.raw_value();
          if (!raw) return fail(raw);
          fields.append(*raw);
          break;
        }
      }
    }
    fields += '}';
    entry.fields_end = fields.size();
    return {};
  }

  // The elements of an open array into `out`: numbers as their doubles, every other element
  // NaN (null included, unless `null_is_number_gap` marks it as no fault); returns the index of
  // the first element that is neither a number nor (when nulls pass) null.
  std::expected<std::optional<std::uint64_t>, Error> array_numbers(std::vector<double>& out, bool nulls_pass) {
    const std::size_t start = out.size();
    std::optional<std::uint64_t> first_bad;
    for (;;) {
      auto done = r_.number_values_in_array([&](const json::Number& n) { push(out, n.to_double()); });
      if (!done) return fail(done);
      if (*done) return first_bad;
      auto kind = r_.peek();
      if (!kind) return fail(kind);
      if (*kind == Next::Null && nulls_pass) {
        if (auto e = r_.read_null(); !e) return fail(e);
      } else {
        if (auto e = r_.skip_value(); !e) return fail(e);
        if (!first_bad) first_bad = out.size() - start;
      }
      push(out, kNaN);
    }
  }

  std::expected<void, Error> number_run(std::vector<double>& buffer, Bulk& bulk) {
    auto kind = r_.peek();
    if (!kind) return fail(kind);
    bulk = Bulk{};
    if (*kind == Next::Array) {
      if (auto e = r_.begin_array(); !e) return e;
      bulk.state = BulkState::Array;
      bulk.numbers.start = buffer.size();
      auto bad = array_numbers(buffer, true);
      if (!bad) return fail(bad);
      bulk.numbers.end = buffer.size();
      bulk.numbers.first_bad = *bad;
      return {};
    }
    if (*kind == Next::Null) {
      bulk.state = BulkState::Null;
      return r_.read_null();
    }
    bulk.state = BulkState::Other;
    return r_.skip_value();
  }

  std::expected<void, Error> triangle_run(Bulk& bulk) {
    auto kind = r_.peek();
    if (!kind) return fail(kind);
    bulk = Bulk{};
    if (*kind == Next::Null) {
      bulk.state = BulkState::Null;
      return r_.read_null();
    }
    if (*kind != Next::Array) {
      bulk.state = BulkState::Other;
      return r_.skip_value();
    }
    if (auto e = r_.begin_array(); !e) return e;
    bulk.state = BulkState::Array;
    bulk.triangles.start = b_.cell_runs.size();
    std::optional<CellFailure>& failure = bulk.triangles.failure;
    std::vector<double>& values = b_.triangle_values;
    for (std::uint64_t cell = 0;; ++cell) {
      auto more = r_.next_element();
      if (!more) return fail(more);
      if (!*more) break;
      auto ck = r_.peek();
      if (!ck) return fail(ck);
      const std::uint64_t s = values.size();
      if (*ck == Next::Array) {
        if (auto e = r_.begin_array(); !e) return e;
        auto bad = array_numbers(values, false);
        if (!bad) return fail(bad);
        const std::uint64_t n = values.size() - s;
        if (!failure) {
          if (n % 9 != 0) failure = CellFailure{cell, CellFault::Incomplete, 0};
          else if (*bad) failure = CellFailure{cell, CellFault::NonFinite, **bad};
        }
        push_cell(s, values.size(), 1);
      } else if (*ck == Next::Null) {
        if (auto e = r_.read_null(); !e) return e;
        push_cell(s, s, 0);
      } else {
        if (auto e = r_.skip_value(); !e) return e;
        push_cell(s, s, 0);
        if (!failure) failure = CellFailure{cell, CellFault::Incomplete, 0};
      }
    }
    bulk.triangles.end = b_.cell_runs.size();
    return {};
  }

  void push_cell(std::uint64_t start, std::uint64_t end, std::uint8_t mask) {
    // Offsets are 32-bit; past that the document is refused once it has been read through.
    if (end > kMaxU32) triangle_overflow_ = true;
    b_.cell_runs.push_back(CellRun{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), mask});
  }

  std::string_view text_;
  PullReader r_;
  Buffers& b_;
  Root root_;
  IdIndex index_;
  bool triangle_overflow_ = false;
};

}  // namespace

bool retired_root_key(std::string_view key) noexcept {
  if (!key.starts_with("output_bin") && !key.starts_with("values_bin")) return false;
  const std::string_view rest = key.substr(10);
  return rest.empty() || rest == "_dtype" || rest == "_shape" || rest == "_encoding";
}

std::expected<Root, Error> read_document(std::string_view text, Buffers& buffers) {
  return DocumentReader(text, buffers).read();
}

namespace {

// Each thread's number and field buffers, and its list of entries, outlive its documents: they
// grow to the largest document the thread has read, so a decode never pays for growing them
// again (with freed memory returned to the system at once, every regrowth would fault its pages
// in anew). Past the bound they are let go after the document.
constexpr std::size_t kScratchBound = std::size_t{16} << 20;

struct Held {
  Buffers buffers;
  IdIndex::Entries entries;
};

class Scratch {
 public:
  Scratch() : h_(held()) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    Buffers& b = h_.buffers;
    const std::size_t bytes = 8 * (b.values.capacity() + b.cell_areas.capacity() + b.triangle_values.capacity()) +
                              sizeof(CellRun) * b.cell_runs.capacity() + b.fields.capacity() +
                              sizeof(IdIndex::Entries::value_type) * h_.entries.capacity();
    if (bytes > kScratchBound) {
      h_ = Held{};
      return;
    }
    b.values.clear();
    b.cell_areas.clear();
    b.triangle_values.clear();
    b.cell_runs.clear();
    b.fields.clear();
    h_.entries.clear();
  }
  Held& get() { return h_; }

 private:
  static Held& held() {
    thread_local Held h;
    return h;
  }
  Held& h_;
};

// A large document's value and cell-area buffers, reserved before reading at the most numbers
// the text can hold (every array element takes two bytes at least), in large
// pages: address space only, of which just the part the numbers fill is ever mapped, so they
// neither grow by copies nor fault page by page. True when they were (they outgrow the scratch
// bound, so the value buffer may become the column). Past 1 GiB they grow as usual.
bool reserve_for(std::string_view text, Buffers& b) {
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 27;  // numbers: 1 GiB
  const std::uint64_t most = std::min<std::uint64_t>(std::uint64_t{text.size()} / 2 + 1, kMostReserved);
  if (most * sizeof(double) <= kScratchBound) return false;
  for (std::vector<double>* v : {&b.values, &b.cell_areas}) {
    if (v->capacity() >= most) continue;
    std::vector<double> room;
    room.reserve(static_cast<std::size_t>(most));
    ql_base::parallel::large_pages(room.data(), room.capacity() * sizeof(double));
    v->swap(room);
  }
  return true;
}

// Hands the entry list back to the scratch once the document is done with it.
struct GiveBack {
  IdIndex::Entries& from;
  IdIndex::Entries& to;
  ~GiveBack() {
    from.clear();
    to = std::move(from);
  }
};

}  // namespace

std::expected<sa::SurfaceArchiveOutcome, sa::SurfaceArchiveError> decode(std::string_view text) {
  Scratch scratch;
  Held& held = scratch.get();
  Buffers& buffers = held.buffers;
  const bool large = reserve_for(text, buffers);
  DocumentReader reader(text, buffers, std::move(held.entries));
  auto root = reader.read();
  if (!root) return std::unexpected(sa::SurfaceArchiveError::json(root.error().message()));
  const GiveBack give_back{root->entries, held.entries};
  if (root->retired) return std::unexpected(sa::SurfaceArchiveError::retired_field(*root->retired));
  if (!root->is_object || root->surfaces != SurfacesState::Object || root->grid_shaped)
    return sa::SurfaceArchiveOutcome{sa::NotSurface{}};

  auto& entries = root->entries;
  for (const auto& [id, entry] : entries) {
    if (entry.retired == 0) continue;
    const int bit = std::countr_zero(static_cast<unsigned>(entry.retired));
    return std::unexpected(sa::SurfaceArchiveError::invalid(
        "surface " + id + " contains retired result field " +
        std::string(surface_archive_entry::kRetiredEntryKeys[static_cast<std::size_t>(bit)])));
  }
  std::vector<surface_archive_check::Scalars> scalars;
  scalars.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    auto s = surface_archive_check::check_entry(id, entry, text);
    if (!s) return std::unexpected(sa::SurfaceArchiveError::invalid(std::move(s.error())));
    scalars.push_back(*s);
  }
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    total += scalars[k].cells;
    if (total > kMaxU32)
      return std::unexpected(
          sa::SurfaceArchiveError::invalid("surface " + entries[k].first + " cell count is not representable"));
  }
  if (reader.triangle_overflow())
    return std::unexpected(sa::SurfaceArchiveError::invalid("triangle offset exceeds the supported uint32 range"));
  return sa::SurfaceArchiveOutcome{surface_archive_layout::assemble(std::move(root->root_json), entries,
                                                                    std::move(scalars), buffers, large)};
}

}  // namespace ql_geo::surface_archive_json
