/*
 * Checks a size-prefixed FlatBuffers buffer before any accessor reads it. The checks follow fixed
 * field tables for the five table kinds: bounds, alignment, nesting depth, table counts, required
 * fields, string terminators and UTF-8. Tables, vectors of tables and fields are visited in slot
 * order with an explicit frame stack rather than recursion. Each failure message ends with a trace
 * from the innermost frame outwards. The apparent size and table count reset for each buffer, but
 * the table budget is held by the `Verifier` and shared across its calls.
 */
#include "ql_geodata/fgb/verify.hpp"

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ql_base/json/utf8.hpp"
#include "ql_base/le/le.hpp"

namespace ql_geodata::fgb {

namespace {

// `desc` indexes `kTables` by this value, so this order must match that array.
enum class Kind : std::uint8_t { Header, Column, Crs, Feature, Geometry };
enum class Type : std::uint8_t { U8, U16, I32, U64, String, VecU8, VecU32, VecF64, VecU64, Table, Tables };

// The position of a Field in its array is its vtable slot: field i is read at vtable offset 4 +
// 2i.
struct Field {
  const char* name;
  Type type;
  Kind child;  // Table and Tables only
  bool required;
};

// Column's "name" is the only required field in these tables.
constexpr Field kColumn[] = {
    {"name", Type::String, Kind::Column, true},    {"type", Type::U8, Kind::Column, false},
    {"title", Type::String, Kind::Column, false},  {"description", Type::String, Kind::Column, false},
    {"width", Type::I32, Kind::Column, false},     {"precision", Type::I32, Kind::Column, false},
    {"scale", Type::I32, Kind::Column, false},     {"nullable", Type::U8, Kind::Column, false},
    {"unique", Type::U8, Kind::Column, false},     {"primary_key", Type::U8, Kind::Column, false},
    {"metadata", Type::String, Kind::Column, false},
};
constexpr Field kCrs[] = {
    {"org", Type::String, Kind::Crs, false},         {"code", Type::I32, Kind::Crs, false},
    {"name", Type::String, Kind::Crs, false},        {"description", Type::String, Kind::Crs, false},
    {"wkt", Type::String, Kind::Crs, false},         {"code_string", Type::String, Kind::Crs, false},
};
constexpr Field kHeader[] = {
    {"name", Type::String, Kind::Header, false},      {"envelope", Type::VecF64, Kind::Header, false},
    {"geometry_type", Type::U8, Kind::Header, false}, {"has_z", Type::U8, Kind::Header, false},
    {"has_m", Type::U8, Kind::Header, false},         {"has_t", Type::U8, Kind::Header, false},
    {"has_tm", Type::U8, Kind::Header, false},        {"columns", Type::Tables, Kind::Column, false},
    {"features_count", Type::U64, Kind::Header, false}, {"index_node_size", Type::U16, Kind::Header, false},
    {"crs", Type::Table, Kind::Crs, false},           {"title", Type::String, Kind::Header, false},
    {"description", Type::String, Kind::Header, false}, {"metadata", Type::String, Kind::Header, false},
};
constexpr Field kGeometry[] = {
    {"ends", Type::VecU32, Kind::Geometry, false}, {"xy", Type::VecF64, Kind::Geometry, false},
    {"z", Type::VecF64, Kind::Geometry, false},    {"m", Type::VecF64, Kind::Geometry, false},
    {"t", Type::VecF64, Kind::Geometry, false},    {"tm", Type::VecU64, Kind::Geometry, false},
    {"type", Type::U8, Kind::Geometry, false},     {"parts", Type::Tables, Kind::Geometry, false},
};
constexpr Field kFeature[] = {
    {"geometry", Type::Table, Kind::Geometry, false},
    {"properties", Type::VecU8, Kind::Feature, false},
    {"columns", Type::Tables, Kind::Column, false},
};

struct TableDesc {
  const char* name;
  const Field* fields;
  std::uint16_t count;
};

// Entries follow `Kind` order: Header, Column, Crs, Feature, Geometry.
constexpr std::array<TableDesc, 5> kTables = {{
    {"Header", kHeader, std::size(kHeader)},
    {"Column", kColumn, std::size(kColumn)},
    {"Crs", kCrs, std::size(kCrs)},
    {"Feature", kFeature, std::size(kFeature)},
    {"Geometry", kGeometry, std::size(kGeometry)},
}};

const TableDesc& desc(Kind k) { return kTables[static_cast<std::size_t>(k)]; }

struct Frame {
  bool vector;         // a vector of tables rather than a table
  Kind kind;           // the table's kind, or the element kind
  std::uint64_t pos;   // table start, or the vector's length field
  std::uint64_t vt;    // table: its vtable
  std::uint32_t vt_len;
  std::uint32_t count;  // vector: its length; table: its field count
  std::uint32_t next;   // the next field or element to visit
  std::uint32_t cur;    // the one being visited (for the trace)
  const char* field;    // vector: the field that holds it
};

class Walk {
 public:
  Walk(std::span<const std::uint8_t> buf, const VerifyLimits& limits, std::uint64_t& budget)
      : buf_(buf), limits_(limits), budget_(budget) {}

