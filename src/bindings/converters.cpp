/*
 * Turns argument text into the number of an accepted name in two passes: upper_ascii_form decodes
 * the UTF-8 and upper-cases it, then parse_enum_name scans the given table for an exact match.
 * Text without an ASCII upper-case form skips the scan and gets the same error as an unknown name.
 * No state is kept between calls.
 */
#include "bindings/converters.hpp"

namespace veltrane::bindings {
namespace {

// Decodes one UTF-8 sequence at `i`; a malformed one yields U+FFFD, which
// matches nothing, like the character it stands for.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Length 0 means a byte that cannot start a sequence. The size test catches a sequence cut off
  // by the end of the text, so the loop below stays inside the view.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // For the bytes C5 BF, 5 << 6 | 0x3F gives 0x17F, the long s.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// The non-ASCII characters whose full upper-case mapping is all ASCII.
const char* ascii_upper_of(char32_t cp) {
  switch (cp) {
    case 0x00DF: return "SS";   // sharp s
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> upper_ascii_form(std::string_view text) {
  std::string out;
  // Enough for the whole result: no replacement is longer than the UTF-8 bytes it stands for.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += c;
    } else if (const char* up = ascii_upper_of(cp)) {
      out += up;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::expected<std::uint8_t, py::Error> parse_enum_name(std::string_view text,
                                                       std::span<const EnumName> names) {
  if (std::optional<std::string> upper = upper_ascii_form(text)) {
    // Returns the stored value, not the index: MAKER_REBATE is seventh in its table but gives 9.
    for (const EnumName& n : names)
      if (*upper == n.name) return n.value;
  }
  std::string msg = "invalid value '";
  msg += text;
  msg += "', expected one of: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += names[i].name;
  }
  return std::unexpected(py::Error::make(py::ExcKind::ValueError, std::move(msg)));
}

}  // namespace veltrane::bindings
