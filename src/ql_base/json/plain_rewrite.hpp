// The plain text of one JSON value given as text, written without building a value tree: the
// same bytes as write_plain(parse(text)). An object that repeats a key is written through the
// tree, whose reader keeps the key's first place and its last value.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"

namespace ql_base::json {

// `text` holds exactly one JSON value (whitespace around it allowed). On a fault nothing is
// guaranteed about what was appended.
std::expected<void, Error> rewrite_plain(std::string& out, std::string_view text);

// Whether `text`, one JSON value that the reader accepts (nothing around it), is already its own
// plain text, so that it can be copied instead of rewritten: no whitespace, no escape in a
// string, no key repeated in an object, every number in the plain writer's form. Judged in one
// pass without converting most numbers; false where unsure (an escape, an exponent, an object of
// many keys, deep nesting), which only costs the rewrite. Not for text the reader refuses.
bool already_plain(std::string_view text) noexcept;

// rewrite_plain for a value the reader has already accepted (as PullReader::raw_value returns it,
// numbers finite), so nothing is checked again: whitespace is dropped, strings without an escape
// and numbers already in the writer's form are copied, only the rest is read back and written.
// An object that repeats a key is written through the tree. For a text the reader refuses, what
// is appended is unspecified (but nothing outside `text` is read); the only fault reported is
// the tree reader's, when that route is taken.
std::expected<void, Error> write_plain_checked(std::string& out, std::string_view text);

// write_plain_checked for many values in a row: the working buffers are kept from one value to
// the next, so a run of small values allocates nothing per value.
class PlainCheckedWriter {
 public:
  std::expected<void, Error> write(std::string& out, std::string_view text);

 private:
  std::string scratch_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> decoded_;
};

}  // namespace ql_base::json
