/*
 * Checks UTF-8 from left to right, and rewrites it where it is broken. The validity walk skips
 * ASCII in blocks, has each multi-byte sequence tested against its lead byte, and stops at the
 * offset of the first failure. The replacing walk uses the same sequence test, so both agree on
 * what is valid.
 */
#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrane::json {

namespace {

// Length of the valid sequence at s[i..n), or 0 when it is invalid; `bad`
// then holds how many bytes form the maximal prefix of a valid sequence (at
// least 1), which one U+FFFD replaces.
inline std::size_t sequence(const unsigned char* s, std::size_t i, std::size_t n,
                            std::size_t& bad) noexcept {
  const unsigned char b = s[i];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed second byte keeps out overlong forms and surrogates: E0 9F would restate a
    // two-byte code point, and ED A0 would begin U+D800.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    // Running out of input fails like a wrong byte: with E2 82 as the last two bytes, k stops at 2
    // and `bad` becomes 2.
    if (i + k >= n) break;
    const unsigned char c = s[i + k];
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
  }
  if (k == len) return len;
  bad = k;
  return 0;
}

inline bool ascii8(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool utf8_valid(std::string_view bytes) noexcept { return utf8_valid_upto(bytes) == bytes.size(); }

std::size_t utf8_valid_upto(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // ASCII runs, 64 bytes per step: JSON answers are mostly ASCII.
    while (i + 64 <= n) {
      const auto* q = reinterpret_cast<const __m128i*>(s + i);
      const __m128i any = _mm_or_si128(
          _mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
          _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
    // The block loop can end exactly at n, where the single-byte test below would read past the
    // input.
    if (i == n) break;
    if (i + 16 <= n &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    if (i + 8 <= n && ascii8(s + i)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence(s, i, n, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // `run` is where the valid bytes not yet copied begin, so good text is appended in whole
  // stretches.
  std::size_t i = 0, run = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence(s, i, n, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    // The byte that broke the sequence is looked at again: in E2 41 only E2 is replaced and 41
    // stays.
    i += bad;
    run = i;
  }
  out.append(bytes.data() + run, n - run);
  return out;
}

}  // namespace veltrane::json
