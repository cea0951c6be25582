// Short texts moved without a call: the texts of prices, sizes and ids are
// a few bytes long and a large answer has thousands of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane::json::detail {

// Copies `n` (at most 16) bytes from `src` to `dst` with a few word moves.
// Bytes of `dst` beyond `n` are left as they are.
inline void copy_short(char* dst, const char* src, std::size_t n) noexcept {
  if (n >= 8) {  // two words that overlap cover 8 to 16 bytes
    std::uint64_t a, b;
    __builtin_memcpy(&a, src, 8);
    __builtin_memcpy(&b, src + n - 8, 8);
    __builtin_memcpy(dst, &a, 8);
    __builtin_memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    __builtin_memcpy(&a, src, 4);
    __builtin_memcpy(&b, src + n - 4, 4);
    __builtin_memcpy(dst, &a, 4);
    __builtin_memcpy(dst + n - 4, &b, 4);
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

}  // namespace veltrane::json::detail
