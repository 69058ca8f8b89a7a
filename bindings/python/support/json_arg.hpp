// A JSON document argument: a `bytes` object read in place, or the UTF-8 copy of a `str`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/python.hpp"

namespace quenlor_core::json_arg {

class JsonArg {
 public:
  static JsonArg view_of(std::string_view bytes) { return JsonArg(bytes); }
  static JsonArg owned(std::string text) { return JsonArg(std::move(text)); }

  // The document's bytes; valid for the call that made the argument.
  std::string_view view() const noexcept { return owned_ ? std::string_view(*owned_) : view_; }

 private:
  explicit JsonArg(std::string_view v) : view_(v) {}
  explicit JsonArg(std::string s) : owned_(std::move(s)) {}

  std::string_view view_;
  std::optional<std::string> owned_;
};

// `bytes` (or a subclass): a view; `str` (or a subclass): a copy of its UTF-8 text; anything
// else: TypeError "expected a document as str or bytes".
std::optional<JsonArg> json_arg(PyObject* o);

}  // namespace quenlor_core::json_arg
