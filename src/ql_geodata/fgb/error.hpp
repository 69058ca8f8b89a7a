// The failure of a map-data (FlatGeobuf) operation: one message text and nothing else. The
// binding layer raises it as ValueError "flatgeobuf decode: " followed by the text.
#pragma once

#include <string>
#include <utility>

namespace ql_geodata::fgb {

class FgbError {
 public:
  explicit FgbError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace ql_geodata::fgb
