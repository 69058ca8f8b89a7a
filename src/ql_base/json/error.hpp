// The JSON reader's error: a fixed description of the fault and the position where reading
// stopped. Its text is "{description} at line {line} column {column}", or the description
// alone when the error has no position (line 0).
#pragma once

#include <cstdint>
#include <string>

namespace ql_base::json {

struct Error {
  std::string description;
  std::uint64_t line = 0;    // 0: no position
  std::uint64_t column = 0;

  std::string message() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

}  // namespace ql_base::json
