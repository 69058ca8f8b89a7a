// Unicode text helpers over UTF-8: the White_Space property (trimming and splitting) and the full
// lower-case mapping. The tables are generated from the Unicode Character Database of the build
// machine's unicode-data package (scripts/gen_white_space.py, scripts/gen_lower_case.py), so every
// host maps the same text to the same bytes; no locale is consulted.
//
// Texts are expected to be valid UTF-8 (every JSON string of the reader is). A byte that does not
// start a well-formed sequence is treated as a character of its own that is neither white space
// nor cased, and is copied through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ql_base::unicode {

// The code point starting at s[i] (i < s.size()) and the bytes it spans; an ill-formed byte is
// returned as U+FFFD spanning one byte.
inline constexpr char32_t kIllFormed = 0xFFFD;
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_at(std::string_view s, std::size_t i) noexcept;

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000 in the generated table's Unicode version.
bool is_white_space(char32_t cp) noexcept;

// The text without White_Space characters at either end (a view into s).
std::string_view trim_white_space(std::string_view s) noexcept;

// The maximal runs of non-White_Space characters, in order; no empty pieces (an all-blank text
// gives none).
std::vector<std::string_view> split_white_space(std::string_view s);
// The first such run, empty when the text is blank.
std::string_view first_word(std::string_view s) noexcept;

// Properties that the final-sigma rule reads.
bool is_cased(char32_t cp) noexcept;
bool is_case_ignorable(char32_t cp) noexcept;

// The full lower-case mapping: each character's simple lower case, or its unconditional longer
// mapping (U+0130 becomes "i" and U+0307), and U+03A3 as U+03C2 where it ends a word (a cased
// character, then only case-ignorable ones, before it; no cased character after any
// case-ignorable ones following it). Language-specific rules are not applied.
std::string to_lower(std::string_view s);
void append_lower(std::string& out, std::string_view s);

}  // namespace ql_base::unicode
