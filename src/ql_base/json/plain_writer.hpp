// Plain JSON text: compact, object members in their held order, strings escaped only where
// JSON requires it, integers in decimal and doubles in the rendered number text ("1.0",
// "0.00001", "1e+16", "1.5e-7", "-0.0"). Used where no canonical form is asked for.
//
// push_string is the one string escaper of every JSON writer of the system.
#pragma once

#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"

namespace ql_base::json {

// Appends `"text"` with the quotation mark and backslash escaped, U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r, other characters below U+0020 as \u00xx (lowercase),
// and every other byte (U+007F, "/", non-ASCII) copied unchanged.
void push_string(std::string& out, std::string_view text);
// The number of bytes push_string appends for `text` (quotes included).
std::size_t escaped_size(std::string_view text) noexcept;
// The same text written at p, which has room for escaped_size(text) bytes; returns the end.
char* write_string(char* p, std::string_view text) noexcept;

// Appends the plain text of a value. A double that is not finite (only possible in a tree built
// in memory) is written as null, so the text always stays JSON.
void write_plain(std::string& out, const Value& value);
std::string to_plain(const Value& value);
// The same text, long arrays written in pieces on the shared pool (the bytes do not depend on it).
void write_plain_parallel(std::string& out, const Value& value);

// `write_plain_parallel`'s text made ready but not yet placed: its pieces are written on the pool
// and its size is known, so a caller can copy it straight into memory of its own (an
// interpreter's bytes object, say) instead of through a string. The value may go once it is made.
class PlainPieces {
 public:
  explicit PlainPieces(const Value& value);
  PlainPieces(PlainPieces&&) noexcept;
  PlainPieces& operator=(PlainPieces&&) noexcept;
  ~PlainPieces();
  std::size_t size() const noexcept;
  // Writes the text at `out` (room for size() bytes), on the pool, letting go of the pieces.
  void place(char* out);

  struct Plan;  // the writer's own

 private:
  std::unique_ptr<Plan> plan_;
};

// An object written member by member into `out`; the caller writes the braces.
struct ObjectWriter {
  std::string& out;
  bool first = true;
  // Writes the separating comma (none before the first member), the key and the colon.
  void key(std::string_view name);
};

// One optional number member: the key, then the rendered number text when the value is present
// and finite, `null` when it is absent or not finite. Writers that leave absent values out test
// presence themselves and call this only for present ones.
void write_optional_number(ObjectWriter& object, std::string_view key, std::optional<double> value);

}  // namespace ql_base::json
