// UTF-8 checks for answer bodies, which arrive as bytes.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::json {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text with each invalid sequence replaced by U+FFFD: each
// maximal prefix of a valid sequence that cannot be completed counts as one
// replacement, and a byte that starts no sequence is one on its own.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltrane::json
