// The quoted form of a text inside error messages: between double quotes, with quotes,
// backslashes and the usual control characters escaped, and every other control,
// non-printable or grapheme-extending character written as \u{hex}, so that an id quoted in a
// message can never hide, reorder or merge characters.
#pragma once

#include <string>
#include <string_view>

namespace ql_base::debug_quote {

// `text` is UTF-8; a malformed byte sequence is shown as U+FFFD.
std::string quoted(std::string_view text);

// Whether a code point is written as \u{...} (control, non-printable or grapheme-extending).
bool needs_escape(char32_t cp) noexcept;

}  // namespace ql_base::debug_quote
