// A JSON document argument: a `bytes` object read in place, or the UTF-8 encoding of a `str`
// made once while the lock is held. Either way the document is one read-only byte view.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "support/python.hpp"

namespace quenlor_core::json_arg {

// Holds a reference to the object whose buffer it views: the caller's `bytes` itself, or the
// interpreter's UTF-8 copy of a `str`. Destroy it with the interpreter lock held (bindings do,
// at the end of the call); the view may be read with the lock released.
class JsonArg {
 public:
  JsonArg(PyObject* owner, std::string_view view) noexcept : owner_(owner), view_(view) {}
  JsonArg(JsonArg&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), view_(o.view_) {}
  JsonArg& operator=(JsonArg&& o) noexcept {
    std::swap(owner_, o.owner_);
    std::swap(view_, o.view_);
    return *this;
  }
  JsonArg(const JsonArg&) = delete;
  JsonArg& operator=(const JsonArg&) = delete;
  ~JsonArg() { Py_XDECREF(owner_); }

  // The document's bytes; valid for the call that made the argument.
  std::string_view view() const noexcept { return view_; }

 private:
  PyObject* owner_;  // strong reference
  std::string_view view_;
};

// `bytes` (or a subclass): a view; `str` (or a subclass): its UTF-8 encoding, copied once;
// anything else: TypeError "expected a document as str or bytes". A `str` without a UTF-8
// encoding (a lone surrogate) raises the interpreter's own encoding error.
std::optional<JsonArg> json_arg(PyObject* o);

}  // namespace quenlor_core::json_arg
