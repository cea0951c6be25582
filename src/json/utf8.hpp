// UTF-8 checks for answer bodies, which arrive as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::json {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes) noexcept;

// How far `bytes` is well-formed UTF-8 from its start: bytes.size() when all
// of it is, else the offset of the first sequence that is invalid or that
// runs past the end (bytes still to come may complete it). An answer can so
// be checked a piece at a time, as it arrives.
std::size_t utf8_valid_upto(std::string_view bytes) noexcept;

// An answer checked as it arrives: `more` is given the whole text so far
// after each piece is appended to it; `valid` tells, once every piece is in,
// whether the whole text is well-formed UTF-8 (what utf8_valid would say).
struct Utf8Progress {
  std::size_t upto = 0;  // [0, upto) is valid
  bool broken = false;   // an invalid sequence was found: no more checking

  void more(std::string_view so_far) noexcept {
    if (broken) return;
    upto += utf8_valid_upto(so_far.substr(upto));
    // A sequence cut by the end of the piece has at most 3 of its bytes in;
    // one that stops the check further back is invalid.
    if (so_far.size() - upto > 3) broken = true;
  }
  bool valid(std::string_view whole) const noexcept { return !broken && upto == whole.size(); }
};

// `bytes` as UTF-8 text with each invalid sequence replaced by U+FFFD: each
// maximal prefix of a valid sequence that cannot be completed counts as one
// replacement, and a byte that starts no sequence is one on its own.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltrane::json
