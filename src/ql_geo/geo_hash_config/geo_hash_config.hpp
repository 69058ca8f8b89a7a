// The configuration identity: SHA-256 over "ql-geo/config/v1", the u64 little-endian length of
// the canonical text, and the canonical text of a JSON value:
//
//   - no whitespace; object members sorted by the UTF-8 bytes of their keys (code-point order,
//     not the UTF-16 order of the shared canonical JSON);
//   - strings with the JSON writer's escapes (DEL, "/" and non-ASCII written as they are);
//   - integer literals in full, whatever their size;
//   - floats rounded to six decimals (halves away from zero): integral results as integers,
//     the rest in the shortest round-trip text.
//
// This writer is deliberately separate from the shared canonical JSON and the frame-metadata
// writer: the three differ in key order and number text, and each identity is fixed to its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <expected>
#include <string_view>
#include <variant>
#include <string>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geo::geo_hash_config {

// Finished number texts by the bit pattern of the float as read (before rounding), for one
// call. It stops taking new texts at kMaxEntries.
class NumberMemo {
 public:
  static constexpr std::size_t kMaxEntries = 65536;

  // The text of x, appended to out: from the memo, or made and remembered.
  void push(std::string& out, double x);
  std::size_t size() const noexcept { return entries_; }

 private:
  struct Slot {
    std::uint64_t bits;
    std::uint8_t length;  // 0: empty
    char text[31];
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t entries_ = 0;
};

// The number text of a float (rounding, integral collapse, shortest text), without a memo.
void push_float_text(std::string& out, double x);

// The number text of a short number literal ([-]digits[.digits], at most 15 significant digits
// and 6 decimals, below 2^32 in magnitude; integers of at most 18 digits), read straight from the
// literal; false (nothing written) for any other literal. Gives exactly what push_float_text gives
// for the literal's value, without converting it.
bool push_short_literal(std::string& out, std::string_view literal);

// Appends the canonical text of `value`.
void write_canonical(const ql_base::json::Value& value, std::string& out, NumberMemo& memo);

// The digest of the configuration preimage of `value`; `capacity` sizes the text buffer.
ql_base::digest::Sha256 config_digest(const ql_base::json::Value& value, std::size_t capacity);

// The identity text (64 lowercase hex) of any JSON value. It cannot fail.
std::string config_hash_value(const ql_base::json::Value& value, std::size_t capacity);

// The canonical text of a JSON text, written straight from the text without a value tree (each
// object's members are written in source order and reordered in place when they are not sorted;
// of a repeated key the last value counts, as the reader keeps it). A reading fault is the
// reader's error, the same as parsing the text would give.
//
// With `building_attributes` the top-level object is taken as buildings keyed by id: a building
// that is not an object is written as {}, and the members of a building whose key begins with
// "coordinates" or "indices" are passed over (read, never written).
std::expected<void, ql_base::json::Error> write_canonical_text(std::string_view text, std::string& out,
                                                               NumberMemo& memo, bool building_attributes = false);

// How a large text is cut to be canonicalised on the shared pool: runs of members or elements
// of about `piece` bytes; a text below `min_text` bytes is written whole on the calling thread.
struct SplitOptions {
  std::size_t piece = 64u << 10;
  std::size_t min_text = 256u << 10;
};

// A canonical text held as the runs of bytes it is made of, in order (they are not joined).
class CanonicalRuns {
 public:
  std::size_t size() const noexcept { return size_; }
  std::span<const std::string_view> runs() const noexcept { return runs_; }
  std::string joined() const;
  bool operator==(std::string_view text) const;

 private:
  friend class RunsBuilder;
  std::vector<std::string> buffers_;
  std::deque<std::string> small_;
  std::vector<std::string_view> runs_;
  std::size_t size_ = 0;
};

// The canonical text of a JSON text whose top level is an object (with `building_attributes` as
// for write_canonical_text), written in pieces on the shared pool. The text is cut by its quotes
// and brackets alone into runs of members or elements of the large objects and arrays; every run
// is read in full and written on the pool, and an object's members from all its runs are put in
// key order (the last of equal keys kept) when they are joined. In building-attributes form only
// the top-level object is cut. Nothing when the text is shorter than `min_text`, cannot be cut,
// or a piece does not read: the whole-text route then gives the text or the reader's exact error.
// Whenever it gives a text, it is the text write_canonical_text gives.
std::optional<CanonicalRuns> canonical_runs_split(std::string_view text, bool building_attributes,
                                                  const SplitOptions& options = {});

// The identity of a JSON text whose top level is an object: the reader's error for a text that
// is not JSON, the kind of the top-level value (never Object) for any other JSON value.
struct NotAnObject {
  ql_base::json::Next kind;
};
std::expected<std::string, std::variant<ql_base::json::Error, NotAnObject>> config_hash_text(std::string_view text);

}  // namespace ql_geo::geo_hash_config
