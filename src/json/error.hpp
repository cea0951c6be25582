// The JSON reader's error: a description of the fault and where it was found.
#pragma once

#include <cstddef>
#include <string>

namespace veltrane::json {

struct Error {
  std::string description;  // e.g. "missing field `base_fee`"
  std::size_t line = 0;     // 1-based; 0 = no position known
  std::size_t column = 0;   // bytes from the start of the line, as the reader counts

  // The description alone when no position is known, otherwise
  // "<description> at line L column C".
  std::string text() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace veltrane::json