  // Bytes 0-3 hold the size prefix and bytes 4-7 the root offset, which is relative to position 4.
  // For example, an offset of 12 puts the root table at 16.
  std::expected<void, FgbError> run(Kind root) {
    if (!range(0, 8, nullptr)) return fail();
    if (!aligned(4, 4, "u32")) return fail();
    std::uint64_t root_pos = 4 + load32(4);
    if (!push_table(root_pos, root)) return fail();
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next >= f.count) {
        frames_.pop_back();
        continue;
      }
      f.cur = f.next++;
      if (f.vector) {
        // Each element of a vector of tables is a u32 offset relative to its own slot. These slots
        // were bounds-checked when the vector was.
        std::uint64_t at = f.pos + 4 + 4 * std::uint64_t{f.cur};
        std::uint64_t target = at + load32(at);
        if (!push_table(target, f.kind)) return fail();
        continue;
      }
      if (!field(f)) return fail();
    }
    return {};
  }

 private:
  std::uint32_t load32(std::uint64_t at) const { return ql_base::le::load<std::uint32_t>(buf_.data() + at); }
  std::uint16_t load16(std::uint64_t at) const { return ql_base::le::load<std::uint16_t>(buf_.data() + at); }

  // Records a failure whose trace is the current path (plus `extra`, a line for a table not yet
  // on the path).
  void error(std::string head, std::string extra = {}, bool with_trace = true) {
    msg_ = std::move(head);
    // Limit failures carry no trace, only the headline.
    if (!with_trace) return;
    std::string trace = std::move(extra);
    // The trace runs from the innermost frame outwards. `extra` comes first and names a table that
    // failed before its frame was pushed.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!trace.empty()) trace += '\n';
      if (it->vector) {
        trace += "\twhile verifying element " + std::to_string(it->cur) + " of vector field `" + it->field +
                 "` at position " + std::to_string(it->pos);
      } else {
        const TableDesc& d = desc(it->kind);
        trace += std::string("\twhile verifying field `") + d.fields[it->cur].name + "` of table `" + d.name +
                 "` at position " + std::to_string(it->pos);
      }
    }
    msg_ += trace;
    msg_ += '\n';
  }
  std::unexpected<FgbError> fail() { return std::unexpected(FgbError(std::move(msg_))); }

  // [at, at + n) inside the buffer; counted towards the apparent size.
  bool range(std::uint64_t at, std::uint64_t n, const std::string* extra) {
    // The check is written so that at + n is never computed unchecked, which avoids overflow.
    if (at > buf_.size() || n > buf_.size() - at) {
      error("Range [" + std::to_string(at) + ", " + std::to_string(at + n) + ") is out of bounds.\n",
            extra ? *extra : std::string());
      return false;
    }
    // Every checked range adds to the apparent size, including bytes reached again through shared
    // offsets.
    apparent_ += n;
    if (apparent_ > limits_.max_apparent_size) {
      error("Apparent size too large.\n", {}, false);
      return false;
    }
    return true;
  }
  bool aligned(std::uint64_t at, std::uint64_t align, const char* type, const std::string* extra = nullptr) {
    if (at % align == 0) return true;
    error(std::string("Type `") + type + "` at position " + std::to_string(at) + " is unaligned.\n",
          extra ? *extra : std::string());
    return false;
  }

  bool push_table(std::uint64_t t, Kind kind) {
    // Only table frames count towards depth, plus the table being pushed.
    std::uint32_t depth = 1;
    for (const Frame& f : frames_) depth += f.vector ? 0 : 1;
    if (depth > limits_.max_depth) {
      error("Nested table depth limit reached.\n", {}, false);
      return false;
    }
    // `tables_` limits this walk, and `budget_` limits all walks sharing it. Both are tested
    // before the decrement, so the budget never wraps below 0.
    if (++tables_ > limits_.max_tables || budget_ == 0) {
      error("Too many tables.\n", {}, false);
      return false;
    }
    --budget_;
    const std::string line =
        std::string("\twhile verifying table `") + desc(kind).name + "` at position " + std::to_string(t);
    if (!aligned(t, 4, "i32", &line) || !range(t, 4, &line)) return false;
    auto soffset = static_cast<std::int32_t>(load32(t));
    // The vtable lies at the table minus its signed offset. For example, t = 24 with offset 8
    // gives vt = 16, and a negative offset puts the vtable after the table.
    std::int64_t vt = static_cast<std::int64_t>(t) - soffset;
    if (vt < 0 || static_cast<std::uint64_t>(vt) + 4 > buf_.size()) {
      error("Signed offset at position " + std::to_string(t) + " has value " + std::to_string(soffset) +
                " which points out of bounds.\n",
            line);
      return false;
    }
    auto vtu = static_cast<std::uint64_t>(vt);
    if (!aligned(vtu, 2, "u16", &line) || !range(vtu, 4, &line)) return false;
    std::uint32_t vt_len = load16(vtu);
    std::uint32_t table_len = load16(vtu + 2);
    if (!aligned(vt_len, 2, "u16", &line)) return false;
    // Both the whole vtable and the table's inline bytes must lie in the buffer before any field
    // is read.
    if (!range(vtu, vt_len, &line) || !range(t, table_len, &line)) return false;
    const TableDesc& d = desc(kind);
    frames_.push_back(Frame{false, kind, t, vtu, vt_len, d.count, 0, 0, nullptr});
    return true;
  }

  // A vector's length field and elements; returns false on failure, the length in `count`.
  bool vector(std::uint64_t at, std::uint64_t elem, const char* type, std::uint32_t& count) {
    if (!aligned(at, 4, "u32") || !range(at, 4, nullptr)) return false;
    count = load32(at);
    // The length field is already 4-aligned, so only elements wider than 4 bytes need their own
    // alignment check.
    if (elem > 4 && !aligned(at + 4, elem, type)) return false;
    // count × elem is computed in 64 bits, so the largest case, 2^32 × 8, cannot wrap.
    return range(at + 4, std::uint64_t{count} * elem, nullptr);
  }

  bool field(Frame& f) {
    const Field& fd = desc(f.kind).fields[f.cur];
    std::uint64_t slot = 4 + 2 * std::uint64_t{f.cur};
    // A vtable too short to hold this slot means the field is absent, the same as a zero entry.
    std::uint16_t voff = slot + 2 <= f.vt_len ? load16(f.vt + slot) : 0;
    if (voff == 0) {
      if (fd.required) {
        error(std::string("Missing required field `") + fd.name + "`.\n");
        return false;
      }
      return true;
    }
    // Scalars sit inline at the table plus the vtable entry. Every other type stores a u32 offset
    // there, relative to the offset's own position.
    std::uint64_t at = f.pos + voff;
    switch (fd.type) {
      case Type::U8: return range(at, 1, nullptr);
      case Type::U16: return aligned(at, 2, "u16") && range(at, 2, nullptr);
      case Type::I32: return aligned(at, 4, "i32") && range(at, 4, nullptr);
      case Type::U64: return aligned(at, 8, "u64") && range(at, 8, nullptr);
      default: break;
    }
    if (!aligned(at, 4, "u32") || !range(at, 4, nullptr)) return false;
    std::uint64_t target = at + load32(at);
    std::uint32_t count = 0;
    switch (fd.type) {
      case Type::String: return string(target);
      case Type::VecU8: return vector(target, 1, "u8", count);
      case Type::VecU32: return vector(target, 4, "u32", count);
      case Type::VecF64: return vector(target, 8, "f64", count);
      case Type::VecU64: return vector(target, 8, "u64", count);
      case Type::Table: return push_table(target, fd.child);
      case Type::Tables: {
        if (!vector(target, 4, "u32", count)) return false;
        Kind child = fd.child;
        const char* name = fd.name;
        // An empty vector pushes no frame, since there would be no elements to visit.
        if (count > 0) frames_.push_back(Frame{true, child, target, 0, 0, count, 0, 0, name});
        return true;
      }
      default: return true;
    }
  }

  bool string(std::uint64_t at) {
    std::uint32_t len = 0;
    if (!vector(at, 1, "u8", len)) return false;
    std::uint64_t begin = at + 4, end = begin + len;
    // The terminator byte must exist inside the buffer and be zero.
    if (end >= buf_.size() || buf_[end] != 0) {
      error("String in range [" + std::to_string(begin) + ", " + std::to_string(end) +
            ") is missing its null terminator.\n");
      return false;
    }
    // The terminator counts towards the apparent size, on top of the range that `vector` already
    // counted.
    apparent_ += 1;
    // A string reached again through a shared offset is checked once: the text is the same.
    if (!checked_.insert(at).second) return true;
    std::string_view text(reinterpret_cast<const char*>(buf_.data() + begin), len);
    if (!ql_base::json::utf8::valid(text)) {
      error("Utf8 error for string in [" + std::to_string(begin) + ", " + std::to_string(end) +
            "): invalid UTF-8 sequence\n");
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> buf_;
  const VerifyLimits& limits_;
  std::uint64_t& budget_;
  std::vector<Frame> frames_;
  // Holds the positions of strings already validated as UTF-8 in this walk.
  std::unordered_set<std::uint64_t> checked_;
  std::uint64_t apparent_ = 0;
  std::uint64_t tables_ = 0;
  std::string msg_;
};

}  // namespace

// Each call uses a fresh Walk, so apparent size, table count and string cache start over, while
// `budget_` carries on.
std::expected<void, FgbError> Verifier::run(std::span<const std::uint8_t> buffer, Root root) {
  Walk walk(buffer, limits_, budget_);
  return walk.run(root == Root::Header ? Kind::Header : Kind::Feature);
}

std::expected<void, FgbError> Verifier::header(std::span<const std::uint8_t> buffer) {
  return run(buffer, Root::Header);
}
std::expected<void, FgbError> Verifier::feature(std::span<const std::uint8_t> buffer) {
  return run(buffer, Root::Feature);
}

}  // namespace ql_geodata::fgb
