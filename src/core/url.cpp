/*
 * Parses, resolves and serializes URLs into one normalized text. A character-driven state machine,
 * basic_parse, fills a Record, the host parser turns the host text into its final spelling, and
 * serialize writes the Record out and notes where the path starts. ParsedUrl keeps only that text,
 * the path offset and a few flags. Its join therefore either splices a plain absolute path after
 * the offset or parses the kept text again as the base for a full parse. Input must go through
 * preprocess before basic_parse, and failures come back as a UrlErrorKind, while running out of
 * memory throws.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace veltrane::core {

namespace {

using Kind = UrlErrorKind;

// ---- characters ------------------------------------------------------------

constexpr int kEof = -1;

// These tests take an int so that kEof (-1) can be passed straight in: it falls in none of the
// ranges, so the end of input needs no check of its own.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for a character that passed is_hex. Setting bit 0x20 folds upper case to lower: 'B'
// is 0x42, becomes 0x62 ('b') and gives 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded, so `lower_b` must already be lower case or it can never match.
bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower_b[i]) return false;
  return true;
}

// The percent-encode sets, as bit masks over the ASCII bytes; every byte
// from 0x7F up is in each of them.
enum Set : std::uint8_t {
  kC0 = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

// Builds the table at compile time. Each character collects the bits of every set that encodes it:
// '#' is encoded in paths, queries and user info but not inside a fragment, and "'" only in the
// query of a special scheme. '%' is in no set, so escapes already present in the input pass
// through and are not encoded twice.
constexpr std::array<std::uint8_t, 128> make_sets() {
  std::array<std::uint8_t, 128> t{};
  auto add = [&](std::string_view chars, std::uint8_t sets) {
    for (const char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t all = kC0 | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  for (int c = 0; c < 0x20; ++c) t[c] = all;
  t[0x7f] = all;
  add(" \"<>", kFragment | kQuery | kSpecialQuery | kPath | kUserinfo);
  add("`", kFragment | kPath | kUserinfo);
  add("#", kQuery | kSpecialQuery | kPath | kUserinfo);
  add("'", kSpecialQuery);
  add("?^{}", kPath | kUserinfo);
  add("/:;=@[\\]|", kUserinfo);
  return t;
}
constexpr std::array<std::uint8_t, 128> kSets = make_sets();

// The test for 0x80 must come first, as the table has only 128 entries.
bool in_set(unsigned char c, Set set) { return c >= 0x80 || (kSets[c] & set) != 0; }

// Writes an encoded byte as '%' and two upper-case digits, high half first: a space (0x20) becomes
// "%20". Text beyond ASCII is encoded byte by byte, so one character may give several escapes.
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void append_encoded(std::string& out, std::string_view text, Set set) {
  for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because this runs on a host already percent-decoded: one still there was either
// no valid escape or was itself escaped as "%25".
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// ---- schemes ---------------------------------------------------------------

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The -1 for a scheme without a default equals no port that can be parsed, so such a scheme's port
// is kept whatever it is.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// ---- hosts -----------------------------------------------------------------

// An IPv4 number: decimal, octal after "0", hexadecimal after "0x". Values
// past 2^32 are kept at 2^32 + 1, larger than any part may be.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // Only a part that is empty from the start is refused. A bare "0x" passes this test, loses its
  // prefix and reads as 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : in) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return std::nullopt;
    // Capping at every step keeps the product far from 64-bit overflow however many digits follow.
    // Once a value reaches the cap, further digits leave it there, so the range checks in
    // parse_ipv4 still see it as too large.
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(hex_value(c)),
                                    (std::uint64_t{1} << 32) + 1);
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked. "a." gives "a" and an empty
// part, and an empty string gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit part counts even when it is no valid number: "09" fails as octal, yet a host
  // ending in it goes to parse_ipv4 and is refused there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, Kind> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(Kind::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::unexpected(Kind::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  // Every part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(Kind::InvalidIpv4Address);
  // With n parts the last may take 5 - n bytes: below 256 for four parts, below 2^24 for two,
  // below 2^32 for one. The count is between 1 and 4 here, so the shift stays within 64 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(Kind::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift) out.push_back('.');
  }
  return out;
}

// Takes the text between the brackets and returns the address with its brackets. `piece` is the
// next of the eight 16-bit pieces to fill, and `compress` is the index just after the "::", or -1
// while none was seen.
std::expected<std::string, Kind> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = std::unexpected(Kind::InvalidIpv6Address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" uses up one piece, which stays zero. For "::1" both `piece` and `compress` become
    // 1, and the 1 is then stored in pieces[1].
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    // The colon ending a piece was consumed with that piece, so a colon seen here is the second of
    // a "::". Only one is allowed, since two would leave the lengths of both gaps undecided.
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four digits at most, so `value` fits 16 bits. A fifth digit is neither '.' nor ':' and fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal were the first decimal part of an embedded IPv4
      // address, so step back and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at least two must be left.
      if (piece > 6) return fail;
      int seen = 0;
      while (at(p) != kEof) {
        int ipv4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail;
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          // A digit after a leading zero is refused: "0" is a valid part and "01" is not, unlike
          // in parse_ipv4, where it would be octal.
          if (ipv4 == -1) ipv4 = n;
          else if (ipv4 == 0) return fail;
          else ipv4 = ipv4 * 10 + n;
          if (ipv4 > 255) return fail;
          ++p;
        }
        // Two decimal parts share a piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. That is why
        // `piece` moves on only after the second and the fourth.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that is not there, so "1:" fails. "1::" passes,
      // because its second colon is still to be read.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after the "::" to the end, last one first, leaving the zeros in the
    // gap. For "::1", `piece` is 2 and `compress` 1, so one swap exchanges pieces[7] and
    // pieces[1].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero uncompressed, and the strict comparison keeps
    // the earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the first piece, the piece before has already written its own colon, so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      // The loop adds the last step itself. For "[::1]" the run is seven long, so `i` becomes 6
      // and then 7, where the 1 is written.
      i += best_len - 1;
      continue;
    }
    const unsigned v = pieces[i];
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zeros are skipped, but the last digit is written even when zero, so a zero piece
      // outside the run reads "0".
      if (lead && d == 0 && shift != 0) continue;
      lead = false;
      out.push_back(kHex[d]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Decodes once, from left to right, without looking at its own output: "%2541" gives "%41", not
// "A". A '%' without two hexadecimal digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Lets a unique_ptr own the ICU object, so it is closed on each way out of uts46_to_ascii, the
// throwing ones included.
struct UidnaCloser {
  void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

// The errors ToASCII records that the Standard's settings leave unchecked
// (CheckHyphens and VerifyDnsLength false); any other fails the domain.
constexpr std::uint32_t kUnchecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The errors ICU recorded while still producing output. They are handed on unjudged: the
// conversion masks them with kUnchecked, while bidi_fails looks at the bidi bit alone.
struct Converted {
  std::string ascii;
  std::uint32_t errors = 0;
};

// One ICU call on `text`; nothing when ICU refuses the text outright.
std::optional<Converted> icu_to_ascii(const UIDNA* idna, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) return std::nullopt;
  Converted out;
  out.ascii.assign(text.size() * 4 + 64, '\0');
  // Two rounds at most: the first with a guessed size, the second with the size ICU asked for.
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n =
        uidna_nameToASCII_UTF8(idna, text.data(), static_cast<std::int32_t>(text.size()), out.ascii.data(),
                               static_cast<std::int32_t>(out.ascii.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      // On overflow ICU returns the length it needs without the terminator, hence the extra byte.
      out.ascii.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Lack of memory is thrown, so that it is not reported as a domain that cannot be converted.
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts the buffer down to what was written, as the rest is still filler zeros.
    out.ascii.resize(static_cast<std::size_t>(n));
    out.errors = info.errors;
    return out;
  }
  return std::nullopt;
}

// Converts the run behind a probe label and tells whether ICU found the bidi rule broken anywhere
// in the two together. A text ICU refuses outright also counts as failing.
bool bidi_fails(const UIDNA* idna, std::string_view probe, std::string_view run) {
  std::string text;
  text.reserve(probe.size() + run.size());
  text.append(probe).append(run);
  const auto r = icu_to_ascii(idna, text);
  return !r || (r->errors & UIDNA_ERROR_BIDI) != 0;
}

}  // namespace

// ICU's time for one call grows with the square of the number of labels
// (32k labels of one letter each: 65 ms; 128k: 0.86 s), so a long domain is
// converted in runs of whole labels, a call each. Every check made with these
// settings is the label's own but one: CheckBidi, which asks every label to
// meet the bidi rule once any label of the domain holds a right-to-left
// character. A run's own call answers that only within the
// run, so across runs it is asked of ICU with a label of known standing put
// before each run: "1" (which breaks the rule and holds no right-to-left
// character) finds whether the run holds a right-to-left label, and "\u05D0"
// (which meets the rule and is right-to-left) whether each of the run's
// labels meets the rule.
std::expected<std::string, UrlErrorKind> uts46_to_ascii(std::string_view domain, std::size_t run_bytes) {
  // ICU calls do nothing when handed a status that is already a failure, so it must start as
  // success.
  UErrorCode status = U_ZERO_ERROR;
  // Made per use, never kept: a host beyond ASCII is read once per client.
  // Nontransitional, no STD3 rules, joiners and bidi checked.
  std::unique_ptr<UIDNA, UidnaCloser> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status) || !idna) return std::unexpected(Kind::IdnaError);

  // Splits the domain at dots into runs of at most `run_bytes`, without the dot between two runs.
  // With a limit of 3, "a.b.c" gives "a.b" and "c". A label is never cut, so one longer than the
  // limit is a run of its own.
  std::vector<std::string_view> runs;
  for (std::size_t start = 0;;) {
    std::size_t end = std::min(domain.find('.', start), domain.size());
    while (end < domain.size()) {
      const std::size_t next = std::min(domain.find('.', end + 1), domain.size());
      if (next - start > run_bytes) break;
      end = next;
    }
    runs.push_back(domain.substr(start, end - start));
    // Tested before `start` moves on, so a trailing dot still gets its empty last run when the
    // split falls there, and the dot is written back below.
    if (end == domain.size()) break;
    start = end + 1;
  }

  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto r = icu_to_ascii(idna.get(), runs[i]);
    if (!r || (r->errors & ~kUnchecked) != 0) return std::unexpected(Kind::IdnaError);
    // Puts back the dot that the split left out.
    if (i > 0) out.push_back('.');
    out += r->ascii;
  }
  // With a single run ICU has already applied the bidi rule to the whole domain, so the two
  // probing passes are needed only when there are several.
  if (runs.size() > 1) {
    const bool right_to_left = std::any_of(runs.begin(), runs.end(), [&](std::string_view run) {
      return bidi_fails(idna.get(), "1.", run);
    });
    // The second probe matters only once some run holds a right-to-left label. Without one the
    // rule binds no label, and this probe would itself bring it into force for labels such as "1".
    if (right_to_left && std::any_of(runs.begin(), runs.end(), [&](std::string_view run) {
          return bidi_fails(idna.get(), "\xd7\x90.", run);
        }))
      return std::unexpected(Kind::IdnaError);
  }
  return out;
}

namespace {

// The Standard's domain to ASCII, not strict. A domain all ASCII is only
// lower-cased: whatever ToASCII would record for it (an "xn--" label that
// is no valid Punycode of a valid label) is passed over. A domain beyond
// ASCII must convert without an error.
std::expected<std::string, Kind> domain_to_ascii(std::string domain) {
  // Any byte with the top bit set belongs to text beyond ASCII and sends the whole domain through
  // ICU.
  const bool ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; });
  std::string result;
  if (ascii) {
    for (char& c : domain) c = lower(c);
    result = std::move(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
    // Every code point ignored by the mapping: the conversion gave nothing.
    if (result.empty()) return std::unexpected(Kind::IdnaError);
  }
  // Checked on the result, not the input, because the mapping can produce forbidden characters: a
  // full-width solidus becomes '/'.
  for (const char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(Kind::InvalidDomainCharacter);
  return result;
}

// Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4. Forbidden
// characters fail, and controls and bytes beyond ASCII are encoded.
std::expected<std::string, Kind> parse_opaque_host(std::string_view in) {
  for (const char c : in)
    if (is_forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(Kind::InvalidDomainCharacter);
  std::string out;
  out.reserve(in.size());
  append_encoded(out, in, kC0);
  return out;
}

// The host parser: the serialized host.
std::expected<std::string, Kind> parse_host(std::string_view in, bool opaque) {
  if (in.starts_with('[')) {
    if (!in.ends_with(']') || in.size() < 2) return std::unexpected(Kind::InvalidIpv6Address);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) return parse_opaque_host(in);
  // Decoding comes first so that escapes cannot hide a character from the checks that follow:
  // "ex%41mple" ends as "example", and "a%2Fb" is refused for its slash.
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the URL record --------------------------------------------------------

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  int port = -1;
  bool opaque_path = false;
  std::string opaque;                // the path when opaque
  std::vector<std::string> path;     // its segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The encoded spellings count as dots too. Missing them would leave "%2e%2e" in a path as an
// ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and every tab and newline.
std::string preprocess(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (const char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The steps of basic_parse. Each handles one character and then either consumes it or leaves it
// for the state it switches to.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// The basic URL parser, without a state override, on a preprocessed input.
std::expected<Record, Kind> basic_parse(const std::string& input, const Record* base) {
  // `base` may be null, and then a reference without a scheme fails. `special` follows the scheme
  // and decides whether '\\' counts as a slash and which query set applies.
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  const std::size_t size = input.size();
  const auto at = [&](std::size_t i) -> int { return i < size ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto remaining_starts = [&](std::size_t p, char c) { return p + 1 < size && input[p + 1] == c; };

  // The loop moves on by one after each state, so a state that wants the next one to see the same
  // character steps back first. At position 0 that wraps round and the increment brings it back to
  // 0. The end of input is handed to the states as kEof, so each can finish its part.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has no defined content, so it is emptied before a later state
          // fills it again.
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What was read is no scheme after all, so start again from the first character: the
          // increment wraps this to 0. "foo/bar" comes here at its slash.
          p = static_cast<std::size_t>(-1);
        }
        break;

      case State::NoScheme:
        if (!base) return std::unexpected(Kind::RelativeUrlWithoutBase);
        // A base such as "mailto:x" has no segments to resolve against, so only a fragment can be
        // added to it.
        if (base->opaque_path && c != '#') return std::unexpected(Kind::RelativeUrlWithCannotBeABaseBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment.emplace();
          state = State::Fragment;
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        special = is_special(base->scheme);
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // `base` is never null here: both ways into this state have checked it.
        url.scheme = base->scheme;
        special = is_special(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // The base's fragment is not copied, so an empty reference gives the base without it.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // A relative path replaces the base's last segment and drops its query: "x" on
            // "/a/b?q" gives "/a/x".
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back encoded. In
          // "user:p@ss@host" the first '@' stores "user" and "p", and the second appends "%40ss",
          // giving the password "p%40ss".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first ':' separates name from password. Later ones belong to the password
            // and are encoded.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(Kind::EmptyHost);
          // What follows the last '@' is the host, so go back to its first character and read it
          // again in the Host state. The extra one makes up for the loop's increment.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // A colon inside brackets is part of an IPv6 address, not the start of a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(Kind::EmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::unexpected(Kind::EmptyHost);
          if (buffer.empty()) {
            url.host.emplace();
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::unexpected(host.error());
            url.host = std::move(*host);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the number cannot overflow however long the text is.
              // Leading zeros do no harm: "00080" is 80.
              if (port > 65535) return std::unexpected(Kind::InvalidPort);
            }
            url.port = static_cast<int>(port) == default_port(url.scheme) ? -1 : static_cast<int>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(Kind::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        special = true;
        // A file URL has a host from the start, empty unless one is read, so it is written with
        // "//".
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference starting with a drive letter replaces the whole base path, as it names a
            // root of its own. Otherwise only the last segment goes.
            if (!starts_with_drive_letter(std::string_view(input).substr(p))) shorten_path(url);
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(std::string_view(input).substr(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host.emplace();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the very end leaves an empty segment, to keep the trailing slash:
          // "/a/b/.." gives "/a/". Followed by a slash it adds nothing: "/a/b/../c" gives "/a/c".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // "C|" is stored as "C:", the only form that shorten_path and a later join recognize
            // as a drive. This applies to the first segment alone.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPath);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded. Left as it is, it would end the
          // text once those were cut off, and reading that again would strip it.
          if (remaining_starts(p, '?') || remaining_starts(p, '#')) url.opaque += "%20";
          else url.opaque.push_back(' ');
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), kC0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          append_encoded(*url.query, buffer, special ? kSpecialQuery : kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragment);
        break;
    }
    if (p == size) break;  // the pointer is at the end, and no state moved it back
  }
  return url;
}

// `path_start` is the offset in `href` where everything up to the host and port ends, which is the
// part a plain join keeps.
struct Serialized {
  std::string href;
  std::size_t path_start = 0;
};

Serialized serialize(const Record& url) {
  Serialized out;
  std::string& s = out.href;
  s += url.scheme;
  s.push_back(':');
  if (url.host) {
    s += "//";
    if (!url.username.empty() || !url.password.empty()) {
      s += url.username;
      if (!url.password.empty()) {
        s.push_back(':');
        s += url.password;
      }
      s.push_back('@');
    }
    s += *url.host;
    if (url.port >= 0) {
      s.push_back(':');
      s += std::to_string(url.port);
    }
  }
  out.path_start = s.size();
  if (url.opaque_path) {
    s += url.opaque;
  } else {
    // Without a host, an empty first segment would write "//" after the scheme, and the next
    // segment would be read back as a host. Segments "" and "x" are written "foo:/.//x" instead.
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) s += "/.";
    for (const std::string& segment : url.path) {
      s.push_back('/');
      s += segment;
    }
  }
  if (url.query) {
    s.push_back('?');
    s += *url.query;
  }
  if (url.fragment) {
    s.push_back('#');
    s += *url.fragment;
  }
  return out;
}

// Offsets into the text are stored in 32 bits, so longer texts are refused.
constexpr std::size_t kMaxUrl = std::numeric_limits<std::uint32_t>::max();

// Whether `ref`, which begins with "/", joins onto a URL with a host or a
// path of segments by replacing the path, query and fragment with `ref` as
// it is: nothing in it is encoded, removed or read otherwise (no second
// slash that would name a host, no backslash, no dot segment, no fragment).
bool joins_plainly(std::string_view ref, bool special) {
  if (ref.size() >= 2 && (ref[1] == '/' || (special && ref[1] == '\\'))) return false;
  const Set query_set = special ? kSpecialQuery : kQuery;
  bool in_query = false;
  std::size_t segment = 1;
  // Runs one step past the end so that the last segment gets its dot test too. "/v1/items?id=7"
  // passes, while "/a/../b" fails at its third slash, where the segment is "..".
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    const int c = i < ref.size() ? static_cast<unsigned char>(ref[i]) : kEof;
    if (in_query) {
      if (c == kEof) break;
      // A byte that the full parse would encode cannot be copied as it is. Spaces and tabs fail
      // here too, so references that need preprocess take the full parse.
      if (c == '#' || in_set(static_cast<unsigned char>(c), query_set)) return false;
      continue;
    }
    if (c == kEof || c == '/' || c == '?') {
      const std::string_view seg = ref.substr(segment, i - segment);
      if (is_single_dot(seg) || is_double_dot(seg)) return false;
      segment = i + 1;
      // Dots and slashes mean nothing after '?', so only the encoding is checked from there on.
      in_query = c == '?';
      continue;
    }
    if (c == '\\' || c == '#' || in_set(static_cast<unsigned char>(c), kPath)) return false;
  }
  return true;
}

}  // namespace

std::expected<ParsedUrl, UrlErrorKind> ParsedUrl::parse(std::string_view text) {
  // The length is checked before and after, because encoding can make the text up to three times
  // as long.
  if (text.size() > kMaxUrl) return std::unexpected(Kind::Overflow);
  auto record = basic_parse(preprocess(text), nullptr);
  if (!record) return std::unexpected(record.error());
  Serialized s = serialize(*record);
  if (s.href.size() > kMaxUrl) return std::unexpected(Kind::Overflow);
  ParsedUrl out;
  out.text_ = std::move(s.href);
  out.path_start_ = static_cast<std::uint32_t>(s.path_start);
  // File URLs are left out although is_special accepts them. They never take the plain join, where
  // this flag is read.
  out.special_ = is_special(record->scheme) && record->scheme != "file";
  out.opaque_path_ = record->opaque_path;
  // A file: base reads a drive letter of its own; others take the path as written.
  out.joins_plainly_ = !record->opaque_path && record->scheme != "file";
  return out;
}

// Resolves a reference without changing this object. The quick way must give the same text as the
// full parse, so a change to the path or query rules in basic_parse has to be matched in
// joins_plainly.
std::expected<std::string, UrlErrorKind> ParsedUrl::join(std::string_view reference) const {
  if (reference.size() > kMaxUrl) return std::unexpected(Kind::Overflow);
  if (joins_plainly_ && reference.starts_with('/') && joins_plainly(reference, special_)) {
    if (path_start_ + reference.size() > kMaxUrl) return std::unexpected(Kind::Overflow);
    std::string out;
    out.reserve(path_start_ + reference.size());
    out.append(text_, 0, path_start_);
    out.append(reference);
    return out;
  }
  // Anything else is read in full, onto the base read again from its text.
  auto base = basic_parse(text_, nullptr);
  if (!base) return std::unexpected(base.error());
  auto record = basic_parse(preprocess(reference), &*base);
  if (!record) return std::unexpected(record.error());
  Serialized s = serialize(*record);
  if (s.href.size() > kMaxUrl) return std::unexpected(Kind::Overflow);
  return std::move(s.href);
}

std::string redact_userinfo(std::string_view url) {
  // The scheme ends at the first ":"; an authority follows it only as "//".
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.find_first_of("/?#") < colon ||
      url.substr(colon + 1, 2) != "//")
    return std::string(url);
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' ends the credentials, as in the Authority state. Cutting at the first would leave
  // part of a password that contains one.
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace veltrane::core
